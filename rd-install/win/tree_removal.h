// Removing a tree through handles: each folder is opened without following
// a link, checked through that handle, listed through it, and each entry is
// opened relative to it, so a folder swapped for a link meanwhile never
// leads the removal outside the tree.
#pragma once

#include <string>
#include <vector>

#include "windows_api.h"

namespace toravine::win {

// Removes the object behind `object` (opened as itself, with
// FILE_READ_ATTRIBUTES) and, for a plain folder, everything inside it; a
// link goes as itself. `shown` is the object's path as the caller knows it;
// what cannot be removed is appended to `left` under such paths, in the
// order the failures were found, each folder after its contents.
void remove_opened_tree(HANDLE object, const std::string& shown, std::vector<std::string>& left);

}  // namespace toravine::win
