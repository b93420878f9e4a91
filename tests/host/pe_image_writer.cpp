/*
 * Serialises a described PE file to bytes, makes a ready linker-like sample, maps file bytes into
 * their in-memory layout, and lays out resource trees with version data. The byte writers work on
 * a growing vector: later writes win over earlier ones, and gaps read as zero. The sample nests
 * version data in a resource tree, turns the tree into a section and hands the result back as a
 * description, so a caller can still alter fields before building. Mapping starts from finished
 * bytes and reads every offset back from the headers.
 */
#include "pe_image_writer.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace toravine::test {

namespace {

constexpr std::size_t section_header_size = 40;
constexpr std::size_t directory_header_size = 16;
constexpr std::size_t directory_entry_size = 8;
constexpr std::size_t data_entry_size = 16;
constexpr std::uint32_t subdirectory_bit = 0x80000000;

// Only ever lengthens, so a caller can name the end it needs without cutting off bytes already
// written further on.
void grow_to(Bytes& bytes, std::size_t size) {
    if (bytes.size() < size) bytes.resize(size, 0);
}

void put_bytes(Bytes& bytes, std::size_t offset, const Bytes& data) {
    if (data.empty()) return;  // a section without file data may point anywhere
    grow_to(bytes, offset + data.size());
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Rounds up to the next multiple: 0x1234 with 0x200 gives 0x1400, and a value already on a
// multiple stays as it is. The alignment must not be zero, but need not be a power of two.
std::size_t align_up(std::size_t value, std::size_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

std::uint16_t PeImage::effective_optional_header_size() const {
    if (optional_header_size) return *optional_header_size;
    // The fixed fields up to and including the directory count, plus 16 directories of 8 bytes: 96
    // + 128 = 224 for PE32 and 112 + 128 = 240 for PE32+.
    return magic == pe32_magic ? 224 : 240;
}

Bytes PeImage::build() const {
    Bytes image;
    // DOS header: the magic and e_lfanew; the rest stays zero.
    put_u16(image, 0, 0x5A4D);
    put_u32(image, 0x3C, pe_offset);

    // PE signature and file header (x64, executable image).
    put_u32(image, pe_offset, signature);
    put_u16(image, pe_offset + 4, 0x8664);
    // An override changes just the number written here; the table below still gets one header for
    // each element of `sections`.
    put_u16(image, pe_offset + 6, section_count.value_or(static_cast<std::uint16_t>(sections.size())));
    // This written size also positions the section table, so an override moves the table along
    // with the field and the two stay consistent.
    put_u16(image, pe_offset + 20, effective_optional_header_size());
    put_u16(image, pe_offset + 22, 0x0022);

    // Optional header: the count and the directories sit 16 bytes later in
    // PE32+ than in PE32 (64-bit ImageBase and stack/heap sizes).
    const std::size_t optional = optional_header_offset();
    put_u16(image, optional, magic);
    put_u32(image, optional + 8, size_of_initialized_data);
    put_u32(image, optional + 32, section_alignment);
    put_u32(image, optional + 36, file_alignment);
    put_u32(image, optional + 56, size_of_image);
    put_u32(image, optional + 60, size_of_headers);
    put_u32(image, optional + 64, checksum);
    const std::size_t count_at = optional + (magic == pe32_magic ? 92 : 108);
    put_u32(image, count_at, directory_count);
    // Runs over the array, not `directory_count`, so a smaller written count still has the full
    // set of directories behind it.
    for (std::size_t i = 0; i < directories.size(); ++i) {
        put_u32(image, count_at + 4 + 8 * i, directories[i].address);
        put_u32(image, count_at + 8 + 8 * i, directories[i].size);
    }

    // With an overridden optional header size below the standard one, the table starts inside the
    // directories, and the headers written here replace those bytes.
    const std::size_t table = section_table_offset();
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const auto& section = sections[i];
        const std::size_t header = table + section_header_size * i;
        // The default name uses the last digit of the index, so sections 2 and 12 are both called
        // ".s2".
        const std::string name =
            i < section_names.size() ? section_names[i] : std::string(".s") + static_cast<char>('0' + i % 10);
        // The name field is 8 bytes: longer names are cut, and a name of exactly 8 has no
        // terminating zero.
        put_bytes(
            image, header,
            Bytes(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(name.size(), 8))));
        put_u32(image, header + 8, section.virtual_size);
        put_u32(image, header + 12, section.virtual_address);
        put_u32(image, header + 16, section.raw_size);
        put_u32(image, header + 20, section.raw_pointer);
        put_u32(image, header + 36, i < section_characteristics.size() ? section_characteristics[i] : 0);
    }
    grow_to(image, table + section_header_size * sections.size());
    // Contents go in after the headers, so a raw pointer into the header area overwrites it, and a
    // later section wins over an earlier one. `raw_size` plays no part here; it is only written as
    // a header field.
    for (const auto& section : sections) put_bytes(image, section.raw_pointer, section.contents);

    // Has to be the last step, since any later write could lengthen a file that was cut on
    // purpose.
    if (file_size) image.resize(*file_size, 0);
    return image;
}

PeImage linked_exe(std::uint32_t file_version_ms, std::uint32_t file_version_ls,
                   std::optional<std::uint32_t> formats_read) {
    PeImage exe;
    exe.section_alignment = 0x1000;
    exe.file_alignment = 0x200;
    exe.size_of_headers = 0x400;
    // Repeatable filler: seed 1 gives 1, 8, 15 and so on modulo 256. As 7 is odd, all 256 values
    // occur before the pattern repeats.
    const auto filled = [](std::size_t size, std::uint8_t seed) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
        return bytes;
    };
    // Fields are virtual size, address, raw size, raw pointer, contents. The 0x180 bytes take one
    // 0x200 file block, so the next section starts at 0x400 + 0x200 = 0x600.
    exe.sections.push_back({0x180, 0x1000, 0x200, 0x400, filled(0x180, 1)});
    Bytes data = filled(0x1234, 2);
    if (formats_read) {
        constexpr std::size_t marker_at = 0x100;
        // The marker is the magic, the value at +8 and its bitwise complement at +12; a value of 1
        // is followed by 0xFFFFFFFE. Offset 0x100 of this section is file offset 0x700 and address
        // 0x2100.
        std::copy(formats_marker_magic.begin(), formats_marker_magic.end(), data.begin() + marker_at);
        put_u32(data, marker_at + 8, *formats_read);
        put_u32(data, marker_at + 12, ~*formats_read);
    }
    // 0x1234 bytes round up to 0x1400 in the file, so resources start at 0x600 + 0x1400 = 0x1A00.
    // In memory the section covers two pages from 0x2000, which puts the next one at 0x4000.
    exe.sections.push_back({0x1234, 0x2000, 0x1400, 0x600, std::move(data)});
    // The tree is built from the inside out: language 0x409, then name 1, then the version type,
    // the three levels a PE resource lookup goes through.
    ResourceNode language =
        resource_directory({{0x409, resource_leaf(version_data(file_version_ms, file_version_ls)), std::nullopt}});
    ResourceNode name = resource_directory({{1, std::move(language), std::nullopt}});
    const Bytes resources =
        resource_section(resource_directory({{resource_type_version, std::move(name), std::nullopt}}), 0x4000);
    const auto resources_size = static_cast<std::uint32_t>(resources.size());
    exe.sections.push_back(
        {resources_size, 0x4000, static_cast<std::uint32_t>(align_up(resources.size(), 0x200)), 0x1A00, resources});
    exe.section_names = {".text", ".data", ".rsrc"};
    exe.section_characteristics = {0x60000020, 0xC0000040, 0x40000040};
    // Slot 2 is the resource directory. It gets the exact size, without the file padding.
    exe.directories[2] = {0x4000, resources_size};
    exe.size_of_image = static_cast<std::uint32_t>(align_up(0x4000 + resources.size(), 0x1000));
    // Counts the raw sizes of the data and resource sections; the code section is left out.
    exe.size_of_initialized_data = 0x1400 + exe.sections[2].raw_size;
    // Pads the file to the end of the last raw block. With default version data the resources are
    // 0xB4 bytes, so the file ends at 0x1A00 + 0x200 = 0x1C00. `loaded_layout` copies the full raw
    // size and needs those padding bytes to exist.
    exe.file_size = 0x1A00 + exe.sections[2].raw_size;
    return exe;
}

