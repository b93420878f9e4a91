/*
 * Turns piece tables into bytes and back. read_piece_table checks the raw records in one pass and
 * only then hands out a PieceTable, which keeps borrowing those bytes and decodes a record each
 * time it is indexed. Lengths are not stored, so both the check and the lookup derive them from
 * neighbouring offsets.
 */
#include "payload/stream_pieces.h"

#include <algorithm>
#include <string>

namespace toravine {

namespace {

std::uint64_t u64_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint64_t value = 0;
    // Starts at the highest byte, so the little-endian bytes 01 02 followed by six zeros give
    // 0x0201.
    for (std::size_t i = 8; i-- > 0;) value = (value << 8) | bytes[at + i];
    return value;
}

void put_u64(std::vector<std::uint8_t>& bytes, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Messages count pieces from 1, while index counts from 0.
Error lie(std::size_t index, const std::string& what) {
    return Error::invalid_data("piece table: piece " + std::to_string(index + 1) + " " + what);
}

std::uint64_t offset_of(std::span<const std::uint8_t> table, std::size_t index) {
    return u64_at(table, index * piece_record_size + piece_record_offset_at);
}

std::uint64_t inflated_of(std::span<const std::uint8_t> table, std::size_t index) {
    return u64_at(table, index * piece_record_size + piece_record_inflated_at);
}

}  // namespace

std::uint64_t max_pieces_in(std::uint64_t stream_size) {
    if (stream_size == 0) return 0;
    // The last piece may be a single byte: 5 stream bytes give 4 / 5 + 1 = 1 piece, 6 give 5 / 5 +
    // 1 = 2.
    return (stream_size - 1) / min_piece_length_not_last + 1;
}

StreamPiece PieceTable::operator[](std::size_t index) const {
    StreamPiece piece;
    piece.offset = offset_of(table_, index);
    piece.inflated = inflated_of(table_, index);
    // The index is not checked here, so the caller keeps it below size(). The subtraction cannot
    // wrap because read_piece_table accepted only rising offsets inside the stream.
    const std::uint64_t end = index + 1 < count_ ? offset_of(table_, index + 1) : stream_size_;
    piece.length = end - piece.offset;
    return piece;
}

std::vector<StreamPiece> PieceTable::pieces() const {
    std::vector<StreamPiece> all;
    all.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) all.push_back((*this)[i]);
    return all;
}

Result<PieceTable> read_piece_table(std::span<const std::uint8_t> table, std::uint64_t stream_size,
                                    std::uint64_t inflated_total) {
    if (table.empty() || table.size() % piece_record_size != 0)
        return fail(Error::invalid_data("piece table: " + std::to_string(table.size()) +
                                        " bytes, not a whole number of records"));
    const std::size_t count = table.size() / piece_record_size;
    // Bounds the loop below by the stream's size; an empty stream allows 0 pieces, so it fails
    // here with any table.
    if (count > max_pieces_in(stream_size))
        return fail(Error::invalid_data("piece table: " + std::to_string(count) + " records, more pieces than " +
                                        std::to_string(stream_size) + " stream bytes can hold"));
    PieceTable checked;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t offset = offset_of(table, i);
        const std::uint64_t inflated = inflated_of(table, i);
        if (i == 0 && offset != 0) return fail(lie(i, "does not start the stream"));
        const std::uint64_t before = i > 0 ? offset_of(table, i - 1) : 0;
        if (i > 0 && offset <= before) return fail(lie(i, "does not start after the piece before it"));
        if (offset >= stream_size) return fail(lie(i, "starts outside the stream"));
        if (i > 0) {
            if (offset - before < min_piece_length_not_last)
                return fail(lie(i - 1, "is too short to end before another piece"));
            checked.largest_length_ = std::max(checked.largest_length_, offset - before);
        }
        if (inflated > max_piece_inflated) return fail(lie(i, "inflates to more than a piece may"));
        // sum never passes inflated_total, so the subtraction cannot wrap: with a total of 100 and
        // 60 used, a piece of 41 fails against 40.
        if (inflated > inflated_total - sum) return fail(lie(i, "inflates past the files' total"));
        sum += inflated;
        checked.largest_inflated_ = std::max(checked.largest_inflated_, inflated);
    }
    // The loop measures a piece only when it reaches the next one, so the last piece is measured
    // here, against the stream's end.
    checked.largest_length_ = std::max(checked.largest_length_, stream_size - offset_of(table, count - 1));
    // The maximum alone shows that some piece is too long; this second pass finds the first such
    // piece to name it in the error.
    if (checked.largest_length_ > max_piece_length) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t end = i + 1 < count ? offset_of(table, i + 1) : stream_size;
            if (end - offset_of(table, i) > max_piece_length) return fail(lie(i, "is longer than a piece may be"));
        }
    }
    if (sum != inflated_total)
        return fail(Error::invalid_data("piece table: the pieces inflate to " + std::to_string(sum) +
                                        " bytes, the files to " + std::to_string(inflated_total)));
    checked.table_ = table;
    checked.stream_size_ = stream_size;
    checked.count_ = count;
    return checked;
}

std::vector<std::uint8_t> piece_table_bytes(std::span<const StreamPiece> pieces) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(pieces.size() * piece_record_size);
    for (const StreamPiece& piece : pieces) {
        put_u64(bytes, piece.offset);
        put_u64(bytes, piece.inflated);
    }
    return bytes;
}

}  // namespace toravine
