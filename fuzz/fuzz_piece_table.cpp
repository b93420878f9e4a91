// Arbitrary bytes as a piece table, read against a stream size and an
// inflated total taken from the input. A table that is accepted describes
// pieces that tile the stream exactly, no more than the stream can hold, each
// within the bounds a piece may have, inflating to the total together, with
// the largest sizes it reports, and writes back to the same bytes.
//
// Input: stream size (4 bytes, little-endian), inflated total (4 bytes), then
// the table.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "payload/stream_pieces.h"
#include "require.h"

namespace {

using fuzz::require;


std::uint64_t u32_at(const std::uint8_t* data) {
    return data[0] | (std::uint64_t{data[1]} << 8) | (std::uint64_t{data[2]} << 16) | (std::uint64_t{data[3]} << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    const std::uint64_t stream_size = u32_at(data);
    const std::uint64_t inflated_total = u32_at(data + 4);
    const std::span<const std::uint8_t> table(data + 8, size - 8);

    const auto pieces = toravine::read_piece_table(table, stream_size, inflated_total);
    if (!pieces) {
        require(pieces.error().kind == toravine::ErrorKind::InvalidData && !pieces.error().message.empty());
        return 0;
    }
    require(!pieces->empty() && pieces->size() <= toravine::max_pieces_in(stream_size));
    std::uint64_t at = 0;
    std::uint64_t inflated = 0;
    std::uint64_t largest_inflated = 0;
    std::uint64_t largest_length = 0;
    for (std::size_t i = 0; i < pieces->size(); ++i) {
        const toravine::StreamPiece piece = (*pieces)[i];
        require(piece.offset == at);
        require(piece.length > 0 && piece.length <= toravine::max_piece_length);
        // Every piece before the last has room for the empty stored block it ends with.
        if (i + 1 < pieces->size()) require(piece.length >= toravine::min_piece_length_not_last);
        require(piece.inflated <= toravine::max_piece_inflated);
        at += piece.length;
        inflated += piece.inflated;
        largest_inflated = std::max(largest_inflated, piece.inflated);
        largest_length = std::max(largest_length, piece.length);
    }
    require(at == stream_size && inflated == inflated_total);
    require(pieces->largest_inflated() == largest_inflated && pieces->largest_length() == largest_length);
    const auto listed = pieces->pieces();
    const auto written = toravine::piece_table_bytes(listed);
    require(std::span<const std::uint8_t>(written).size() == table.size());
    for (std::size_t i = 0; i < table.size(); ++i) require(written[i] == table[i]);
    return 0;
}
