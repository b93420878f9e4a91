/*
 * Reads and writes the payload that an executable carries as an extra PE section. On the reading
 * side, find_carried_payload locates the section in a file or a loaded image, checks that it lies
 * apart from everything else, and lets read_body split it. On the writing side,
 * append_carried_section builds the body, has plan_carried_section check the executable and fix
 * every offset, writes the data and headers, and computes the checksum last. The plan does all the
 * refusing; write_carried_headers relies on it and checks nothing itself.
 */
#include "payload/carried_section.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "payload/pe_headers.h"

namespace toravine {

namespace {

using pe::Offset;

constexpr std::uint32_t scn_initialized_data = 0x00000040;
constexpr std::uint32_t scn_mem_read = 0x40000000;

// Copies exactly eight bytes, so carried_section_name must hold at least that many; a PE section
// name has no room for more.
std::array<std::uint8_t, 8> carried_name() {
    std::array<std::uint8_t, 8> name{};
    std::copy_n(carried_section_name.begin(), name.size(), name.begin());
    return name;
}

bool is_carried(const pe::Section& section) {
    return section.name == carried_name();
}

// The index is shown counting from 1. The name stops at its first zero byte, and anything outside
// printable ASCII becomes '?', so a strange name cannot garble the message.
std::string section_label(std::size_t index, const pe::Section& section) {
    std::string name;
    for (const std::uint8_t c : section.name) {
        if (c == 0) break;
        name += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    return "section " + std::to_string(index + 1) + " (" + name + ")";
}

Error invalid(std::string message) {
    return Error::invalid_data(std::move(message));
}

// A little-endian field of the body's header, which the caller has checked
// is whole.
std::uint64_t header_field(std::span<const std::uint8_t> body, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    // Runs from the highest byte down: for the bytes 02 01, value is first 0x01 and then 0x0102.
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | body[at + i];
    return value;
}

// The wider writers are built from this one, low half first. None of them checks bounds; the
// caller must provide a large enough span.
void put_u16(std::span<std::uint8_t> bytes, Offset at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::span<std::uint8_t> bytes, Offset at, std::uint32_t value) {
    put_u16(bytes, at, static_cast<std::uint16_t>(value));
    put_u16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

void put_u64(std::span<std::uint8_t> bytes, Offset at, std::uint64_t value) {
    put_u32(bytes, at, static_cast<std::uint32_t>(value));
    put_u32(bytes, at + 4, static_cast<std::uint32_t>(value >> 32));
}

// A half-open range of offsets; empty ranges overlap nothing.
struct Range {
    Offset begin = 0;
    Offset end = 0;
    bool overlaps(const Range& other) const {
        // Touching ranges do not overlap: for 0x400..0x600 and 0x600..0x800 the test 0x600 < 0x600
        // fails.
        return begin < end && other.begin < other.end && begin < other.end && other.begin < end;
    }
};

// Where a section lies in the given layout: its raw data in a file, its
// virtual extent in a loaded image.
Range place_of(const pe::Section& section, ImageLayout layout) {
    if (layout == ImageLayout::File) return {section.raw_pointer, Offset{section.raw_pointer} + section.raw_size};
    // The larger of the two sizes is taken, so a section whose raw data exceeds its virtual size
    // still claims all of that space.
    return {section.virtual_address,
            Offset{section.virtual_address} + std::max(section.virtual_size, section.raw_size)};
}

Result<CarriedPayload> read_body(std::span<const std::uint8_t> body) {
    if (body.size() < carried_header_size)
        return fail(invalid("payload section cut short: " + std::to_string(body.size()) +
                            " bytes, its header alone needs " + std::to_string(carried_header_size)));
    if (!std::equal(carried_magic.begin(), carried_magic.end(), body.begin()))
        return fail(invalid("payload section has a bad magic"));
    const std::uint64_t format = header_field(body, carried_format_at, 4);
    if (format != carried_format && format != carried_format_pieces)
        return fail(invalid("payload section has format " + std::to_string(format) + ", not " +
                            std::to_string(carried_format) + " or " + std::to_string(carried_format_pieces)));
    const std::uint64_t pieces = header_field(body, carried_piece_count_at, 4);
    // The same four bytes are reserved in the first format and the piece count in the other, so
    // what must be zero in one must not be zero in the other.
    if (format == carried_format && pieces != 0)
        return fail(invalid("payload section header has non-zero reserved bytes"));
    if (format == carried_format_pieces && pieces == 0)
        return fail(invalid("payload section of format 2 has no pieces"));
    const std::uint64_t manifest_size = header_field(body, carried_manifest_size_at, 8);
    const std::uint64_t stream_size = header_field(body, carried_stream_size_at, 8);
    const std::uint64_t table_size = pieces * piece_record_size;  // below 2^36
    const std::uint64_t room = body.size() - carried_header_size;
    // Subtracts step by step instead of adding the sizes, which are read as 64-bit values and
    // could wrap. Each subtraction is reached only when the test before it passed. With a room of
    // 100, a manifest of 60 and a stream of 50, 50 > 40 refuses.
    if (manifest_size > room || stream_size > room - manifest_size || table_size > room - manifest_size - stream_size)
        return fail(invalid("payload section header claims " + std::to_string(manifest_size) + " manifest, " +
                            std::to_string(stream_size) + " stream and " + std::to_string(table_size) +
                            " piece table bytes, beyond its " + std::to_string(room) + " bytes of body"));
    // The three parts must fill the body exactly. The sum cannot wrap here, because the test above
    // has bounded it by the room.
    if (manifest_size + stream_size + table_size != room)
        return fail(invalid("payload section holds " + std::to_string(room - manifest_size - stream_size - table_size) +
                            " bytes after its " + (pieces == 0 ? "stream" : "piece table")));
    CarriedPayload payload;
    payload.format = static_cast<std::uint32_t>(format);
    std::copy_n(body.begin() + carried_digest_at, payload.digest.size(), payload.digest.begin());
    const auto manifest = body.subspan(carried_header_size, static_cast<std::size_t>(manifest_size));
    payload.manifest = {reinterpret_cast<const char*>(manifest.data()), manifest.size()};
    // The stream and the piece table are views into the image, not copies, so the image must
    // outlive the result.
    payload.stream = body.subspan(carried_header_size + manifest.size(), static_cast<std::size_t>(stream_size));
    payload.piece_table = body.subspan(carried_header_size + manifest.size() + payload.stream.size(),
                                       static_cast<std::size_t>(table_size));
    return payload;
}

bool is_power_of_two(std::uint32_t value) {
    // Subtracting 1 flips the lowest set bit and the zeros below it: 8 & 7 is 0, while 12 & 11 is
    // 8. Zero is excluded separately, which also keeps align_up from dividing by it.
    return value != 0 && (value & (value - 1)) == 0;
}

constexpr std::uint32_t max_file_alignment = 0x10000;

Offset align_up(Offset value, std::uint32_t alignment) {
    // 0x401 aligned to 0x200 is 0x600 / 0x200 * 0x200 = 0x600; a value already aligned stays as it
    // is.
    return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

std::array<std::uint8_t, carried_header_size> carried_body_header(std::uint64_t manifest_size,
                                                                  std::uint64_t stream_size,
                                                                  std::uint32_t piece_count, const Digest& digest) {
    std::array<std::uint8_t, carried_header_size> header{};
    std::copy(carried_magic.begin(), carried_magic.end(), header.begin());
    // The format follows from the count, so the header always satisfies the pairing that read_body
    // demands.
    put_u32(header, carried_format_at, piece_count == 0 ? carried_format : carried_format_pieces);
    put_u32(header, carried_piece_count_at, piece_count);
    put_u64(header, carried_manifest_size_at, manifest_size);
    put_u64(header, carried_stream_size_at, stream_size);
    std::copy(digest.begin(), digest.end(), header.begin() + carried_digest_at);
    return header;
}

std::vector<std::uint8_t> carried_section_body(const CarriedPayload& payload) {
    const std::size_t table_size = payload.piece_table.size();
    std::vector<std::uint8_t> body(carried_header_size + payload.manifest.size() + payload.stream.size() + table_size);
    // The table must be a whole number of records. A remainder would be missing from the count but
    // still be copied into the body, and read_body would refuse it as trailing bytes.
    const auto header =
        carried_body_header(payload.manifest.size(), payload.stream.size(),
                            static_cast<std::uint32_t>(table_size / piece_record_size), payload.digest);
    auto at = std::copy(header.begin(), header.end(), body.begin());
    at = std::copy(payload.manifest.begin(), payload.manifest.end(), at);
    at = std::copy(payload.stream.begin(), payload.stream.end(), at);
    std::copy(payload.piece_table.begin(), payload.piece_table.end(), at);
    return body;
}

Result<std::optional<CarriedPayload>> find_carried_payload(std::span<const std::uint8_t> image, ImageLayout layout) {
    auto headers = pe::read_headers(image);
    if (!headers) return fail(invalid(headers.error()));

    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < headers->sections.size(); ++i) {
        if (!is_carried(headers->sections[i])) continue;
        // The scan goes on after the first match, so that a second payload section is an error
        // instead of being passed over.
        if (found)
            return fail(invalid("two payload sections: " + section_label(*found, headers->sections[*found]) + " and " +
                                section_label(i, headers->sections[i])));
        found = i;
    }
    // An executable without a payload section is a valid answer, an empty optional, and not an
    // error.
    if (!found) return std::nullopt;
    const pe::Section& carried = headers->sections[*found];

    std::span<const std::uint8_t> bytes = image;
    Range range;
    if (layout == ImageLayout::File) {
        range = {carried.raw_pointer, Offset{carried.raw_pointer} + carried.raw_size};
        if (range.end > bytes.size()) return fail(invalid("payload section lies outside the file"));
    } else {
        if (headers->size_of_image > bytes.size()) return fail(invalid("loaded image shorter than its SizeOfImage"));
        // Bytes past SizeOfImage are cut off, so the section has to fit within the image itself
        // and not merely within the span.
        bytes = bytes.first(headers->size_of_image);
        range = {carried.virtual_address, Offset{carried.virtual_address} + carried.virtual_size};
        if (range.end > bytes.size()) return fail(invalid("payload section lies outside the image"));
    }
    // The section table can reach past SizeOfHeaders, so the header area ends at whichever is
    // further.
    const Range header_range{0, std::max<Offset>(headers->size_of_headers, headers->section_table_end())};
    // A plain comparison instead of overlaps, which ignores empty ranges: an empty payload section
    // starting inside the headers is refused too.
    if (range.begin < header_range.end) return fail(invalid("payload section overlaps the headers"));
    for (std::size_t i = 0; i < headers->sections.size(); ++i) {
        if (i == *found) continue;
        if (range.overlaps(place_of(headers->sections[i], layout)))
            return fail(invalid("payload section overlaps " + section_label(i, headers->sections[i])));
    }

    // Only what both the file and the image hold is the section's body:
    // bytes past the raw data are the loader's zeros, bytes past the virtual
    // size are the file's alignment padding.
    const Offset body_size = std::min(carried.virtual_size, carried.raw_size);
    // The smaller size cannot exceed the one used for the bounds check above, in either layout, so
    // the subspan stays inside bytes.
    const Offset body_at = layout == ImageLayout::File ? carried.raw_pointer : carried.virtual_address;
    auto payload = read_body(bytes.subspan(static_cast<std::size_t>(body_at), static_cast<std::size_t>(body_size)));
    if (!payload) return fail(payload.error());
    return *payload;
}

std::uint64_t CarriedLayout::checksum_at() const {
    return pe + pe::checksum_field;
}

std::uint64_t CarriedLayout::headers_end() const {
    return section_header + pe::section_header_size;
}

Result<CarriedLayout> plan_carried_section(std::span<const std::uint8_t> payloadless_exe, std::uint64_t body_size) {
    auto headers = pe::read_headers(payloadless_exe);
    if (!headers) return fail(invalid("not a PE32+ image: " + headers.error()));
    for (const pe::Section& section : headers->sections) {
        if (is_carried(section)) return fail(invalid("already carries a payload section"));
    }
    // An image may have fewer directories than the certificate index, so the count is tested
    // before the entry is read.
    if (headers->directories_read > pe::certificate_directory) {
        const auto& certificates = headers->directories[pe::certificate_directory];
        if (certificates.address != 0 || certificates.size != 0)
            return fail(invalid("has a certificate table: sign after packing, never before"));
    }
    const std::uint32_t file_alignment = headers->file_alignment;
    const std::uint32_t section_alignment = headers->section_alignment;
    if (!is_power_of_two(file_alignment) || !is_power_of_two(section_alignment) || section_alignment < file_alignment)
        return fail(invalid("FileAlignment " + pe::hex(file_alignment) + " and SectionAlignment " +
                            pe::hex(section_alignment) + " are not powers of two with the second the larger"));
    // An image's raw data is aligned to at most 64 KiB; a larger FileAlignment
    // would only pad the output with zeros.
    if (file_alignment > max_file_alignment)
        return fail(invalid("FileAlignment " + pe::hex(file_alignment) + " is larger than 64 KiB"));
    // The section count is a 16-bit field; at 65535 sections one more would wrap it to 0.
    if (headers->sections.size() >= std::numeric_limits<std::uint16_t>::max())
        return fail(invalid("already holds the most sections an image can"));

    // The file must end exactly where its last section's raw data ends: bytes
    // after it (an overlay, a signature) would end up inside or beside the
    // new section's raw data.
    Offset data_end = headers->size_of_headers;
    Offset virtual_end = headers->size_of_headers;
    // Starts at SizeOfHeaders and can only shrink, so it marks the first byte the headers may not
    // grow into even when no section has raw data.
    Offset first_raw = headers->size_of_headers;
    for (const pe::Section& section : headers->sections) {
        // A section without raw data, such as uninitialized data, takes no space in the file, so
        // its raw pointer is left out. Its virtual extent still counts below.
        if (section.raw_size != 0) {
            data_end = std::max<Offset>(data_end, Offset{section.raw_pointer} + section.raw_size);
            first_raw = std::min<Offset>(first_raw, section.raw_pointer);
        }
        virtual_end = std::max<Offset>(
            virtual_end, Offset{section.virtual_address} + std::max(section.virtual_size, section.raw_size));
    }
    if (payloadless_exe.size() < data_end)
        return fail(invalid("cut short: its sections' raw data reaches " + pe::hex(data_end) + ", the file only " +
                            pe::hex(payloadless_exe.size())));
    if (payloadless_exe.size() > data_end)
        return fail(invalid("holds " + std::to_string(payloadless_exe.size() - data_end) +
                            " bytes after its last section (an overlay or signature); give the bare linker output"));

    // The new section header goes right after the table, in zeros the
    // headers already hold.
    const Offset new_header = headers->section_table_end();
    // The new header must end before the first raw data. The file's size equals data_end by now,
    // so passing this also keeps the slot below inside the file.
    if (new_header + pe::section_header_size > first_raw || new_header + pe::section_header_size > data_end)
        return fail(invalid("no room in the headers for one more section header"));
    const auto slot = payloadless_exe.subspan(static_cast<std::size_t>(new_header), pe::section_header_size);
    // Room alone is not enough: non-zero bytes here belong to something else and would be
    // overwritten.
    if (std::any_of(slot.begin(), slot.end(), [](std::uint8_t b) { return b != 0; }))
        return fail(
            invalid("no room in the headers for one more section header (the bytes after the table "
                    "are in use)"));

    CarriedLayout layout;
    layout.pe = headers->pe;
    layout.section_header = new_header;
    layout.section_count = static_cast<std::uint16_t>(headers->sections.size() + 1);
    layout.body_size = body_size;
    // With virtual_end 0x3450 and alignment 0x1000 the section starts at 0x4000. The raw data
    // follows the file's own end in the same way, with FileAlignment.
    layout.virtual_address = align_up(virtual_end, section_alignment);
    layout.raw_pointer = align_up(payloadless_exe.size(), file_alignment);
    constexpr Offset limit = std::numeric_limits<std::uint32_t>::max();
    // Tested before body_size is aligned: near 2^64 the rounding up would wrap to a small number
    // and pass the later limits.
    if (body_size > limit)
        return fail(invalid("payload of " + std::to_string(body_size) + " bytes too large for a section"));
    layout.raw_size = align_up(body_size, file_alignment);
    // The image size grows by the unpadded body: 0x4000 + 0x1234 = 0x5234 becomes 0x6000, while
    // the raw size at a FileAlignment of 0x200 is 0x1400.
    layout.image_size = align_up(layout.virtual_address + body_size, section_alignment);
    layout.initialized = Offset{headers->size_of_initialized_data} + layout.raw_size;
    // These totals end up in 32-bit header fields, where write_carried_headers narrows them
    // without a check of its own.
    if (layout.image_size > limit || layout.file_size() > limit || layout.initialized > limit)
        return fail(invalid("payload of " + std::to_string(body_size) + " bytes too large for a section"));
    return layout;
}

void write_carried_headers(std::span<std::uint8_t> head, const CarriedLayout& layout) {
    const Offset at = layout.section_header;
    const auto name = carried_name();
    std::copy(name.begin(), name.end(), head.begin() + static_cast<std::ptrdiff_t>(at));
    // Offsets within the section header: 8 virtual size, 12 virtual address, 16 raw size, 20 raw
    // pointer, 36 characteristics. The bytes from 24 to 35 are not written; they are zero because
    // the plan accepted only an all-zero slot.
    put_u32(head, at + 8, static_cast<std::uint32_t>(layout.body_size));
    put_u32(head, at + 12, static_cast<std::uint32_t>(layout.virtual_address));
    put_u32(head, at + 16, static_cast<std::uint32_t>(layout.raw_size));
    put_u32(head, at + 20, static_cast<std::uint32_t>(layout.raw_pointer));
    // Readable data only: neither writable nor executable once loaded.
    put_u32(head, at + 36, scn_initialized_data | scn_mem_read);
    put_u16(head, layout.pe + pe::section_count_field, layout.section_count);
    put_u32(head, layout.pe + pe::size_of_initialized_data_field, static_cast<std::uint32_t>(layout.initialized));
    put_u32(head, layout.pe + pe::size_of_image_field, static_cast<std::uint32_t>(layout.image_size));
}

Result<std::vector<std::uint8_t>> append_carried_section(std::span<const std::uint8_t> payloadless_exe,
                                                         const CarriedPayload& payload) {
    const std::vector<std::uint8_t> body = carried_section_body(payload);
    const auto layout = plan_carried_section(payloadless_exe, body.size());
    if (!layout) return fail(layout.error());

    std::vector<std::uint8_t> exe(payloadless_exe.begin(), payloadless_exe.end());
    // Zeros fill the gap up to the aligned raw pointer, so that the body inserted next starts
    // exactly there.
    exe.resize(static_cast<std::size_t>(layout->raw_pointer), 0);
    exe.insert(exe.end(), body.begin(), body.end());
    // Pads the raw data to its aligned size; the virtual size in the header keeps the true length,
    // which lets the reader drop this padding.
    exe.resize(static_cast<std::size_t>(layout->file_size()), 0);
    // Must come before the checksum, which covers the headers as well.
    write_carried_headers(exe, *layout);
    const auto checksum = pe_checksum(exe);
    if (!checksum) return fail(checksum.error());
    // Storing the value does not make it stale, since the sum counts these four bytes as zero.
    put_u32(exe, layout->checksum_at(), *checksum);
    return exe;
}

Result<std::uint32_t> pe_checksum(std::span<const std::uint8_t> file) {
    const pe::Bytes bytes(file);
    // The size test comes first, so the two bytes exist when the result is dereferenced.
    if (file.size() < 2 || *bytes.u16(0) != pe::mz_magic) return fail(invalid("no MZ header"));
    const auto e_lfanew = bytes.u32(0x3C);
    if (!e_lfanew) return fail(invalid(e_lfanew.error()));
    const auto signature = bytes.u32(*e_lfanew);
    if (!signature || *signature != pe::pe_signature) return fail(invalid("no PE signature"));
    const Offset field = Offset{*e_lfanew} + pe::checksum_field;
    // A file cut off before the end of its checksum field is refused, so a caller may write to
    // that field after success.
    if (!bytes.holds(field, 4)) return fail(invalid("truncated at " + pe::hex(field)));
    if (file.size() > std::numeric_limits<std::uint32_t>::max())
        return fail(invalid("file too large for an image checksum"));
    PeChecksum checksum(field);
    checksum.update(file);
    return checksum.finish();
}

// 16-bit little-endian words added with their carries folded back in, the
// checksum field's bytes counted as zero; a last odd byte is a word of its
// own. The words are summed in 64 bits and folded once at the end, which
// gives what folding after every word gives: zero only when every word is
// zero, else the same value in 1..0xFFFF.
void PeChecksum::update(std::span<const std::uint8_t> bytes) {
    std::uint64_t sum = 0;
    const Offset begin = at_;
    const std::size_t n = bytes.size();
    // Only a block that touches the checksum field takes the slow byte-by-byte path; all others
    // are summed in pairs.
    if (begin < field_ + 4 && field_ < begin + n) {
        for (std::size_t i = 0; i < n; ++i) {
            const Offset at = begin + i;
            const std::uint64_t value = at >= field_ && at < field_ + 4 ? 0 : bytes[i];
            // The offset in the whole file, not in this block, decides between low and high byte,
            // so the file may be fed in pieces of any length.
            sum += (at & 1) != 0 ? value << 8 : value;
        }
    } else {
        std::size_t i = 0;
        // A block starting at an odd offset opens with the high byte of a word begun earlier. For
        // 34 12 01 split after the first byte, 0x34 + 0x1200 + 0x01 gives the same 0x1235 as one
        // block.
        if ((begin & 1) != 0 && n > 0) sum += std::uint64_t{bytes[i++]} << 8;
        for (; i + 1 < n; i += 2) sum += bytes[i] | (std::uint64_t{bytes[i + 1]} << 8);
        if (i < n) sum += bytes[i];
    }
    // Carries the offset over to the next block, so blocks must arrive in file order without gaps.
    at_ = begin + n;
    // Folded at 32 bits (2^32 is 1 modulo 0xFFFF, as 2^16 is), so that the
    // running sum never wraps.
    sum_ += (sum & 0xFFFF'FFFF) + (sum >> 32);
}

std::uint32_t PeChecksum::finish() const {
    // One fold may not do: 0x1FFFF gives 0xFFFF + 1 = 0x10000, which folds again to 1. The member
    // sum is left untouched.
    std::uint64_t sum = sum_;
    while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    // The PE checksum is the folded sum plus the file's length, which is where at_ stands after
    // the last block.
    return static_cast<std::uint32_t>(sum + at_);
}

}  // namespace toravine
