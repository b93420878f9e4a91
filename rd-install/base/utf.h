// UTF-8 inside, UTF-16 at the system boundary.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace toravine {

// None when the input is not valid UTF-8 (overlongs, surrogates, truncation).
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
// Unpaired surrogates become U+FFFD; valid (when given) tells whether any did.
std::string utf16_to_utf8(std::u16string_view text, bool* valid = nullptr);

}  // namespace toravine
