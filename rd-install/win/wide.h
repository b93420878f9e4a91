// UTF-8 <-> NUL-terminated UTF-16 at Win32 calls (wchar_t is 16 bits here).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/utf.h"

namespace toravine::win {

// Invalid UTF-8 never reaches a system call, and neither does an embedded
// NUL, which would silently cut the string short: callers treat none as an
// error.
inline std::optional<std::wstring> to_wide(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    auto u16 = utf8_to_utf16(text);
    if (!u16) return std::nullopt;
    return std::wstring(u16->begin(), u16->end());
}

inline std::string from_wide(std::wstring_view text, bool* valid = nullptr) {
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()), valid);
}

}  // namespace toravine::win
