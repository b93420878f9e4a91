// Deleting one file (or a link that is not a folder) as itself.
#pragma once

#include <string_view>

#include "../error.h"

namespace toravine::win {

// DeleteFileW; when that is refused with ERROR_ACCESS_DENIED, the file is
// opened for DELETE and marked for deletion with POSIX semantics, ignoring a
// read-only attribute. The error is the one of the step that failed last.
Status delete_file(std::wstring_view path);

}  // namespace toravine::win