// Expects a well-formed file: SectionAlignment must be set, because rounding divides by it and
// `PeImage` leaves it zero by default, and each section's raw range must lie inside the file and
// its mapped range inside SizeOfImage. Header reads past the end throw, as they go through `at`.
Bytes loaded_layout(const Bytes& file) {
    const auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(file.at(at) | (file.at(at + 1) << 8)); };
    const auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
    const std::size_t pe = u32(0x3C);
    const std::size_t optional = pe + 24;
    const std::uint32_t section_alignment = u32(optional + 32);
    Bytes image(u32(optional + 56), 0);
    const std::size_t headers = std::min<std::size_t>(u32(optional + 60), image.size());
    std::copy_n(file.begin(), std::min(headers, file.size()), image.begin());
    const std::size_t table = optional + u16(pe + 20);
    for (std::size_t i = 0; i < u16(pe + 6); ++i) {
        const std::size_t header = table + section_header_size * i;
        const std::size_t virtual_size = align_up(u32(header + 8), section_alignment);
        const std::size_t address = u32(header + 12);
        // File padding is mapped too: a virtual size of 0x180 rounds to 0x1000, so all 0x200 raw
        // bytes are copied. Where the raw data is shorter than the virtual size, the rest stays
        // zero.
        const std::size_t mapped = std::min<std::size_t>(u32(header + 16), virtual_size);
        const std::size_t raw = u32(header + 20);
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(raw), mapped,
                    image.begin() + static_cast<std::ptrdiff_t>(address));
    }
    return image;
}

