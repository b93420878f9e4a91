// Any byte string as an image carrying the payload section, in both layouts.
// Besides never reading out of bounds: what is found lies inside the bytes
// and matches its header; a payload found in a file is found the same in the
// image the loader would map from it; and whenever the bytes can take a
// section, appending one and reading it back gives the payload appended, in
// both layouts, with the checksum the file states.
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
}

bool same(const toravine::CarriedPayload& a, const toravine::CarriedPayload& b) {
    return a.manifest == b.manifest && std::ranges::equal(a.stream, b.stream) && a.digest == b.digest;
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
    const auto appended = toravine::append_carried_section(bytes, payload);
    if (!appended) return 0;
    const auto again = toravine::find_carried_payload(*appended, ImageLayout::File);
    require(again && *again && same(**again, payload));
    const auto headers = toravine::pe::read_headers(*appended);
    require(headers.has_value());
    const std::uint64_t checksum_at = headers->pe + toravine::pe::checksum_field;
    const std::uint32_t stored = static_cast<std::uint32_t>((*appended)[checksum_at]) |
                                 (static_cast<std::uint32_t>((*appended)[checksum_at + 1]) << 8) |
                                 (static_cast<std::uint32_t>((*appended)[checksum_at + 2]) << 16) |
                                 (static_cast<std::uint32_t>((*appended)[checksum_at + 3]) << 24);
    require(toravine::pe_checksum(*appended) == stored);
    if (const auto loaded = loaded_layout(*appended)) {
        const auto mapped = toravine::find_carried_payload(*loaded, ImageLayout::Loaded);
        if (mapped && *mapped) require(same(**mapped, payload));
    }
    return 0;
}
