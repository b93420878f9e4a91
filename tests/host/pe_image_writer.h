// Builds small 64-bit (or 32-bit) PE images in memory for the tests of the
// version reader and the payload section: DOS header, PE signature, file
// header, optional header with its data directories, section table, section
// contents and a resource tree. Every field the readers look at can be set,
// including wrong values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "le_bytes.h"
#include "payload/section_format.h"

namespace toravine::test {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t pe32_magic = 0x10B;
constexpr std::uint16_t pe32_plus_magic = 0x20B;
constexpr std::uint32_t resource_type_version = 16;
constexpr std::uint32_t fixed_file_info_signature = 0xFEEF04BD;

struct DataDirectory {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
};

struct SectionHeader {
    std::uint32_t virtual_size = 0;
    std::uint32_t virtual_address = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t raw_pointer = 0;
    Bytes contents;  // written at raw_pointer
};

struct PeImage {
    std::uint32_t pe_offset = 0x80;  // e_lfanew
    std::uint32_t signature = 0x00004550;
    std::uint16_t magic = pe32_plus_magic;
    std::optional<std::uint16_t> section_count;         // default: sections.size()
    std::optional<std::uint16_t> optional_header_size;  // default: the standard size for the magic
    // NumberOfRvaAndSizes as written; all 16 directory slots are always written.
    std::uint32_t directory_count = 16;
    std::array<DataDirectory, 16> directories{};
    std::vector<SectionHeader> sections;
    // By section index: the name (up to 8 bytes; default ".s<index>") and
    // the characteristics (default 0).
    std::vector<std::string> section_names;
    std::vector<std::uint32_t> section_characteristics;
    std::optional<std::size_t> file_size;  // cut or zero-pad the image to this length
    // Optional-header fields the version reader ignores; zero unless set.
    std::uint32_t section_alignment = 0;
    std::uint32_t file_alignment = 0;
    std::uint32_t size_of_image = 0;
    std::uint32_t size_of_headers = 0;
    std::uint32_t size_of_initialized_data = 0;
    std::uint32_t checksum = 0;

    std::uint32_t optional_header_offset() const { return pe_offset + 24; }
    std::uint16_t effective_optional_header_size() const;
    std::uint32_t section_table_offset() const { return optional_header_offset() + effective_optional_header_size(); }

    Bytes build() const;
};

// A payload-less executable as a linker lays it out: headers of 0x400 bytes
// (room for more section headers), FileAlignment 0x200, SectionAlignment
// 0x1000, a code section, a data section and a resource section holding a
// version resource with the given file version, the file ending with the
// last section's raw data.
// Its .data section holds the formats marker a launcher carries (see
// payload/section_format.h) for `formats_read`; none when that is empty, as
// in a launcher from before the marker.
PeImage linked_exe(std::uint32_t file_version_ms = 0x00000004, std::uint32_t file_version_ls = 0,
                   std::optional<std::uint32_t> formats_read = formats_read_here);

// The image as the loader maps a file: SizeOfImage bytes, zero where nothing
// is mapped, the headers at 0 and each section's raw data (up to its
// VirtualSize rounded up to SectionAlignment) at its VirtualAddress.
Bytes loaded_layout(const Bytes& file);

// A resource tree: a node is a data entry when `data` is set, else a directory.
struct ResourceData {
    Bytes bytes;
    std::optional<std::uint32_t> address;  // written rva; default: where the bytes land
    std::optional<std::uint32_t> size;     // written size; default: bytes.size()
};

struct ResourceEntry;

struct ResourceNode {
    std::vector<ResourceEntry> entries;
    std::optional<ResourceData> data;
    // Written counts; by default named = entries whose name has the high bit.
    std::optional<std::uint16_t> named_count;
    std::optional<std::uint16_t> id_count;
};

struct ResourceEntry {
    std::uint32_t name = 0;  // an id, or 0x80000000 | string offset for a named entry
    ResourceNode node;
    std::optional<std::uint32_t> raw_target;  // written verbatim as OffsetToData instead of `node`'s place
};

ResourceNode resource_directory(std::vector<ResourceEntry> entries);
ResourceNode resource_leaf(Bytes bytes);

// Lays the tree out as a resource section whose first byte has address
// `section_rva`: directories breadth-first from offset 0, then the data
// entries, then each data block 8-aligned.
Bytes resource_section(const ResourceNode& root, std::uint32_t section_rva);

// Version data in the shape of a version resource: `signature_at` bytes of
// header, then a VS_FIXEDFILEINFO (52 bytes) with the given file version, then
// zeros up to `size` (default: just the fixed info; a smaller size cuts it).
Bytes version_data(std::uint32_t file_version_ms, std::uint32_t file_version_ls, std::size_t signature_at = 0x28,
                   std::optional<std::size_t> size = std::nullopt);

}  // namespace toravine::test
