#include "payload/stream_pieces.h"

#include <string>

namespace toravine {

namespace {

std::uint64_t u64_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = 8; i-- > 0;) value = (value << 8) | bytes[at + i];
    return value;
}

void put_u64(std::vector<std::uint8_t>& bytes, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Error lie(std::size_t index, const std::string& what) {
    return Error::invalid_data("piece table: piece " + std::to_string(index + 1) + " " + what);
}

}  // namespace

Result<std::vector<StreamPiece>> read_piece_table(std::span<const std::uint8_t> table, std::uint64_t stream_size,
                                                  std::uint64_t inflated_total) {
    if (table.empty() || table.size() % piece_record_size != 0)
        return fail(Error::invalid_data("piece table: " + std::to_string(table.size()) +
                                        " bytes, not a whole number of records"));
    const std::size_t count = table.size() / piece_record_size;
    std::vector<StreamPiece> pieces(count);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        StreamPiece& piece = pieces[i];
        piece.offset = u64_at(table, i * piece_record_size + piece_record_offset_at);
        piece.inflated = u64_at(table, i * piece_record_size + piece_record_inflated_at);
        if (i == 0 && piece.offset != 0) return fail(lie(i, "does not start the stream"));
        if (i > 0 && piece.offset <= pieces[i - 1].offset)
            return fail(lie(i, "does not start after the piece before it"));
        if (piece.offset >= stream_size) return fail(lie(i, "starts outside the stream"));
        if (i > 0) pieces[i - 1].length = piece.offset - pieces[i - 1].offset;
        if (piece.inflated > max_piece_inflated) return fail(lie(i, "inflates to more than a piece may"));
        if (piece.inflated > inflated_total - sum) return fail(lie(i, "inflates past the files' total"));
        sum += piece.inflated;
    }
    pieces.back().length = stream_size - pieces.back().offset;
    for (std::size_t i = 0; i < count; ++i) {
        if (pieces[i].length > max_piece_length) return fail(lie(i, "is longer than a piece may be"));
    }
    if (sum != inflated_total)
        return fail(Error::invalid_data("piece table: the pieces inflate to " + std::to_string(sum) +
                                        " bytes, the files to " + std::to_string(inflated_total)));
    return pieces;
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
