/*
 * Converts text both ways between UTF-8 and UTF-16, one code point at a time. The two directions
 * treat bad input differently: decoding UTF-8 gives up at the first bad sequence and drops what it
 * had built, while encoding from UTF-16 goes on and replaces each bad unit. The append helpers do
 * not check their argument, so callers must pass only values up to 0x10FFFF that are not
 * surrogates.
 */
#include "base/utf.h"

#include <cstdint>

namespace toravine {

namespace {

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

void append_utf16(std::u16string& out, char32_t code_point) {
    if (code_point < 0x10000) {
        out.push_back(static_cast<char16_t>(code_point));
        return;
    }
    // The 20 bits left are split in halves: U+1F600 leaves 0xF600, which gives 0xD83D and 0xDE00.
    code_point -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
}

void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

}  // namespace

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // Enough for any input: one to three bytes become one unit, four become two.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t code_point = 0;
        char32_t minimum = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code_point = lead & 0x1F;
            // C0 80 would decode to 0, below this bound, and is refused after the loop.
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code_point = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code_point = lead & 0x07;
            minimum = 0x10000;
        } else {
            return std::nullopt;  // stray continuation byte or 0xF8..0xFF
        }
        // i is below the size, so the subtraction cannot wrap; the check also keeps text[i + k] in
        // range.
        if (text.size() - i < length) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            if (!is_continuation(byte)) return std::nullopt;
            // E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
            code_point = (code_point << 6) | (byte & 0x3F);
        }
        // The shortest form only, no encoded surrogates, nothing past the
        // last Unicode code point.
        if (code_point < minimum) return std::nullopt;
        if (code_point >= 0xD800 && code_point <= 0xDFFF) return std::nullopt;
        if (code_point > 0x10FFFF) return std::nullopt;
        append_utf16(out, code_point);
        i += length;
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view text, bool* valid) {
    std::string out;
    // Only a first guess: a single unit can take three bytes.
    out.reserve(text.size());
    bool all_paired = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // A high surrogate in the last place has no partner and falls to the next branch.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            const char32_t code_point = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                        (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            append_utf8(out, code_point);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Only this unit is consumed, so 0xD800 followed by 'A' gives EF BF BD and then 'A'.
            append_utf8(out, 0xFFFD);
            all_paired = false;
        } else {
            append_utf8(out, unit);
        }
    }
    if (valid != nullptr) *valid = all_paired;
    return out;
}

}  // namespace toravine