ResourceNode resource_directory(std::vector<ResourceEntry> entries) {
    ResourceNode node;
    node.entries = std::move(entries);
    return node;
}

ResourceNode resource_leaf(Bytes bytes) {
    ResourceNode node;
    node.data = ResourceData{std::move(bytes), std::nullopt, std::nullopt};
    return node;
}

Bytes resource_section(const ResourceNode& root, std::uint32_t section_rva) {
    // Place every directory (breadth-first), then every data entry, then the data.
    std::vector<const ResourceNode*> directories;
    std::vector<const ResourceNode*> leaves;
    std::deque<const ResourceNode*> pending{&root};
    while (!pending.empty()) {
        const ResourceNode* node = pending.front();
        pending.pop_front();
        if (node->data) {
            leaves.push_back(node);
            continue;
        }
        directories.push_back(node);
        for (const auto& entry : node->entries) pending.push_back(&entry.node);
    }
    std::vector<std::pair<const ResourceNode*, std::size_t>> places;
    // Running offset for the whole layout. All places are fixed before anything is written,
    // because directory entries point forward. For the tree in `linked_exe` the directories land
    // at 0, 24 and 48, the data entry at 72 and the bytes at 88.
    std::size_t next = 0;
    for (const auto* node : directories) {
        places.emplace_back(node, next);
        next += directory_header_size + directory_entry_size * node->entries.size();
    }
    for (const auto* node : leaves) {
        places.emplace_back(node, next);
        next += data_entry_size;
    }
    // The lookup result is used without a check: the walk above has given a place to every node in
    // the tree.
    const auto place_of = [&](const ResourceNode* node) {
        return std::find_if(places.begin(), places.end(), [&](const auto& p) { return p.first == node; })->second;
    };

    Bytes section;
    for (const auto* node : directories) {
        const std::size_t at = place_of(node);
        const auto named =
            static_cast<std::uint16_t>(std::count_if(node->entries.begin(), node->entries.end(),
                                                     [](const auto& e) { return (e.name & subdirectory_bit) != 0; }));
        // The first 12 bytes of the directory header stay zero. Entries keep the order given, so a
        // caller who wants named entries ahead of ids must list them that way.
        put_u16(section, at + 12, node->named_count.value_or(named));
        put_u16(section, at + 14, node->id_count.value_or(static_cast<std::uint16_t>(node->entries.size() - named)));
        for (std::size_t i = 0; i < node->entries.size(); ++i) {
            const auto& entry = node->entries[i];
            const std::size_t slot = at + directory_header_size + directory_entry_size * i;
            auto target = static_cast<std::uint32_t>(place_of(&entry.node));
            // The high bit tells a reader that the offset leads to another directory rather than
            // to a data entry.
            if (!entry.node.data) target |= subdirectory_bit;
            put_u32(section, slot, entry.name);
            put_u32(section, slot + 4, entry.raw_target.value_or(target));
        }
    }
    for (const auto* node : leaves) {
        next = align_up(next, 8);
        const auto& data = *node->data;
        const std::size_t at = place_of(node);
        // Data entries hold an image address, unlike the section-relative offsets in directories.
        // An override changes the written field only; the bytes still land at `next`.
        put_u32(section, at, data.address.value_or(section_rva + static_cast<std::uint32_t>(next)));
        put_u32(section, at + 4, data.size.value_or(static_cast<std::uint32_t>(data.bytes.size())));
        put_bytes(section, next, data.bytes);
        next += data.bytes.size();
    }
    // Completes the last data entry when its leaf has no bytes, since `put_bytes` then adds
    // nothing.
    grow_to(section, next);
    return section;
}

Bytes version_data(std::uint32_t file_version_ms, std::uint32_t file_version_ls, std::size_t signature_at,
                   std::optional<std::size_t> size) {
    Bytes data;
    // A VS_VERSIONINFO header ahead of the fixed info: length, value length,
    // type and the key text; the reader only scans past it.
    put_u16(data, 0, static_cast<std::uint16_t>(size.value_or(signature_at + 52)));
    put_u16(data, 2, 52);
    for (std::size_t i = 6; i + 1 < signature_at; i += 2) put_u16(data, i, 'V');
    // Written after the header and key filler, so with a very small `signature_at` the fixed info
    // replaces whatever it overlaps.
    put_u32(data, signature_at, fixed_file_info_signature);
    put_u32(data, signature_at + 4, 0x00010000);  // structure version
    put_u32(data, signature_at + 8, file_version_ms);
    put_u32(data, signature_at + 12, file_version_ls);
    put_u32(data, signature_at + 16, 0x00090009);  // product version: never read
    put_u32(data, signature_at + 20, 0x00090009);
    grow_to(data, signature_at + 52);
    if (size) data.resize(*size, 0);
    return data;
}

}  // namespace toravine::test
