#include "base/ascii.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace toravine {
namespace {

TEST(AsciiLower, OnlyAsciiCapitalsChange) {
    const struct {
        std::string text;
        std::string lower;
    } cases[] = {
        {"", ""},
        {"ABCXYZ", "abcxyz"},
        {"abc", "abc"},
        // The neighbours of the capitals, digits and separators stay.
        {"@[`{09\\/.", "@[`{09\\/."},
        // UTF-8 bytes of capital letters outside ASCII are not letters here.
        {"\xC3\x89\xC3\x80X", "\xC3\x89\xC3\x80x"},
        {std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii_lower(c.text), c.lower) << c.text;
    }
    EXPECT_EQ(ascii_lower('Q'), 'q');
    EXPECT_EQ(ascii_lower('\xC9'), '\xC9');
}

TEST(HexLower, TwoLowerCaseDigitsPerByte) {
    EXPECT_EQ(hex_lower({}), "");
    const std::array<std::uint8_t, 6> bytes = {0x00, 0x0a, 0xa0, 0xff, 0x10, 0x9b};
    EXPECT_EQ(hex_lower(bytes), "000aa0ff109b");
}

}  // namespace
}  // namespace toravine
