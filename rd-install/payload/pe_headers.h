// The headers of a 64-bit Windows executable read from its bytes: the DOS
// and PE headers, the optional-header fields that place and size the image,
// the data directories and the section table. Shared by the version reader
// and the carried-payload section, which both trust nothing in the bytes:
// every read is bounds-checked with 64-bit offsets and a failure is a short
// English message, never a read outside the span.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace toravine::pe {

// Every offset below is at most a 32-bit field plus a few 32-bit terms, so
// sums in 64 bits never wrap.
using Offset = std::uint64_t;

template <typename T>
using Read = std::expected<T, std::string>;

inline constexpr std::uint16_t mz_magic = 0x5A4D;
inline constexpr std::uint32_t pe_signature = 0x00004550;
inline constexpr std::uint16_t pe32_plus_magic = 0x20B;
inline constexpr std::uint32_t max_directories = 16;
inline constexpr std::uint32_t section_header_size = 40;
inline constexpr std::uint32_t certificate_directory = 4;

// Offsets from the PE signature of the fields a PE32+ image is changed in.
inline constexpr Offset section_count_field = 6;
inline constexpr Offset size_of_initialized_data_field = 24 + 8;
inline constexpr Offset size_of_image_field = 24 + 56;
inline constexpr Offset checksum_field = 24 + 64;

// Lower-case hexadecimal with a 0x prefix and no leading zeros.
std::string hex(Offset value);

// Little-endian reads over a span; a read past its end fails with
// "truncated at " and the offset.
class Bytes {
public:
    explicit Bytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    Offset size() const { return bytes_.size(); }
    bool holds(Offset offset, Offset width) const { return offset <= size() && size() - offset >= width; }

    Read<std::uint16_t> u16(Offset offset) const;
    Read<std::uint32_t> u32(Offset offset) const;

private:
    std::span<const std::uint8_t> bytes_;
};

struct Section {
    std::array<std::uint8_t, 8> name{};
    std::uint32_t virtual_size = 0;
    std::uint32_t virtual_address = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t raw_pointer = 0;
};

struct DataDirectory {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
};

struct Headers {
    Offset pe = 0;  // e_lfanew: where "PE\0\0" is
    std::uint16_t magic = 0;
    std::uint32_t section_alignment = 0;
    std::uint32_t file_alignment = 0;
    std::uint32_t size_of_initialized_data = 0;
    std::uint32_t size_of_image = 0;
    std::uint32_t size_of_headers = 0;
    std::uint32_t directories_read = 0;  // min(NumberOfRvaAndSizes, 16)
    std::array<DataDirectory, max_directories> directories{};
    Offset section_table = 0;
    std::vector<Section> sections;

    Offset section_table_end() const { return section_table + Offset{section_header_size} * sections.size(); }
};

// Walks the headers in file order: "no MZ header", "truncated at 0x…",
// "no PE signature", "not PE32+" (an optional-header magic other than 0x20B),
// then the directories and the section table.
Read<Headers> read_headers(std::span<const std::uint8_t> bytes);

}  // namespace toravine::pe
