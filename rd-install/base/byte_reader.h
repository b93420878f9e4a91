#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace toravine {

// A plain byte source. read() fills up to buffer.size() bytes and returns the
// count; 0 means the source has nothing more to give.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

}  // namespace toravine
