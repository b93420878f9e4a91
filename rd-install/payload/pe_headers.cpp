/*
 * Turns the raw bytes of an executable into one Headers value, or into the message of the first
 * check that fails. Bytes supplies the checked little-endian reads, and read_headers chains them
 * so that each offset comes from a field already read. Nothing in the result points back into the
 * span.
 */
#include "payload/pe_headers.h"

#include <algorithm>
#include <utility>

namespace toravine::pe {

std::string hex(Offset value) {
    std::string digits;
    // The body runs once even for 0, which gives "0x0". Digits come out lowest first and go in at
    // the front, so 0x3C becomes "0x3c".
    do {
        digits.insert(digits.begin(), "0123456789abcdef"[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + digits;
}

Read<std::uint16_t> Bytes::u16(Offset offset) const {
    if (!holds(offset, 2)) return std::unexpected("truncated at " + hex(offset));
    return static_cast<std::uint16_t>(bytes_[offset] | (bytes_[offset + 1] << 8));
}

Read<std::uint32_t> Bytes::u32(Offset offset) const {
    if (!holds(offset, 4)) return std::unexpected("truncated at " + hex(offset));
    // The bytes are widened to unsigned before shifting, because a promoted byte of 0x80 or more
    // shifted by 24 would reach int's sign bit.
    return static_cast<std::uint32_t>(bytes_[offset]) | (static_cast<std::uint32_t>(bytes_[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes_[offset + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes_[offset + 3]) << 24);
}

Read<Headers> read_headers(std::span<const std::uint8_t> span) {
    const Bytes bytes(span);
    // The size test must come first: it guarantees that u16(0) holds a value to dereference.
    if (span.size() < 2 || *bytes.u16(0) != mz_magic) return std::unexpected(std::string("no MZ header"));

    Headers headers;
    const auto e_lfanew = bytes.u32(0x3C);
    if (!e_lfanew) return std::unexpected(e_lfanew.error());
    headers.pe = *e_lfanew;
    const Offset pe = headers.pe;
    const auto signature = bytes.u32(pe);
    // A signature cut off by the end of the file gives the same message as a wrong one.
    if (!signature || *signature != pe_signature) return std::unexpected(std::string("no PE signature"));

    const auto section_count = bytes.u16(pe + section_count_field);
    if (!section_count) return std::unexpected(section_count.error());
    const auto optional_header_size = bytes.u16(pe + 20);
    if (!optional_header_size) return std::unexpected(optional_header_size.error());
    const auto magic = bytes.u16(pe + 24);
    if (!magic) return std::unexpected(magic.error());
    headers.magic = *magic;
    if (*magic != pe32_plus_magic) return std::unexpected(std::string("not PE32+"));

    const auto directory_count = bytes.u32(pe + 132);
    if (!directory_count) return std::unexpected(directory_count.error());
    // Every field below sits before NumberOfRvaAndSizes, which was read.
    headers.size_of_initialized_data = *bytes.u32(pe + size_of_initialized_data_field);
    headers.section_alignment = *bytes.u32(pe + 24 + 32);
    headers.file_alignment = *bytes.u32(pe + 24 + 36);
    headers.size_of_image = *bytes.u32(pe + size_of_image_field);
    headers.size_of_headers = *bytes.u32(pe + 24 + 60);

    // The clamp keeps i inside the fixed array: a count of 20 reads 16 entries, a count of 5
    // leaves the other 11 zero.
    headers.directories_read = std::min(*directory_count, max_directories);
    for (std::uint32_t i = 0; i < headers.directories_read; ++i) {
        // Entries are 8 bytes, address then size, so entry 2 is read at pe + 152 and pe + 156.
        const auto address = bytes.u32(pe + 136 + Offset{8} * i);
        if (!address) return std::unexpected(address.error());
        const auto size = bytes.u32(pe + 140 + Offset{8} * i);
        if (!size) return std::unexpected(size.error());
        headers.directories[i] = {*address, *size};
    }

    // The 24 is the 4-byte signature plus the 20-byte file header. The table follows the declared
    // optional-header size, not the number of directories read: a size of 240 puts it at pe + 264.
    headers.section_table = pe + 24 + *optional_header_size;
    headers.sections.reserve(*section_count);
    for (std::uint32_t i = 0; i < *section_count; ++i) {
        const Offset header = headers.section_table + Offset{section_header_size} * i;
        Section section;
        for (auto [field, at] :
             {std::pair{&section.virtual_size, header + 8}, std::pair{&section.virtual_address, header + 12},
              std::pair{&section.raw_size, header + 16}, std::pair{&section.raw_pointer, header + 20}}) {
            const auto value = bytes.u32(at);
            // One unreadable field fails the whole call, so a caller never gets a partial section
            // list.
            if (!value) return std::unexpected(value.error());
            *field = *value;
        }
        // The name lies before the fields just read.
        std::copy_n(span.begin() + static_cast<std::ptrdiff_t>(header), section.name.size(), section.name.begin());
        headers.sections.push_back(section);
    }
    return headers;
}

}  // namespace toravine::pe
