// Reading a registry string value: the stored data need not end in a NUL, may
// hold one part-way, and may have an odd size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace toravine {

// UTF-16 units of a zeroed buffer for a value of size_bytes: every stored
// unit (an odd last byte rounds up) and one more, so the text always ends
// in a NUL even when the stored data has none.
std::size_t string_value_buffer_units(std::uint32_t size_bytes);

// The text before the first NUL of what was read, in UTF-8 with unpaired
// surrogates replaced by U+FFFD.
std::string string_value_text(std::u16string_view read);

}  // namespace toravine
