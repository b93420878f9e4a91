// A stream written in independent pieces: each piece starts on a byte
// boundary of the stream, refers to nothing before it, and inflates on its
// own to a known number of bytes; all of them together are still one raw
// DEFLATE stream. The piece table the payload section carries says where each
// piece starts and how much it inflates to.
#pragma once

#include <cstddef>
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

    bool operator==(const StreamPiece&) const = default;
};

// The most pieces a stream of this many bytes can hold: every piece but the
// last at least min_piece_length_not_last bytes, the last at least one.
std::uint64_t max_pieces_in(std::uint64_t stream_size);

// A piece table that has been checked: a view of its records (the table's
// bytes, which the caller keeps), read one at a time. Holds nothing that
// grows with the number of pieces.
class PieceTable {
public:
    PieceTable() = default;

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    StreamPiece operator[](std::size_t index) const;
    // The largest inflated size and compressed length any piece has: what a
    // buffer for any one piece must hold.
    std::uint64_t largest_inflated() const { return largest_inflated_; }
    std::uint64_t largest_length() const { return largest_length_; }
    // Every piece, for callers that list them.
    std::vector<StreamPiece> pieces() const;

private:
    friend Result<PieceTable> read_piece_table(std::span<const std::uint8_t>, std::uint64_t, std::uint64_t);

    std::span<const std::uint8_t> table_;
    std::uint64_t stream_size_ = 0;
    std::size_t count_ = 0;
    std::uint64_t largest_inflated_ = 0;
    std::uint64_t largest_length_ = 0;
};

// The table's records and the bounds of a piece are laid out in
// section_format.h.
//
// A table that lies is an InvalidData error naming the fault, found before
// anything is allocated for it: no records or a partial one, more records
// than the stream can hold, a first piece not at offset 0, offsets not
// strictly increasing or not inside the stream, a piece before the last
// shorter than min_piece_length_not_last, a piece longer than
// max_piece_length or inflating to more than max_piece_inflated, or sizes
// that do not add up to `inflated_total` (what the manifest's files add up
// to). The result borrows `table`.
Result<PieceTable> read_piece_table(std::span<const std::uint8_t> table, std::uint64_t stream_size,
                                    std::uint64_t inflated_total);

// The records of `pieces` (their lengths are not written: each follows from
// the next piece's offset).
std::vector<std::uint8_t> piece_table_bytes(std::span<const StreamPiece> pieces);

}  // namespace toravine
