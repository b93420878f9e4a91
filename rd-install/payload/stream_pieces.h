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
#include "payload/section_format.h"

namespace toravine {

struct StreamPiece {
    std::uint64_t offset = 0;    // where the piece starts in the stream
    std::uint64_t length = 0;    // its compressed bytes, up to the next piece or the stream's end
    std::uint64_t inflated = 0;  // what it inflates to
};

// The table's records and the bounds of a piece are laid out in
// section_format.h.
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
