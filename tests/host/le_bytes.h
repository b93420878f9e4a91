// Little-endian numbers written into and read from a byte vector, for the
// tests that build or damage binary formats by hand. Writing past the end
// grows the vector with zeros; reading past it throws (std::vector::at).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace toravine::test {

inline void put_le(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
    if (bytes.size() < at + width) bytes.resize(at + width, 0);
    for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void put_u16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
    put_le(bytes, at, value, 2);
}
inline void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    put_le(bytes, at, value, 4);
}
inline void put_u64(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value) {
    put_le(bytes, at, value, 8);
}

inline std::uint64_t get_le(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | bytes.at(at + i);
    return value;
}
inline std::uint16_t u16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(get_le(bytes, at, 2));
}
inline std::uint32_t u32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(get_le(bytes, at, 4));
}

}  // namespace toravine::test
