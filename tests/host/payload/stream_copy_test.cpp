// The lazy private copy of the carried stream: made only when a flow reads
// the stream, exactly equal to it, each copied range of the source reported
// once; a start that reuses its folder never makes it.
#include "payload/stream_copy.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "fake_fsops.h"
#include "payload_fixture.h"
#include "user/portable.h"

namespace toravine {
namespace {

using fakes::FakeFsOps;
using fixtures::PayloadFixture;

std::vector<std::uint8_t> counting_bytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{7});
    return bytes;
}

TEST(LazyStreamCopy, CopiesOnFirstUseReportingEachCopiedRangeOnceInOrder) {
    const std::size_t piece = LazyStreamCopy::piece_size;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, piece - 1, piece, 3 * piece + 12345}) {
        // Over-allocated so the source can start away from a piece boundary.
        const std::vector<std::uint8_t> storage = counting_bytes(size + 4096 + 1);
        for (const std::size_t skew : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
            const std::span<const std::uint8_t> source(storage.data() + skew, size);
            std::vector<std::span<const std::uint8_t>> ranges;
            const LazyStreamCopy copy(source, [&](std::span<const std::uint8_t> r) { ranges.push_back(r); });
            EXPECT_FALSE(copy.made());
            EXPECT_TRUE(ranges.empty());

            const auto bytes = copy.bytes();
            ASSERT_EQ(bytes.size(), size);
            EXPECT_NE(bytes.data(), source.data());
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), source.begin()));
            EXPECT_EQ(copy.bytes().data(), bytes.data()) << "copied again";

            // The ranges tile the source; each ends on a piece boundary of
            // the address space, but the last.
            const std::uint8_t* at = source.data();
            for (std::size_t i = 0; i < ranges.size(); ++i) {
                EXPECT_EQ(ranges[i].data(), at);
                EXPECT_LE(ranges[i].size(), piece);
                at += ranges[i].size();
                if (i + 1 < ranges.size()) {
                    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % piece, 0u);
                }
            }
            EXPECT_EQ(at, source.data() + size) << size << " bytes, skew " << skew;
        }
    }
}

TEST(LazyStreamCopy, OnlyAStartThatExtractsMakesTheCopy) {
    const PayloadFixture fixture;
    const std::string local = "C:\\Users\\u\\AppData\\Local";
    const FolderTrust trusted = [](std::string_view) { return true; };
    FakeFsOps fs({local});

    const LazyStreamCopy first(fixture.stream());
    ASSERT_TRUE(deploy_portable(
        fs, local, EmbeddedPayload{fixture.manifest(), first, fixture.payload().expected_digest}, trusted));
    EXPECT_TRUE(first.made()) << "a first start extracts from the copy";

    const LazyStreamCopy reused(fixture.stream());
    ASSERT_TRUE(deploy_portable(
        fs, local, EmbeddedPayload{fixture.manifest(), reused, fixture.payload().expected_digest}, trusted));
    EXPECT_FALSE(reused.made()) << "a start that reuses the folder never needs the stream";
}

}  // namespace
}  // namespace toravine
