/*
 * Checks that random_suffix turns eight bytes into sixteen lower-case hex digits and falls back
 * from one source to the next. Most checks inject two byte sources and a clock, so the expected
 * text is exact and call counters show which of them were asked. The last test runs on the host's
 * own sources, where only the form and the difference between two results can be checked.
 */
#include "base/names.h"

#include "base/ascii.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace toravine {
namespace {

bool is_suffix(const std::string& s) {
    if (s.size() != 16) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A source that scribbles into the buffer and then reports failure, so a
// fallback that reuses the half-written bytes shows up.
bool failing_source(RandomBytes& bytes) {
    // If these bytes were reused, they would show up as pairs of "ee" in the suffix.
    bytes.fill(0xEE);
    return false;
}

// The bytes are copied into the returned function but the counter is held by pointer, so the
// counter must outlive it.
std::function<bool(RandomBytes&)> source_of(RandomBytes value, int* calls) {
    return [value, calls](RandomBytes& bytes) {
        ++*calls;
        bytes = value;
        return true;
    };
}

// 1970 as a Windows file time, which counts steps of 100 ns from 1601; 10'000'000 steps make one
// second.
constexpr std::int64_t epoch_1970 = 116444736000000000;

TEST(RandomSuffix, TriesTheSourcesInOrder) {
    const RandomBytes first{0x00, 0x01, 0xab, 0xff, 0x10, 0x9f, 0xa0, 0x0f};
    const RandomBytes second{0xde, 0xad, 0xbe, 0xef, 0xca, 0xfe, 0xba, 0xbe};
    int first_calls = 0;
    int second_calls = 0;
    int clock_calls = 0;
    const auto clock = [&clock_calls] {
        ++clock_calls;
        return epoch_1970 + 10'000'000;
    };

    EXPECT_EQ(random_suffix({source_of(first, &first_calls), source_of(second, &second_calls), clock}),
              "0001abff109fa00f");
    EXPECT_EQ(second_calls, 0);
    EXPECT_EQ(clock_calls, 0);

    EXPECT_EQ(random_suffix({failing_source, source_of(second, &second_calls), clock}), "deadbeefcafebabe");
    // The counters run on from check to check, so this 1 comes from the call just above.
    EXPECT_EQ(second_calls, 1);
    EXPECT_EQ(clock_calls, 0);

    // One second after 1970: 10^9 ns = 0x3B9ACA00, least significant byte first.
    EXPECT_EQ(random_suffix({failing_source, failing_source, clock}), "00ca9a3b00000000");
    EXPECT_EQ(clock_calls, 1);

    // Sources that are not there count as failed.
    EXPECT_EQ(random_suffix(RandomSources{}), "0000000000000000");
}

TEST(RandomSuffix, ClockFallbackIsLittleEndianNanosecondsSince1970) {
    const struct {
        std::int64_t file_time;
        const char* suffix;
    } cases[] = {
        {std::numeric_limits<std::int64_t>::min(), "0000000000000000"},
        {-1, "0000000000000000"},
        {0, "0000000000000000"},
        {epoch_1970 - 1, "0000000000000000"},
        {epoch_1970, "0000000000000000"},
        {epoch_1970 + 1, "6400000000000000"},  // 100 ns
        {epoch_1970 + 10'000'000, "00ca9a3b00000000"},
        // The product wraps modulo 2^64 instead of overflowing.
        {std::numeric_limits<std::int64_t>::max(), "9cff95b3f484665e"},
    };
    // Both byte sources fail in each row, so the clock alone decides. Times before 1970 give
    // zeros; one step after it is 100 ns, 0x64, written first as the lowest byte.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_time);
        EXPECT_EQ(random_suffix({failing_source, failing_source, [&c] { return c.file_time; }}), c.suffix);
    }
}

TEST(RandomSuffix, HexIsLowerCaseAndZeroPadded) {
    // Bytes below 0x10 need their leading zero: 0x0a must give "0a", or the text would come out
    // shorter than sixteen digits.
    EXPECT_EQ(hex_lower(RandomBytes{0x00, 0x0a, 0xa0, 0xff, 0x01, 0x10, 0x9b, 0xc4}), "000aa0ff01109bc4");
}

TEST(RandomSuffix, HostSourceGivesFreshWellFormedSuffixes) {
    const std::string a = random_suffix();
    const std::string b = random_suffix();
    EXPECT_TRUE(is_suffix(a)) << a;
    EXPECT_TRUE(is_suffix(b)) << b;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace toravine
