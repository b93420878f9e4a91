// Reading and writing single values of an open registry key. Every failure
// carries the registry function's own result code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "windows_api.h"

namespace toravine::win {

Error registry_error(LSTATUS status, std::string what);

// REG_SZ only: none when the value does not exist; a value of another type
// (REG_EXPAND_SZ included) fails with the system's type error. The text
// ends at its first NUL, or with the data when they hold none.
Result<std::optional<std::string>> read_registry_text(HKEY key, std::string_view name);
// REG_DWORD only: none when the value does not exist.
Result<std::optional<std::uint32_t>> read_registry_number(HKEY key, std::string_view name);

// REG_SZ: the UTF-16 text and one terminating NUL, which the size counts.
Status write_registry_text(HKEY key, std::string_view name, std::string_view text);
// REG_DWORD: four bytes, little-endian.
Status write_registry_number(HKEY key, std::string_view name, std::uint32_t value);

}  // namespace toravine::win
