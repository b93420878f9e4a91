// Any byte string as an image carrying the payload section, in both layouts.
// Besides never reading out of bounds: what is found lies inside the bytes
// and matches its header; a payload found in a file is found the same in the
// image the loader would map from it; and whenever the bytes can take a
// section, appending one and reading it back gives the payload appended, in
// both layouts, with the checksum the file states: in format 1, and in
// format 2 with a real piece table over the stream, which reads back to the
// same pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "payload/carried_section.h"
#include "payload/pe_headers.h"
#include "payload/stream_pieces.h"
#include "require.h"

namespace {

using fuzz::require;

using Bytes = std::vector<std::uint8_t>;

// Larger images are not mapped: zero-filling them would only cost time, and
// the inputs are far smaller.
constexpr std::uint32_t max_mapped_image = 1u << 20;


// Whether the loader would place the sections as given: in ascending order,
// the first after the headers, none over the one before it (each taking its
// VirtualSize, or its SizeOfRawData when that is zero, rounded up to
// SectionAlignment). It refuses any other image.
bool sections_in_place(const toravine::pe::Headers& headers) {
    const std::uint64_t alignment = headers.section_alignment;
    const auto align = [alignment](std::uint64_t value) { return (value + alignment - 1) / alignment * alignment; };
    std::uint64_t next_free = align(headers.size_of_headers);
    for (const auto& section : headers.sections) {
        if (section.virtual_address < next_free) return false;
        const std::uint64_t extent = section.virtual_size != 0 ? section.virtual_size : section.raw_size;
        next_free = align(std::uint64_t{section.virtual_address} + extent);
    }
    return true;
}

// The image as the loader maps a file that loads: headers at 0, each
// section's raw data (at most its VirtualSize rounded up to SectionAlignment,
// and what the file holds) at its VirtualAddress. None when the headers do
// not describe a mappable image.
std::optional<Bytes> loaded_layout(std::span<const std::uint8_t> file) {
    const auto headers = toravine::pe::read_headers(file);
    if (!headers || headers->size_of_image > max_mapped_image || headers->section_alignment == 0 ||
        !sections_in_place(*headers))
        return std::nullopt;
    Bytes image(headers->size_of_image, 0);
    const std::uint64_t header_bytes = std::min<std::uint64_t>({headers->size_of_headers, image.size(), file.size()});
    std::copy_n(file.begin(), header_bytes, image.begin());
    for (const auto& section : headers->sections) {
        const std::uint64_t alignment = headers->section_alignment;
        const std::uint64_t virtual_size =
            (std::uint64_t{section.virtual_size} + alignment - 1) / alignment * alignment;
        std::uint64_t mapped = std::min<std::uint64_t>(section.raw_size, virtual_size);
        if (section.raw_pointer >= file.size()) mapped = 0;
        mapped =
            std::min<std::uint64_t>(mapped, file.size() - std::min<std::uint64_t>(section.raw_pointer, file.size()));
        if (section.virtual_address >= image.size()) continue;
        mapped = std::min<std::uint64_t>(mapped, image.size() - section.virtual_address);
        if (mapped == 0) continue;
        std::copy_n(file.begin() + section.raw_pointer, mapped, image.begin() + section.virtual_address);
    }
    return image;
}

bool inside(std::span<const std::uint8_t> outer, const void* data, std::size_t size) {
    const auto* begin = static_cast<const std::uint8_t*>(data);
    return begin >= outer.data() && begin + size <= outer.data() + outer.size();
}

void check_found(std::span<const std::uint8_t> image, const toravine::CarriedPayload& payload) {
    require(inside(image, payload.manifest.data(), payload.manifest.size()));
    require(inside(image, payload.stream.data(), payload.stream.size()));
    // The manifest is followed directly by the stream.
    require(reinterpret_cast<const std::uint8_t*>(payload.manifest.data()) + payload.manifest.size() ==
            payload.stream.data());
    // So is the stream by the table, in format 2 only.
    require(inside(image, payload.piece_table.data(), payload.piece_table.size()));
    require(payload.piece_table.empty() || payload.stream.data() + payload.stream.size() == payload.piece_table.data());
    require(payload.format == (payload.piece_table.empty() ? toravine::carried_format
                                                           : toravine::carried_format_pieces));
}

bool same(const toravine::CarriedPayload& a, const toravine::CarriedPayload& b) {
    return a.manifest == b.manifest && std::ranges::equal(a.stream, b.stream) && a.digest == b.digest &&
           std::ranges::equal(a.piece_table, b.piece_table);
}

// Appends the payload to the bytes, if they can take a section, and reads it
// back from the file and from the image the loader would map: the same
// payload each time, and the checksum the file states.
std::optional<toravine::CarriedPayload> round_trip(std::span<const std::uint8_t> bytes,
                                                   const toravine::CarriedPayload& payload) {
    static Bytes appended_bytes;
    auto appended = toravine::append_carried_section(bytes, payload);
    if (!appended) return std::nullopt;
    appended_bytes = std::move(*appended);
    const auto again = toravine::find_carried_payload(appended_bytes, toravine::ImageLayout::File);
    require(again && *again && same(**again, payload));
    check_found(appended_bytes, **again);
    const auto headers = toravine::pe::read_headers(appended_bytes);
    require(headers.has_value());
    const std::uint64_t checksum_at = headers->pe + toravine::pe::checksum_field;
    const std::uint32_t stored = static_cast<std::uint32_t>(appended_bytes[checksum_at]) |
                                 (static_cast<std::uint32_t>(appended_bytes[checksum_at + 1]) << 8) |
                                 (static_cast<std::uint32_t>(appended_bytes[checksum_at + 2]) << 16) |
                                 (static_cast<std::uint32_t>(appended_bytes[checksum_at + 3]) << 24);
    require(toravine::pe_checksum(appended_bytes) == stored);
    if (const auto loaded = loaded_layout(appended_bytes)) {
        const auto mapped = toravine::find_carried_payload(*loaded, toravine::ImageLayout::Loaded);
        if (mapped && *mapped) require(same(**mapped, payload));
    }
    return **again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    using toravine::ImageLayout;

    const auto in_file = toravine::find_carried_payload(bytes, ImageLayout::File);
    if (in_file && *in_file) {
        check_found(bytes, **in_file);
        if (const auto loaded = loaded_layout(bytes)) {
            const auto in_image = toravine::find_carried_payload(*loaded, ImageLayout::Loaded);
            // Mapping may refuse what the file allowed (a section mapped over
            // another); it never finds another payload.
            if (in_image && *in_image) require(same(**in_file, **in_image));
        }
    }
    const auto in_image = toravine::find_carried_payload(bytes, ImageLayout::Loaded);
    if (in_image && *in_image) check_found(bytes, **in_image);

    // A payload made of the input's own first bytes.
    const std::size_t manifest_size = std::min<std::size_t>(size, 40);
    const std::size_t stream_size = std::min<std::size_t>(size - manifest_size, 300);
    toravine::CarriedPayload payload;
    payload.manifest = std::string_view(reinterpret_cast<const char*>(data), manifest_size);
    payload.stream = bytes.subspan(manifest_size, stream_size);
    payload.digest = toravine::Digest{data != nullptr && size > 0 ? data[0] : std::uint8_t{0}};
    round_trip(bytes, payload);

    // The same with a table of pieces every 64 bytes of the stream, each
    // inflating to as many bytes as the stream's byte there says.
    std::vector<toravine::StreamPiece> pieces;
    std::uint64_t total = 0;
    for (std::size_t at = 0; at < payload.stream.size(); at += 64) {
        pieces.push_back({at, std::min<std::size_t>(64, payload.stream.size() - at), payload.stream[at]});
        total += payload.stream[at];
    }
    if (pieces.empty()) return 0;
    const Bytes table = toravine::piece_table_bytes(pieces);
    payload.piece_table = table;
    const auto read = round_trip(bytes, payload);
    if (!read) return 0;
    require(read->format == toravine::carried_format_pieces);
    const auto table_read = toravine::read_piece_table(read->piece_table, read->stream.size(), total);
    require(table_read.has_value() && table_read->pieces() == pieces);
    return 0;
}
