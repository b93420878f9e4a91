// A UTF-8 path as it is handed to Win32: an absolute path in its "\\?\"
// form, so that no length limit applies and no name is trimmed of its
// trailing dots or spaces; a relative path as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fs/winpath.h"
#include "wide.h"

namespace toravine::win {

// None when the path is not valid UTF-8 or holds a NUL.
inline std::optional<std::wstring> system_path(std::string_view path) {
    return to_wide(winpath::extended_form(path));
}

}  // namespace toravine::win
