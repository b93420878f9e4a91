// Working through handles rather than names: opening an object inside an
// open folder, opening the object behind a handle again with other rights,
// reading its attributes, and listing an open folder. Nothing here follows a
// link at the object it opens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "handles.h"

namespace toravine::win {

// Opens `name` (one component) inside the folder behind `folder`, as
// itself, existing objects only, sharing everything. An empty name opens
// the object behind `folder` itself again. SYNCHRONIZE is always added.
Result<UniqueFile> open_relative(HANDLE folder, std::wstring_view name, ACCESS_MASK access);
// The object behind `object` again, with `access`.
inline Result<UniqueFile> reopen(HANDLE object, ACCESS_MASK access) {
    return open_relative(object, {}, access);
}

// The attributes read through the handle (FILE_READ_ATTRIBUTES).
Result<std::uint32_t> attributes_of(HANDLE object);

struct ListedEntry {
    std::wstring name;  // as the system keeps it, which need not be valid UTF-16
    std::uint32_t attributes = 0;
};
// Every entry of the folder behind `listing` (opened with
// FILE_LIST_DIRECTORY) but "." and "..", in the system's order, from the
// start of the folder. Any failure before the end fails the whole listing.
Result<std::vector<ListedEntry>> list_open_folder(HANDLE listing);
// The same for the folder behind `folder`, listed through a second handle
// to that very folder.
Result<std::vector<ListedEntry>> list_through(HANDLE folder);

}  // namespace toravine::win
