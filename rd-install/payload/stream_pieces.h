// A stream written in independent pieces: each piece starts on a byte
// boundary of the stream, refers to nothing before it, and inflates on its
// own to a known number of bytes; all of them together are still one raw
// DEFLATE stream. The piece table the payload section carries says where each
// piece starts and how much it inflates to.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace toravine {

struct StreamPiece {
    std::uint64_t offset = 0;    // where the piece starts in the stream
    std::uint64_t length = 0;    // its compressed bytes, up to the next piece or the stream's end
    std::uint64_t inflated = 0;  // what it inflates to
};

// The most a piece may inflate to, and the most compressed bytes it may take
// (stored blocks of incompressible data plus the empty block that ends it),
// so that whoever inflates a piece needs buffers of known size.
inline constexpr std::uint64_t max_piece_inflated = std::uint64_t{1} << 20;
inline constexpr std::uint64_t max_piece_length = max_piece_inflated + max_piece_inflated / 1024 + 64;

// The table's records, each little-endian: the piece's offset in the stream
// (8 bytes) and its inflated size (8 bytes).
//
// A table that lies is an InvalidData error naming the fault: no records or
// a partial one, a first piece not at offset 0, offsets not strictly
// increasing or not inside the stream, a piece longer than max_piece_length
// or inflating to more than max_piece_inflated, or sizes that do not add up to
// `inflated_total` (what the manifest's files add up to).
Result<std::vector<StreamPiece>> read_piece_table(std::span<const std::uint8_t> table, std::uint64_t stream_size,
                                                  std::uint64_t inflated_total);

// The records of `pieces` (their lengths are not written: each follows from
// the next piece's offset).
std::vector<std::uint8_t> piece_table_bytes(std::span<const StreamPiece> pieces);

}  // namespace toravine
