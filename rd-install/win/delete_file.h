// Deleting one file, or a link, as itself: by name, or through a handle to
// the object that was examined.
#pragma once

#include <string_view>

#include "../error.h"
#include "windows_api.h"

namespace toravine::win {

// DeleteFileW; when that is refused with ERROR_ACCESS_DENIED, the file is
// opened for DELETE and marked for deletion with POSIX semantics, ignoring a
// read-only attribute. The error is the one of the step that failed last.
// The UTF-8 path is handed to the system in its extended form; the UTF-16
// one is used exactly as given.
Status delete_file(std::string_view path);
Status delete_file(std::wstring_view path);

// Marks the object behind `object` (opened with DELETE) for deletion; it
// goes when its last handle closes. A folder must be empty. When that is
// refused with ERROR_ACCESS_DENIED, the POSIX disposition that ignores a
// read-only attribute is tried, as above.
Status delete_open_object(HANDLE object);

}  // namespace toravine::win
