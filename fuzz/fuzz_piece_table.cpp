// Arbitrary bytes as a piece table, read against a stream size and an
// inflated total taken from the input. A table that is accepted describes
// pieces that tile the stream exactly, each within the bounds a piece may
// have, inflating to the total together, and writes back to the same bytes.
//
// Input: stream size (4 bytes, little-endian), inflated total (4 bytes), then
// the table.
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
    require(!pieces->empty());
    std::uint64_t at = 0;
    std::uint64_t inflated = 0;
    for (const toravine::StreamPiece& piece : *pieces) {
        require(piece.offset == at);
        require(piece.length > 0 && piece.length <= toravine::max_piece_length);
        require(piece.inflated <= toravine::max_piece_inflated);
        at += piece.length;
        inflated += piece.inflated;
    }
    require(at == stream_size && inflated == inflated_total);
    const auto written = toravine::piece_table_bytes(*pieces);
    require(std::span<const std::uint8_t>(written).size() == table.size());
    for (std::size_t i = 0; i < table.size(); ++i) require(written[i] == table[i]);
    return 0;
}
