// One piece of a stream written in independent pieces: compressed on its own
// with libdeflate, so it refers to nothing before it, and, unless it is the
// stream's last, made to end on a byte boundary with an empty non-final
// stored block instead of its final block, so the next piece can follow it
// within one raw DEFLATE stream.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

struct libdeflate_compressor;

namespace toravine::pack {

// The packer's piece size: every piece but the last inflates to exactly this.
// Below the most a piece may be: the launcher holds one inflated piece per
// thread and one more, while the stream grows by about 0.5 % against one
// piece (0.2 % at 1 MiB).
inline constexpr std::size_t piece_size = std::size_t{384} << 10;

// The compressed piece for `input` (at most piece_size bytes).
Result<std::vector<std::uint8_t>> compress_piece(libdeflate_compressor& compressor, std::span<const std::uint8_t> input,
                                                 bool last);

// Turns a complete raw DEFLATE stream into a piece that does not end the
// stream: the final block's flag is cleared, its padding bits zeroed, and an
// empty non-final stored block appended. An error when `stream` is not one
// complete raw DEFLATE stream with nothing after it.
Status end_without_final_block(std::vector<std::uint8_t>& stream);

}  // namespace toravine::pack
