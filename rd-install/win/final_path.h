// Where a file really is: the path the system gives for the opened file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace toravine::win {

// The file at path opened as itself (a link there is not followed) and its
// path read back through the handle, with the volume as its drive letter
// (or its share), in the form winpath::from_final_form gives.
Result<std::string> final_path_of(std::string_view path);

}  // namespace toravine::win
