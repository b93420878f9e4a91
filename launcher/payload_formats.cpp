#include "payload_formats.h"

#include <cstddef>

#include "payload/section_format.h"

namespace toravine {

namespace {

constexpr std::uint32_t read_here = formats_read_here;

// volatile: every read of it is a read of these bytes, so neither the
// compiler nor the linker drops the record.
volatile const std::uint8_t formats_marker[formats_marker_size] = {
    formats_marker_magic[0],
    formats_marker_magic[1],
    formats_marker_magic[2],
    formats_marker_magic[3],
    formats_marker_magic[4],
    formats_marker_magic[5],
    formats_marker_magic[6],
    formats_marker_magic[7],
    static_cast<std::uint8_t>(read_here),
    static_cast<std::uint8_t>(read_here >> 8),
    static_cast<std::uint8_t>(read_here >> 16),
    static_cast<std::uint8_t>(read_here >> 24),
    static_cast<std::uint8_t>(~read_here),
    static_cast<std::uint8_t>(~read_here >> 8),
    static_cast<std::uint8_t>(~read_here >> 16),
    static_cast<std::uint8_t>(~read_here >> 24),
};

}  // namespace

std::uint32_t payload_formats_read() {
    std::uint32_t formats = 0;
    for (std::size_t i = 4; i-- > 0;) formats = (formats << 8) | formats_marker[8 + i];
    return formats;
}

}  // namespace toravine
