/*
 * Reads the file version out of a PE32+ image held in memory, without loading it. read_exe_version
 * checks the headers, collects the section table, then walks the resource tree from type to name
 * to language and scans the data found there for the fixed version block. Three outcomes stay
 * apart throughout: a version, an empty optional when the image carries no version resource, and
 * an error text when the bytes are malformed. Image bounds-checks the field reads, and file_offset
 * turns the image's addresses into file positions.
 */
#include "pe_version.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace toravine {

namespace {

// All offsets are computed in 64 bits: every term is at most 32 bits wide, so
// no sum below can wrap, and each is compared with the buffer length as is.
using Offset = std::uint64_t;

// Either the value read or the text of the error, which callers pass up unchanged.
template <typename T>
using Read = std::expected<T, std::string>;

constexpr std::uint16_t mz_magic = 0x5A4D;
constexpr std::uint32_t pe_signature = 0x00004550;
constexpr std::uint16_t pe32_plus_magic = 0x20B;
constexpr std::uint32_t max_directories = 16;
constexpr std::uint32_t resource_directory = 2;
constexpr std::uint32_t section_header_size = 40;
constexpr std::uint32_t resource_type_version = 16;
constexpr std::uint32_t version_resource_id = 1;
constexpr std::uint32_t subdirectory_bit = 0x80000000;
constexpr std::uint32_t fixed_info_signature = 0xFEEF04BD;
constexpr std::uint64_t fixed_info_size = 52;

// Lower-case hexadecimal with a 0x prefix and no leading zeros.
std::string hex(Offset value) {
    std::string digits;
    // Runs at least once so that zero gives "0x0"; digits go in at the front because the lowest
    // one comes out first.
    do {
        digits.insert(digits.begin(), "0123456789abcdef"[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + digits;
}

std::string truncated_at(Offset offset) { return "truncated at " + hex(offset); }

struct Section {
    std::uint32_t virtual_size = 0;
    std::uint32_t virtual_address = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t raw_pointer = 0;
};

// One entry of a resource directory: its offset field, split.
struct ResourceEntry {
    bool is_subdirectory = false;
    std::uint32_t offset = 0;  // from the resource root
};

class Image {
public:
    explicit Image(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    Offset size() const { return bytes_.size(); }

    // The first test keeps size() - offset from wrapping. In a 10-byte image, offset 8 holds a
    // width of 2 and offset 9 does not.
    bool holds(Offset offset, Offset width) const { return offset <= size() && size() - offset >= width; }

    Read<std::uint16_t> u16(Offset offset) const {
        if (!holds(offset, 2)) return std::unexpected(truncated_at(offset));
        return static_cast<std::uint16_t>(bytes_[offset] | (bytes_[offset + 1] << 8));
    }

    Read<std::uint32_t> u32(Offset offset) const {
        // The error names where the read began, not the first byte past the end.
        if (!holds(offset, 4)) return std::unexpected(truncated_at(offset));
        // Each byte is widened to unsigned first: as a promoted int, a high byte shifted by 24
        // would reach the sign bit.
        return static_cast<std::uint32_t>(bytes_[offset]) | (static_cast<std::uint32_t>(bytes_[offset + 1]) << 8) |
               (static_cast<std::uint32_t>(bytes_[offset + 2]) << 16) |
               (static_cast<std::uint32_t>(bytes_[offset + 3]) << 24);
    }

private:
    std::span<const std::uint8_t> bytes_;
};

// The file offset of an address: the first section that covers it (up to the
// larger of its virtual and raw sizes) and maps it inside the file.
Read<Offset> file_offset(const Image& image, const std::vector<Section>& sections, std::uint32_t rva) {
    for (const auto& section : sections) {
        // Must come before the subtraction, which would wrap for a section starting above rva.
        if (section.virtual_address > rva) continue;
        const Offset into = rva - section.virtual_address;
        if (into >= std::max(section.virtual_size, section.raw_size)) continue;
        // For a section at address 0x1000 with raw data at 0x400, rva 0x1234 is 0x234 into it and
        // lands at file offset 0x634.
        const Offset offset = into + section.raw_pointer;
        if (offset < image.size()) return offset;
    }
    return std::unexpected("rva " + hex(rva) + " outside the sections");
}

// Here at is a position in the file, while a ResourceEntry offset still needs the resource root
// added.
struct Directory {
    Offset at = 0;
    std::uint32_t count = 0;
};

Read<Directory> read_directory(const Image& image, Offset at) {
    const auto named = image.u16(at + 12);
    if (!named) return std::unexpected(named.error());
    const auto ids = image.u16(at + 14);
    if (!ids) return std::unexpected(ids.error());
    // The two counts are added because named and id entries form one array after the 16-byte
    // header. The sum of two 16-bit values fits, and a count larger than the file can hold ends in
    // a truncated read.
    return Directory{at, static_cast<std::uint32_t>(*named) + *ids};
}

Read<ResourceEntry> read_entry_target(const Image& image, const Directory& directory, std::uint32_t index) {
    // Entries are 8 bytes, name field first, then the offset field read here: entry 1 has it at
    // directory.at + 28.
    const auto field = image.u32(directory.at + 16 + Offset{8} * index + 4);
    if (!field) return std::unexpected(field.error());
    // The top bit is a flag, not part of the offset: 0x80000030 means a subdirectory 0x30 bytes
    // from the root.
    return ResourceEntry{(*field & subdirectory_bit) != 0, *field & ~subdirectory_bit};
}

// The entry whose whole Name field equals `id`; named entries carry the high
// bit and so never match.
Read<std::optional<ResourceEntry>> find_id(const Image& image, const Directory& directory, std::uint32_t id) {
    for (std::uint32_t i = 0; i < directory.count; ++i) {
        const auto name = image.u32(directory.at + 16 + Offset{8} * i);
        if (!name) return std::unexpected(name.error());
        if (*name != id) continue;
        auto entry = read_entry_target(image, directory, i);
        if (!entry) return std::unexpected(entry.error());
        return *entry;
    }
    return std::nullopt;
}

// Walks one level down by id; none when the id is absent.
Read<std::optional<Directory>> subdirectory_by_id(const Image& image, Offset root, const Directory& directory,
                                                  std::uint32_t id) {
    const auto entry = find_id(image, directory, id);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return std::nullopt;
    if (!(*entry)->is_subdirectory) return std::unexpected(std::string("expected a resource subdirectory"));
    // Offsets count from the resource root at each level, not from the directory that holds the
    // entry.
    auto sub = read_directory(image, root + (*entry)->offset);
    if (!sub) return std::unexpected(sub.error());
    return *sub;
}

}  // namespace

std::expected<std::optional<Version>, std::string> read_exe_version(std::span<const std::uint8_t> bytes) {
    const Image image(bytes);

    // The size test comes first because the dereference of u16(0) needs two bytes to be there.
    if (bytes.size() < 2 || *image.u16(0) != mz_magic) return std::unexpected(std::string("no MZ header"));

    const auto e_lfanew = image.u32(0x3C);
    if (!e_lfanew) return std::unexpected(e_lfanew.error());
    const Offset pe = *e_lfanew;
    const auto signature = image.u32(pe);
    // A signature that lies past the end is reported like a wrong one, not as a truncation.
    if (!signature || *signature != pe_signature) return std::unexpected(std::string("no PE signature"));

    const auto section_count = image.u16(pe + 6);
    if (!section_count) return std::unexpected(section_count.error());
    const auto optional_header_size = image.u16(pe + 20);
    if (!optional_header_size) return std::unexpected(optional_header_size.error());
    const auto magic = image.u16(pe + 24);
    if (!magic) return std::unexpected(magic.error());
    if (*magic != pe32_plus_magic) return std::unexpected(std::string("not PE32+"));

    // The optional header starts 24 bytes after pe; in PE32+ its directory count is 108 bytes in,
    // hence 132, and the 8-byte directory entries follow at 136.
    const auto directory_count = image.u32(pe + 132);
    if (!directory_count) return std::unexpected(directory_count.error());
    const std::uint32_t directories_read = std::min(*directory_count, max_directories);
    std::uint32_t resources_rva = 0;
    std::uint32_t resources_size = 0;
    // Reads each directory entry up to the cap although only one is kept, so a file cut off among
    // them is an error.
    for (std::uint32_t i = 0; i < directories_read; ++i) {
        const auto address = image.u32(pe + 136 + Offset{8} * i);
        if (!address) return std::unexpected(address.error());
        const auto size = image.u32(pe + 140 + Offset{8} * i);
        if (!size) return std::unexpected(size.error());
        if (i == resource_directory) {
            resources_rva = *address;
            resources_size = *size;
        }
    }

    // The section table follows the optional header, whose size the file states, so it need not
    // come right after the last directory.
    const Offset section_table = pe + 24 + *optional_header_size;
    std::vector<Section> sections;
    sections.reserve(*section_count);
    for (std::uint32_t i = 0; i < *section_count; ++i) {
        const Offset header = section_table + Offset{section_header_size} * i;
        Section section;
        for (auto [field, at] : {std::pair{&section.virtual_size, header + 8},
                                 std::pair{&section.virtual_address, header + 12},
                                 std::pair{&section.raw_size, header + 16},
                                 std::pair{&section.raw_pointer, header + 20}}) {
            const auto value = image.u32(at);
            if (!value) return std::unexpected(value.error());
            *field = *value;
        }
        sections.push_back(section);
    }

    // Tested only after the section headers were read, so a cut-off section table is an error even
    // in an image without resources.
    if (directories_read <= resource_directory || resources_rva == 0 || resources_size == 0) return std::nullopt;

    const auto root = file_offset(image, sections, resources_rva);
    if (!root) return std::unexpected(root.error());
    const auto types = read_directory(image, *root);
    if (!types) return std::unexpected(types.error());

    const auto names = subdirectory_by_id(image, *root, *types, resource_type_version);
    if (!names) return std::unexpected(names.error());
    if (!*names) return std::nullopt;
    const auto languages = subdirectory_by_id(image, *root, **names, version_resource_id);
    if (!languages) return std::unexpected(languages.error());
    if (!*languages) return std::nullopt;

    if ((*languages)->count == 0) return std::nullopt;
    // Takes the first language listed, whichever it is.
    const auto first_language = read_entry_target(image, **languages, 0);
    if (!first_language) return std::unexpected(first_language.error());
    if (first_language->is_subdirectory) return std::unexpected(std::string("unexpected resource subdirectory"));

    // The data entry is found relative to the root, but the address inside it is an image address
    // and goes through file_offset again.
    const Offset data_entry = *root + first_language->offset;
    const auto data_rva = image.u32(data_entry);
    if (!data_rva) return std::unexpected(data_rva.error());
    const auto data_size = image.u32(data_entry + 4);
    if (!data_size) return std::unexpected(data_size.error());
    const auto data = file_offset(image, sections, *data_rva);
    if (!data) return std::unexpected(data.error());
    // file_offset vouches only for the first byte; this covers the whole block, which is what lets
    // the scan below dereference its reads unchecked.
    if (!image.holds(*data, *data_size)) return std::unexpected(std::string("resource outside the file"));

    // Tries each 4-byte step that leaves room for the full 52 bytes; a smaller resource skips the
    // loop and ends in the error below.
    for (Offset p = 0; p + fixed_info_size <= *data_size; p += 4) {
        if (*image.u32(*data + p) != fixed_info_signature) continue;
        const std::uint32_t file_version_ms = *image.u32(*data + p + 8);
        const std::uint32_t file_version_ls = *image.u32(*data + p + 12);
        // Each half packs two 16-bit numbers: 0x00010002 and 0x00030004 give 1, 2, 3, and the
        // fourth number, 4, is dropped.
        return Version{file_version_ms >> 16, file_version_ms & 0xFFFF, file_version_ls >> 16};
    }
    return std::unexpected(std::string("version resource without VS_FIXEDFILEINFO"));
}

}  // namespace toravine
