#include "machine/registry_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "elevated_launch.h"

namespace toravine {
namespace {

TEST(StringValueBuffer, HoldsEveryStoredUnitAndOneMore) {
    const struct {
        std::uint32_t bytes;
        std::size_t units;
    } cases[] = {
        {0, 1},                              // empty value: room for the NUL only
        {1, 2},                              // an odd byte still gets its unit
        {6, 4},                              // "abc" without a NUL
        {8, 5},                              // "abc" with its NUL
        {7, 5}, {0xFFFFFFFFu, 0x80000001u},  // the largest size does not wrap
    };
    for (const auto& c : cases) EXPECT_EQ(string_value_buffer_units(c.bytes), c.units) << c.bytes;
}

TEST(StringValueText, CutsAtTheFirstNulAndReplacesBrokenSurrogates) {
    const struct {
        std::u16string read;
        std::string text;
    } cases[] = {
        {std::u16string(u"\"C:\\Program Files\\Toravine\\Toravine.exe\" --minimized\0", 53),
         "\"C:\\Program Files\\Toravine\\Toravine.exe\" --minimized"},
        {std::u16string(u"abc", 3), "abc"},  // no NUL at all
        {std::u16string(u"ab\0cd\0", 6), "ab"},
        {std::u16string(u"\0abc", 4), ""},
        {std::u16string(), ""},
        {u"\u00e7\u00e3o \U0001D11E", "\u00e7\u00e3o \U0001D11E"},
        {std::u16string{u'a', char16_t(0xD800), u'b'},
         "a\xEF\xBF\xBD"
         "b"},                                               // lone high surrogate
        {std::u16string{char16_t(0xDC00)}, "\xEF\xBF\xBD"},  // lone low surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(string_value_text(c.read), c.text);
}

TEST(UnstartedElevatedRun, OnlyARefusedPromptIsCancelled) {
    EXPECT_EQ(unstarted_run(1223), ElevatedRun::cancelled());  // ERROR_CANCELLED
    // Missing file and path, access denied, no association, 1400 (no
    // window for the error box), and no error code at all.
    for (const std::uint32_t error : {2u, 3u, 5u, 1155u, 1400u, 0u, 1222u, 1224u}) {
        EXPECT_EQ(unstarted_run(error), ElevatedRun::failed()) << error;
    }
}

TEST(RegistryText, EndsAtTheFirstNulOrTheBufferEnd) {
    using namespace std::string_literals;
    const struct {
        std::u16string units;
        std::string text;
    } cases[] = {
        {u"abc"s, "abc"},  // stored without a terminating NUL
        {u"abc\0"s, "abc"},
        {u"ab\0cd\0"s, "ab"},  // an embedded NUL cuts the text
        {u"\0abc"s, ""},
        {u""s, ""},
        {u"\0\0"s, ""},
        {u"C:\\Programas\\Tor\u00e1vine\0\0"s, "C:\\Programas\\Tor\xC3\xA1vine"},
        {u"a\xD800z"s, "a\xEF\xBF\xBDz"},  // unpaired surrogate
        {u"\U0001D11E"s, "\xF0\x9D\x84\x9E"},
    };
    for (const auto& c : cases) EXPECT_EQ(string_value_text(c.units), c.text) << c.text;
}

}  // namespace
}  // namespace toravine
