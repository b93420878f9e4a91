/*
 * Checks the conversions between UTF-8 and UTF-16 and the functions that take Windows paths apart,
 * join, compare and rewrite them. Nearly all the tests walk a table of inputs and expected results
 * and print the failing input, so a new case is usually one more row. Decoding UTF-8 is strict and
 * refuses malformed input as a whole, while encoding from UTF-16 puts a replacement character in
 * place of what it cannot encode and reports that through an optional flag. The path functions are
 * checked on text alone, so none of the paths needs to exist.
 */
#include "base/utf.h"
#include "fs/winpath.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace toravine {
namespace {

TEST(Utf8ToUtf16, ConvertsValidText) {
    // The rows sit on the edges of the one, two, three and four byte forms. The row with an
    // embedded NUL passes its length explicitly, since a plain literal would end at the "a".
    // U+1D11E needs a surrogate pair, D834 DD1E, so one character gives two UTF-16 units.
    const struct {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"\xC3\xA9", u"\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xED\x9F\xBF", u"\uD7FF"},  // just below the surrogates
        {"\xEE\x80\x80", u"\uE000"},  // just above them
        {"\xEF\xBF\xBF", u"\uFFFF"},
        {"\xF0\x9D\x84\x9E", u"\U0001D11E"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
    }
}

TEST(Utf8ToUtf16, RefusesMalformedText) {
    // Overlong forms hold a value that fits in fewer bytes: E0 9F BF carries 0x7FF, which two
    // bytes can hold. The literal before "a" is split because the hex escape would otherwise take
    // the letter in as another digit.
    const char* cases[] = {
        "\x80",          // continuation without a lead
        "a\xBF",         //
        "\xC3\xC3",      // lead followed by a lead
        "\xC3",          // truncated at the end
        "a\xE2\x82",     //
        "\xF0\x9D\x84",  //
        "\xE2\x82"
        "a",                 // truncated before an ASCII byte
        "\xC0\x80",          // overlong NUL
        "\xC1\xBF",          // overlong 0x7F
        "\xE0\x80\x80",      // overlong
        "\xE0\x9F\xBF",      // overlong U+07FF
        "\xF0\x8F\xBF\xBF",  // overlong U+FFFF
        "\xED\xA0\x80",      // U+D800
        "\xED\xBF\xBF",      // U+DFFF
        "\xF4\x90\x80\x80",  // U+110000
        "\xF5\x80\x80\x80",  //
        "\xF8\x88\x80\x80\x80",
        "\xFF",
    };
    for (const char* c : cases) {
        // A valid start does not save the text: "a" followed by a stray byte gives no result at
        // all, not a partial one.
        EXPECT_EQ(utf8_to_utf16(c), std::nullopt) << ::testing::PrintToString(std::string(c));
    }
}

TEST(Utf16ToUtf8, RoundTripsEveryScalarValue) {
    std::u16string all;
    std::string expected_utf8;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates are not scalar values and have no valid UTF-8 form, so they stay out of the
        // input.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        if (cp < 0x10000) {
            all.push_back(static_cast<char16_t>(cp));
        } else {
            // Above U+FFFF the value less 0x10000 has 20 bits, ten for each half. U+1F600 leaves
            // 0xF600, which gives D800 + 3D = D83D and DC00 + 200 = DE00.
            all.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            all.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }
    // Starts out false, so the check passes only if the conversion sets the flag itself.
    bool valid = false;
    const std::string utf8 = utf16_to_utf8(all, &valid);
    EXPECT_TRUE(valid);
    // 128 one-byte, 1920 two-byte, 61440 three-byte and 1048576 four-byte forms.
    EXPECT_EQ(utf8.size(), 128u + 1920u * 2 + (65536u - 2048u - 2048u) * 3 + 1048576u * 4);
    EXPECT_EQ(utf8_to_utf16(utf8), all);
}

