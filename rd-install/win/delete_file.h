// Deleting one file, or a link, as itself: by name, or through a handle to
// the object that was examined. Both mark the object through a handle, in
// the order object_kind decides: the POSIX disposition first, the legacy one
// where the system refuses the first.
#pragma once

#include <string_view>

#include "base/error.h"
#include "windows_api.h"

namespace toravine::win {

// Opens the object at the path itself (a link as the link) for DELETE,
// sharing everything, and deletes it through that handle. A folder does not
// open this way (access denied), as DeleteFileW refuses one too. A missing
// object is the open's error. The UTF-8 path is handed to the system in its
// extended form; the UTF-16 one is used exactly as given.
Status delete_file(std::string_view path);
Status delete_file(std::wstring_view path);

// Marks the object behind `object` (opened with DELETE) for deletion. A
// folder must be empty. With the POSIX disposition the name goes at once;
// with the legacy one the object goes when its last handle closes, and a
// read-only file is refused. The error is the last refusal.
Status delete_open_object(HANDLE object);

}  // namespace toravine::win
