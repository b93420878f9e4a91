// The payload formats this launcher reads, recorded in its own bytes as the
// marker section_format.h describes, so that the packer can tell from the
// payload-less executable which format to write for it.
#pragma once

#include <cstdint>

namespace toravine {

// The formats the marker records (bit f for format f). Read from the marker
// itself, so that the record stays in the executable and says what this
// code accepts.
std::uint32_t payload_formats_read();

}  // namespace toravine
