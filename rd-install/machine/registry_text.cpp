/*
 * Sizes the buffer for a registry string and cuts what was read at its first NUL.
 */
#include "machine/registry_text.h"

#include "base/utf.h"

namespace toravine {

std::size_t string_value_buffer_units(std::uint32_t size_bytes) {
    // Widened before the addition, so 0xFFFFFFFF does not wrap. 5 bytes give 3 + 1 = 4 units.
    return static_cast<std::size_t>((std::uint64_t{size_bytes} + 1) / 2 + 1);
}

std::string string_value_text(std::u16string_view read) {
    // Without a NUL, find gives npos and substr keeps everything.
    return utf16_to_utf8(read.substr(0, read.find(u'\0')));
}

}  // namespace toravine
