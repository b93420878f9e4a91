/*
 * Round-trips a piece table through its writer and reader, then feeds the reader tables that
 * contradict the stream or the files. The stream size and the files' total are passed beside the
 * table, so each case can set one against the other. A refusal has to carry the expected message,
 * which shows that the intended check caught it.
 */
#include "payload/stream_pieces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace toravine {
namespace {

using ::testing::HasSubstr;

TEST(StreamPieces, TheTableReadsBackWithEachPieceLengthFromTheNextOffset) {
    const std::vector<StreamPiece> written = {{0, 0, max_piece_inflated}, {700, 0, 5}, {900, 0, 0}};
    // Kept in a named variable because the read result views these bytes in the expectations
    // below.
    const std::vector<std::uint8_t> table = piece_table_bytes(written);
    const auto read = read_piece_table(table, 1000, max_piece_inflated + 5);  // a view of `table`
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_EQ(read->size(), 3u);
    // The lengths written were all 0; these come from offsets: 700 - 0, 900 - 700, and 1000 - 900
    // for the last piece, which ends with the stream.
    EXPECT_EQ((*read)[0].length, 700u);
    EXPECT_EQ((*read)[1].length, 200u);
    EXPECT_EQ((*read)[2].length, 100u);
    EXPECT_EQ((*read)[1].offset, 700u);
    EXPECT_EQ((*read)[0].inflated, max_piece_inflated);
}

struct LyingTable {
    const char* name;
    std::vector<StreamPiece> pieces;
    std::uint64_t stream_size;
    std::uint64_t total;
    // Matched as a substring; pieces are numbered from 1 in the messages.
    const char* message;
};

TEST(StreamPieces, ATableThatLiesIsRefusedNamingTheFault) {
    constexpr std::uint64_t max = max_piece_inflated;
    // Where one row breaks two rules, the message fixes which check speaks first: three records in
    // 10 bytes also put an offset at the stream's end, yet the count is reported. The over-limit
    // piece states a matching total, so only the limit can refuse it.
    const std::vector<LyingTable> cases = {
        {"no records", {}, 10, 0, "0 bytes"},
        {"first piece not at 0", {{1, 0, 4}}, 10, 4, "piece 1 does not start the stream"},
        {"offsets repeat", {{0, 0, 2}, {5, 0, 1}, {5, 0, 1}}, 30, 4, "piece 3 does not start after"},
        {"offsets go back", {{0, 0, 2}, {6, 0, 1}, {3, 0, 1}}, 30, 4, "piece 3 does not start after"},
        {"offset at the stream's end", {{0, 0, 2}, {10, 0, 2}}, 10, 4, "piece 2 starts outside"},
        {"offset far past the end", {{0, 0, 2}, {~std::uint64_t{0}, 0, 2}}, 10, 4, "piece 2 starts outside"},
        {"empty stream", {{0, 0, 0}}, 0, 0, "1 records, more pieces than 0 stream bytes can hold"},
        {"more records than the stream holds", {{0, 0, 0}, {5, 0, 0}, {10, 0, 0}}, 10, 0,
         "3 records, more pieces than 10 stream bytes can hold"},
        {"a piece too short to end before another", {{0, 0, 2}, {4, 0, 2}}, 10, 4,
         "piece 1 is too short to end before another"},
        {"piece inflates past the limit", {{0, 0, max + 1}}, 10, max + 1, "more than a piece may"},
        {"sizes overflow the total", {{0, 0, max}, {5, 0, max}, {10, 0, 2}}, 30, 2 * max + 1, "past the files' total"},
        {"sizes fall short", {{0, 0, 2}, {5, 0, 1}}, 10, 4, "inflate to 3 bytes, the files to 4"},
        {"a piece too long", {{0, 0, 2}, {max_piece_length + 1, 0, 2}}, max_piece_length + 2, 4,
         "piece 1 is longer"},
        {"the last piece too long", {{0, 0, 2}}, max_piece_length + 1, 2, "piece 1 is longer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_piece_table(piece_table_bytes(c.pieces), c.stream_size, c.total);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind, ErrorKind::InvalidData);
        EXPECT_THAT(read.error().message, HasSubstr(c.message));
    }
    // A partial record.
    auto bytes = piece_table_bytes(std::vector<StreamPiece>{{0, 0, 4}});
    // One record takes 16 bytes, so dropping one leaves 15.
    bytes.pop_back();
    const auto partial = read_piece_table(bytes, 10, 4);
    ASSERT_FALSE(partial.has_value());
    EXPECT_THAT(partial.error().message, HasSubstr("15 bytes, not a whole number of records"));
}

}  // namespace
}  // namespace toravine
