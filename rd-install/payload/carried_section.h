// The section in which the distributed Toravine.exe carries its payload: the
// manifest text, the raw DEFLATE stream and the stream's SHA-256 digest. The
// packer appends it to the payload-less executable; the launcher finds it in
// its own loaded image. An executable without the section carries no payload.
//
// Nothing in an image is trusted: every header, section record and offset is
// bounds-checked against the bytes given, with 64-bit arithmetic, and each
// fault is an error naming it, never a read outside the span.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"
#include "payload/section_format.h"

namespace toravine {

// The section's layout (header fields, formats, the piece table's records)
// is described in section_format.h. Only the framing is checked here; what
// the table's records say is checked where the stream is inflated, against
// the stream and the manifest.

struct CarriedPayload {
    std::string_view manifest;
    std::span<const std::uint8_t> stream;
    Digest digest{};
    // The piece table's records; empty for a stream written in one piece.
    std::span<const std::uint8_t> piece_table{};
    // The format the section was read in (carried_format or
    // carried_format_pieces); a writer takes it from the piece table.
    std::uint32_t format = 0;
};

// How the bytes of an image are laid out: as the file on disk (sections at
// their PointerToRawData) or as the system loaded it (sections at their
// VirtualAddress, the span starting at the image base and SizeOfImage long).
enum class ImageLayout { File, Loaded };

// The payload carried by a PE32+ image. No section named carried_section_name:
// no payload (the payload-less copy). A section of that name that is not
// exactly one well-formed carried payload, that lies about its place or size,
// overlaps the headers or another section, or is cut short: an InvalidData
// error naming the fault. The views point into `image`.
// The section's place is its raw data (PointerToRawData, SizeOfRawData) in
// the File layout and its virtual range (VirtualAddress, VirtualSize) in the
// Loaded layout; it must lie inside the span (in the Loaded layout the first
// SizeOfImage bytes; a shorter span is refused) and clear of the headers
// (SizeOfHeaders or the section table's end, whichever is further) and of
// every other section's place (in the Loaded layout its VirtualAddress up to
// the larger of VirtualSize and SizeOfRawData). Two sections of the name are
// refused.
Result<std::optional<CarriedPayload>> find_carried_payload(std::span<const std::uint8_t> image, ImageLayout layout);

// The finished executable: `payloadless_exe` with one section appended that
// carries `payload`, the section table, SizeOfImage and SizeOfInitializedData
// updated and the checksum recomputed, ready to be signed. Refuses (InvalidData,
// naming why) an input that is not a PE32+ image, already carries the section,
// has a certificate table (sign after packing), holds bytes after its last
// section, or has no room for one more section header. Also refused: a file
// shorter than its sections' raw data, alignments that are not powers of two
// (SectionAlignment at least FileAlignment) or a FileAlignment above 64 KiB,
// a payload too large for a section of 32-bit sizes. The new section's VirtualAddress follows the
// highest extent (max of VirtualSize and SizeOfRawData) of any section,
// rounded up to SectionAlignment; its raw data starts at the old file end
// rounded up to FileAlignment. The same input gives the same bytes; all
// padding is zero.
Result<std::vector<std::uint8_t>> append_carried_section(std::span<const std::uint8_t> payloadless_exe,
                                                         const CarriedPayload& payload);

// The section body above for a payload (magic, sizes, digest, manifest,
// stream, and the piece table when it has one: format 2, else format 1).
std::vector<std::uint8_t> carried_section_body(const CarriedPayload& payload);

// The body's first carried_header_size bytes for a manifest, stream and piece
// table of these sizes (format 2 when piece_count is not zero).
std::array<std::uint8_t, carried_header_size> carried_body_header(std::uint64_t manifest_size,
                                                                  std::uint64_t stream_size,
                                                                  std::uint32_t piece_count, const Digest& digest);

// Where append_carried_section puts a body of a given size and what it
// writes into the headers, decided once for the executable written in memory
// and for one written piece by piece into a file. Offsets are in the file.
struct CarriedLayout {
    std::uint64_t pe = 0;              // the PE signature
    std::uint64_t section_header = 0;  // the new section header, right after the table
    std::uint16_t section_count = 0;   // NumberOfSections with the new one
    std::uint64_t body_size = 0;       // VirtualSize
    std::uint64_t virtual_address = 0;
    std::uint64_t raw_pointer = 0;  // the old file end rounded up to FileAlignment
    std::uint64_t raw_size = 0;     // the body rounded up to FileAlignment
    std::uint64_t image_size = 0;   // SizeOfImage
    std::uint64_t initialized = 0;  // SizeOfInitializedData

    std::uint64_t file_size() const { return raw_pointer + raw_size; }
    std::uint64_t checksum_at() const;
    // Every header byte the section changes lies before this offset, which
    // is inside the payload-less executable.
    std::uint64_t headers_end() const;
};

// The layout of a body of body_size bytes appended to payloadless_exe, with
// every refusal of append_carried_section.
Result<CarriedLayout> plan_carried_section(std::span<const std::uint8_t> payloadless_exe, std::uint64_t body_size);

// Writes the new section header, NumberOfSections, SizeOfInitializedData and
// SizeOfImage of `layout` into `head`, the file's first bytes (at least
// layout.headers_end() of them). The checksum is left as it is.
void write_carried_headers(std::span<std::uint8_t> head, const CarriedLayout& layout);

// The PE image checksum of a file in File layout, computed as the system's
// CheckSumMappedFile does, with the file's own CheckSum field counted as zero.
Result<std::uint32_t> pe_checksum(std::span<const std::uint8_t> file);

// The same checksum over a file given in consecutive chunks of any size, for
// a file too large to hold: the offset of its CheckSum field is given, the
// headers are not read. finish() takes the whole length (at most 2^32 - 1).
class PeChecksum {
public:
    explicit PeChecksum(std::uint64_t checksum_at) : field_(checksum_at) {}
    void update(std::span<const std::uint8_t> bytes);
    std::uint32_t finish() const;

private:
    std::uint64_t field_;
    std::uint64_t at_ = 0;   // bytes taken so far
    std::uint64_t sum_ = 0;  // of 16-bit words, folded at the end
};

}  // namespace toravine