TEST(Utf16ToUtf8, ReplacesUnpairedSurrogates) {
    // Each unpaired surrogate becomes one U+FFFD, the bytes EF BF BD, and the text around it is
    // kept. In the last row the first high surrogate is replaced alone, and the second still pairs
    // with DC00 to give U+10000.
    const struct {
        std::u16string utf16;
        std::string utf8;
        bool valid;
    } cases[] = {
        {u"a\U0001F600b",
         "a\xF0\x9F\x98\x80"
         "b",
         true},
        {std::u16string{0xD800}, "\xEF\xBF\xBD", false},  // high at the end
        {std::u16string{0xDC00, u'a'},
         "\xEF\xBF\xBD"
         "a",
         false},  // lone low
        {std::u16string{0xD800, u'a'},
         "\xEF\xBF\xBD"
         "a",
         false},                                                              // high, then no low
        {std::u16string{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD", false},  // reversed pair
        {std::u16string{0xD800, 0xD800, 0xDC00}, "\xEF\xBF\xBD\xF0\x90\x80\x80", false},
    };
    for (const auto& c : cases) {
        // Set to the opposite of the expected value, so a conversion that leaves the flag
        // untouched fails the row.
        bool valid = !c.valid;
        EXPECT_EQ(utf16_to_utf8(c.utf16, &valid), c.utf8) << ::testing::PrintToString(c.utf8);
        EXPECT_EQ(valid, c.valid) << ::testing::PrintToString(c.utf8);
    }
    EXPECT_EQ(utf16_to_utf8(std::u16string{0xDFFF}), "\xEF\xBF\xBD");  // no flag asked for
}

TEST(WinPath, JoinsWithOneBackslash) {
    // A separator is added only where the first part does not already end in one, and a forward
    // slash counts as one. An empty first part adds none, as "\b" would mean the root of the
    // current drive.
    const struct {
        std::string a, b, joined;
    } cases[] = {
        {R"(C:\a)", "b", R"(C:\a\b)"}, {R"(C:\)", "b", R"(C:\b)"},  {R"(C:\a\)", "b", R"(C:\a\b)"},
        {"C:/a/", "b", "C:/a/b"},      {"a", R"(b\c)", R"(a\b\c)"}, {"", "b", "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winpath::join(c.a, c.b), c.joined) << c.a << " + " << c.b;
    }
}

TEST(WinPath, ParentAndFileName) {
    const struct {
        std::string path;
        std::optional<std::string> parent;
        std::optional<std::string> name;
    } cases[] = {
        {R"(C:\)", std::nullopt, std::nullopt},
        {"C:", std::nullopt, std::nullopt},
        {R"(C:\a)", R"(C:\)", "a"},
        {R"(C:\a\b.txt)", R"(C:\a)", "b.txt"},
        {R"(C:\a\b\)", R"(C:\a)", std::nullopt},
        {R"(C:\a\\b)", R"(C:\a)", "b"},
        {"C:/a/b", "C:/a", "b"},
        {R"(C:\a/b)", R"(C:\a)", "b"},
        {R"(\\server\share\x)", R"(\\server\share\)", "x"},
        {R"(\\server\share\x\y)", R"(\\server\share\x)", "y"},
        {R"(\\server\share\)", std::nullopt, std::nullopt},
        {R"(\\server\share)", std::nullopt, std::nullopt},
        {R"(\\?\C:\a)", R"(\\?\C:\)", "a"},
        {R"(\\?\C:\a\b)", R"(\\?\C:\a)", "b"},
        {R"(\\?\C:\)", std::nullopt, std::nullopt},
        {R"(\\?\UNC\server\share\x)", R"(\\?\UNC\server\share\)", "x"},
        {R"(\\?\UNC\server\share)", std::nullopt, std::nullopt},
        {R"(\\.\pipe\name)", R"(\\.\pipe\)", "name"},
        {R"(\a)", R"(\)", "a"},
        {R"(\)", std::nullopt, std::nullopt},
        {"a", std::nullopt, "a"},
        {R"(a\b)", "a", "b"},
        {R"(a\)", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winpath::parent(c.path), c.parent) << c.path;
        EXPECT_EQ(winpath::file_name(c.path), c.name) << c.path;
    }
}

TEST(WinPath, ComponentsAndComparison) {
    // Leading, doubled and trailing separators of both kinds yield no empty components, and the
    // drive is a component like the others. The views are compared with a path that is a literal,
    // so the text they point into is still there.
    EXPECT_EQ(winpath::components(R"(\C:\a/b\\c\)"), (std::vector<std::string_view>{"C:", "a", "b", "c"}));
    EXPECT_TRUE(winpath::components("").empty());
    EXPECT_TRUE(winpath::components(R"(\/\)").empty());

    // Comparison goes component by component, so C:\ab and C:\a\b differ although their letters
    // are the same. The two accented letters differ only by 0x20 in their last byte, which a fold
    // applied to all bytes would wrongly treat as equal.
    const struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {R"(C:\Program Files\Toravine)", "c:/program files/TORAVINE/", true},
        {R"(C:\a\\b)", R"(C:\a\b)", true},
        {R"(C:\a\b)", R"(C:\a)", false},
        {R"(C:\ab)", R"(C:\a\b)", false},
        {"\xC3\x89", "\xC3\xA9", false},  // only ASCII letters fold
        {"[", "{", false},                // 0x5B and 0x7B differ by the case bit but are not letters
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winpath::same_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
    }
}

TEST(WinPath, IsSingleName) {
    using namespace std::string_view_literals;
    // Only one dot and two dots are special as names, so three dots pass, and so does a name
    // ending in a space.
    for (std::string_view name : {"Toravine"sv, "a.b"sv, "..."sv, "a b "sv, "\xC3\xA7"sv}) {
        EXPECT_TRUE(winpath::is_single_name(name)) << name;
    }
    // A colon is refused because it could name a drive or a stream. The sv suffix keeps the full
    // length of the last name, so its NUL is really tested.
    for (std::string_view name :
         {""sv, "."sv, ".."sv, "a\\b"sv, "a/b"sv, "\\a"sv, "a\\"sv, "C:"sv, "a:stream"sv, "a\0b"sv}) {
        EXPECT_FALSE(winpath::is_single_name(name)) << name;
    }
}

TEST(WinPath, IsAbsolute) {
    // C:x is relative to the current folder of drive C and \x to the current drive, so neither is
    // absolute. A drive needs a letter, which rules out 1:\x.
    const struct {
        std::string path;
        bool absolute;
    } cases[] = {
        {R"(C:\x)", true},    {"C:/x", true},          {R"(\\server\share)", true},
        {R"(\\?\C:\)", true}, {R"(\\.\pipe\x)", true}, {"C:x", false},
        {"C:", false},        {R"(\x)", false},        {R"(x\y)", false},
        {"", false},          {R"(1:\x)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winpath::is_absolute(c.path), c.absolute) << c.path;
    }
}

TEST(WinPath, FromFinalForm) {
    // The prefix is dropped only before a letter, a colon and a backslash, so \\?\C: stays as it
    // is. The UNC prefix turns back into two backslashes, and the case of the drive letter is
    // kept.
    const struct {
        const char* final_path;
        const char* read_as;
    } cases[] = {
        {R"(\\?\C:\Users\u\Toravine.exe)", R"(C:\Users\u\Toravine.exe)"},
        {R"(\\?\d:\x)", R"(d:\x)"},
        {R"(\\?\UNC\server\share\Toravine.exe)", R"(\\server\share\Toravine.exe)"},
        // A volume without a letter stays as it is: no rule takes it for a drive.
        {R"(\\?\Volume{0b1c}\x.exe)", R"(\\?\Volume{0b1c}\x.exe)"},
        {R"(\\?\C:)", R"(\\?\C:)"},
        {R"(C:\x)", R"(C:\x)"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(winpath::from_final_form(c.final_path), c.read_as) << c.final_path;
}

TEST(WinPath, ExtendedForm) {
    // A ".." removes the component before it but stops at the root: C:\..\..\a becomes \\?\C:\a. A
    // path that already has the prefix keeps its "..", which is an ordinary name there.
    const struct {
        std::string path, extended;
    } cases[] = {
        // Drive paths: the prefix, one backslash between components, nothing trimmed.
        {R"(C:\a\b.txt)", R"(\\?\C:\a\b.txt)"},
        {R"(c:\)", R"(\\?\c:\)"},
        {"C:/a/b", R"(\\?\C:\a\b)"},
        {R"(C:\a\\b\)", R"(\\?\C:\a\b)"},
        {R"(C:\name.)", R"(\\?\C:\name.)"},
        {R"(C:\dir \name. .)", R"(\\?\C:\dir \name. .)"},
        {R"(C:\a\.\b)", R"(\\?\C:\a\b)"},
        {R"(C:\a\b\..\c)", R"(\\?\C:\a\c)"},
        {R"(C:\..\..\a)", R"(\\?\C:\a)"},
        {R"(C:\a\..)", R"(\\?\C:\)"},
        {R"(C:\a\...\b)", R"(\\?\C:\a\...\b)"},  // three dots are a name
        // UNC paths: server and share stay the root.
        {R"(\\server\share\a\b)", R"(\\?\UNC\server\share\a\b)"},
        {R"(\\server\share)", R"(\\?\UNC\server\share\)"},
        {"//server/share/a", R"(\\?\UNC\server\share\a)"},
        {R"(\\server\share\..\x)", R"(\\?\UNC\server\share\x)"},
        // Already in the form, or not a drive or UNC path: unchanged.
        {R"(\\?\C:\a\..\b.)", R"(\\?\C:\a\..\b.)"},
        {R"(\\?\UNC\server\share\x)", R"(\\?\UNC\server\share\x)"},
        {R"(\\.\pipe\name)", R"(\\.\pipe\name)"},
        {R"(\\server)", R"(\\server)"},
        {R"(a\b)", R"(a\b)"},
        {R"(..\a)", R"(..\a)"},
        {"C:a", "C:a"},
        {"C:", "C:"},
        {R"(\a)", R"(\a)"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winpath::extended_form(c.path), c.extended) << c.path;
    }
    // The result is a fixed point: a second pass changes nothing.
    for (const auto& c : cases) {
        // Callers may therefore convert a path that has been converted before, without a second
        // prefix being added.
        EXPECT_EQ(winpath::extended_form(c.extended), c.extended) << c.path;
    }
}

}  // namespace
}  // namespace toravine
