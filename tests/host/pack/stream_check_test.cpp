// The packer's stream checks fed in chunks: zlib over the whole stream, on
// the caller's thread and on one of its own, name the same faults.
#include "stream_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "payload_fixture.h"

namespace toravine::pack::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

// Feeds the stream in chunks of 1000 bytes and ends it.
template <class Checker>
Status check_in_chunks(Checker& checker, const Bytes& stream) {
    for (std::size_t at = 0; at < stream.size(); at += 1000) {
        const auto chunk = std::span(stream).subspan(at, std::min<std::size_t>(1000, stream.size() - at));
        if (auto fed = checker.feed(chunk); !fed) return fed;
    }
    return checker.finish();
}

TEST(StreamCheck, ZlibOnItsOwnThreadNamesTheSameFaultsAsInLine) {
    const fixtures::PayloadFixture reference;
    const Bytes sound(reference.stream().begin(), reference.stream().end());
    const auto& entries = reference.manifest().entries;
    const struct {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* fault;  // nullptr: sound; empty: any fault
    } cases[] = {
        {"sound", [](Bytes&) {}, nullptr},
        {"cut short", [](Bytes& s) { s.resize(s.size() / 2); }, "stream: ends before its final block"},
        {"a byte after the end", [](Bytes& s) { s.push_back(0); }, "stream: bytes follow the final block"},
        {"content changed", [](Bytes& s) { s[s.size() / 2] ^= 0x10; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream = sound;
        c.damage(stream);
        InflateChecker in_line(entries, no_progress());
        BackgroundInflateChecker beside(entries, no_progress());
        const Status first = check_in_chunks(in_line, stream);
        const Status second = check_in_chunks(beside, stream);
        if (c.fault == nullptr) {
            EXPECT_TRUE(first) << first.error().message;
            EXPECT_TRUE(second) << second.error().message;
            continue;
        }
        ASSERT_FALSE(first);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message, first.error().message);
        EXPECT_THAT(first.error().message, HasSubstr(c.fault));
    }
}

}  // namespace
}  // namespace toravine::pack::detail
