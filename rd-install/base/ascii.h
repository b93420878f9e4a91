// ASCII text helpers shared by the whole code base: letter case for names
// the system compares without case, and lower-case hexadecimal for digests
// and random suffixes. Bytes outside ASCII pass through unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace toravine {

constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Two lower-case hex digits per byte, most significant first.
inline std::string hex_lower(std::span<const std::uint8_t> bytes) {
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

}  // namespace toravine
