/*
 * Finds the version resource by following the headers to the resource directory, then down its
 * type, name and language levels to a block of data that is scanned for the fixed version record.
 * Offsets inside the resource tree count from its root, while the directory address and the data
 * address are RVAs that file_offset must translate through the section table. A missing step on
 * the way gives an empty optional; an unreadable or contradictory one gives a message.
 */
#include "payload/pe_version.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "payload/pe_headers.h"

namespace toravine {

namespace {

using pe::Offset;
using pe::Read;
using pe::Section;
using Image = pe::Bytes;
using pe::hex;

constexpr std::uint32_t resource_directory = 2;
constexpr std::uint32_t resource_type_version = 16;
constexpr std::uint32_t version_resource_id = 1;
// Splits an entry's offset field: 0x80000018 means a subdirectory 0x18 bytes from the root,
// 0x00000018 a data entry there.
constexpr std::uint32_t subdirectory_bit = 0x80000000;
constexpr std::uint32_t fixed_info_signature = 0xFEEF04BD;
constexpr std::uint64_t fixed_info_size = 52;

// One entry of a resource directory: its offset field, split.
struct ResourceEntry {
    bool is_subdirectory = false;
    std::uint32_t offset = 0;  // from the resource root
};

// The file offset of an address: the first section that covers it (up to the
// larger of its virtual and raw sizes) and maps it inside the file.
Read<Offset> file_offset(const Image& image, const std::vector<Section>& sections, std::uint32_t rva) {
    for (const auto& section : sections) {
        // Skipping sections that start above the address keeps the unsigned subtraction below from
        // wrapping.
        if (section.virtual_address > rva) continue;
        const Offset into = rva - section.virtual_address;
        if (into >= std::max(section.virtual_size, section.raw_size)) continue;
        // With a section at 0x5000 whose raw data starts at 0x3000, address 0x5010 becomes file
        // offset 0x3010. Only this first byte is known to lie in the file; callers check the
        // length they need.
        const Offset offset = into + section.raw_pointer;
        if (offset < image.size()) return offset;
    }
    return std::unexpected("rva " + hex(rva) + " outside the sections");
}

// A directory's file offset and its entry count, named and numbered entries together. The 8-byte
// entries start 16 bytes after it.
struct Directory {
    Offset at = 0;
    std::uint32_t count = 0;
};

Read<Directory> read_directory(const Image& image, Offset at) {
    const auto named = image.u16(at + 12);
    if (!named) return std::unexpected(named.error());
    const auto ids = image.u16(at + 14);
    if (!ids) return std::unexpected(ids.error());
    return Directory{at, static_cast<std::uint32_t>(*named) + *ids};
}

// The index is not compared with directory.count, so the caller must keep it in range; only the
// end of the file is checked here.
Read<ResourceEntry> read_entry_target(const Image& image, const Directory& directory, std::uint32_t index) {
    const auto field = image.u32(directory.at + 16 + Offset{8} * index + 4);
    if (!field) return std::unexpected(field.error());
    return ResourceEntry{(*field & subdirectory_bit) != 0, *field & ~subdirectory_bit};
}

// The entry whose whole Name field equals `id`; named entries carry the high
// bit and so never match.
Read<std::optional<ResourceEntry>> find_id(const Image& image, const Directory& directory, std::uint32_t id) {
    // The first match wins if an id occurs twice. A count larger than the file can hold ends in a
    // read error, not an overrun.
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
    // Two layers to unwrap: the outer one fails when the directory could not be read, the inner
    // one is empty when the id is absent.
    const auto entry = find_id(image, directory, id);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return std::nullopt;
    if (!(*entry)->is_subdirectory) return std::unexpected(std::string("expected a resource subdirectory"));
    // The offset counts from the resource root, not from the directory holding the entry, which is
    // why root is passed down every level.
    auto sub = read_directory(image, root + (*entry)->offset);
    if (!sub) return std::unexpected(sub.error());
    return *sub;
}

}  // namespace

std::expected<std::optional<Version>, std::string> read_exe_version(std::span<const std::uint8_t> bytes) {
    const Image image(bytes);

    const auto headers = pe::read_headers(bytes);
    if (!headers) return std::unexpected(headers.error());
    const std::vector<Section>& sections = headers->sections;
    // Index 2 exists only if at least three directories were read; an image with fewer has no
    // resources, which is not an error.
    if (headers->directories_read <= resource_directory) return std::nullopt;
    const std::uint32_t resources_rva = headers->directories[resource_directory].address;
    if (resources_rva == 0 || headers->directories[resource_directory].size == 0) return std::nullopt;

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

    // read_entry_target does not check the count, so an empty level must be caught before entry 0
    // is read.
    if ((*languages)->count == 0) return std::nullopt;
    // The language id is never looked at: whichever language is listed first supplies the version.
    const auto first_language = read_entry_target(image, **languages, 0);
    if (!first_language) return std::unexpected(first_language.error());
    if (first_language->is_subdirectory) return std::unexpected(std::string("unexpected resource subdirectory"));

    // The data entry itself is found from the root, but the address stored in it is an RVA and
    // goes through file_offset.
    const Offset data_entry = *root + first_language->offset;
    const auto data_rva = image.u32(data_entry);
    if (!data_rva) return std::unexpected(data_rva.error());
    const auto data_size = image.u32(data_entry + 4);
    if (!data_size) return std::unexpected(data_size.error());
    const auto data = file_offset(image, sections, *data_rva);
    if (!data) return std::unexpected(data.error());
    // Every dereferenced read in the scan below relies on this check of the whole block.
    if (!image.holds(*data, *data_size)) return std::unexpected(std::string("resource outside the file"));

    // The record is searched for at 4-byte steps instead of computing its place from the lengths
    // before it. A 60-byte block is tried at 0, 4 and 8; one under 52 bytes is not tried at all.
    for (Offset p = 0; p + fixed_info_size <= *data_size; p += 4) {
        if (*image.u32(*data + p) != fixed_info_signature) continue;
        const std::uint32_t file_version_ms = *image.u32(*data + p + 8);
        const std::uint32_t file_version_ls = *image.u32(*data + p + 12);
        // Each 32-bit half packs two 16-bit parts: 0x00020005 and 0x00010007 give 2.5.1, and the
        // fourth part, 7, is dropped.
        return Version{file_version_ms >> 16, file_version_ms & 0xFFFF, file_version_ls >> 16};
    }
    return std::unexpected(std::string("version resource without VS_FIXEDFILEINFO"));
}

}  // namespace toravine
