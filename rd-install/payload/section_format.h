// The layout of the payload section, described here and nowhere else: the
// section's name, its body's header, the formats, and the piece table's
// records with the bounds a piece must keep. The reader and writer of the
// section (carried_section.h), the piece table (stream_pieces.h), the packer
// and the tests' own readers all take these numbers from here.
//
// The section's body, all numbers little-endian:
//   offset  0   8 bytes  magic "TRVPAYLD"
//   offset  8   4 bytes  format: carried_format, or carried_format_pieces
//   offset 12   4 bytes  format 1: zero; format 2: the piece count P, at least 1
//   offset 16   8 bytes  manifest size M
//   offset 24   8 bytes  stream size S
//   offset 32  32 bytes  SHA-256 of the stream
//   offset 64   M bytes  manifest text
//   offset 64+M S bytes  raw DEFLATE stream
//   offset 64+M+S        format 2 only: the piece table, P records of
//                        piece_record_size bytes
// The body is the first min(VirtualSize, SizeOfRawData) bytes of the section
// and is exactly 64 + M + S (+ 16 P) bytes long: the writer sets VirtualSize
// to that length and pads the raw data to FileAlignment with zeros after it.
//
// A piece table record, little-endian:
//   offset 0   8 bytes  where the piece starts in the stream
//   offset 8   8 bytes  how many bytes the piece inflates to
// A piece's compressed length is not stored: it runs to the next piece's
// offset, or for the last piece to the stream's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace toravine {

// The section's name in the section table (8 bytes, no terminating NUL).
inline constexpr std::string_view carried_section_name = ".toravin";

inline constexpr std::string_view carried_magic = "TRVPAYLD";
// One raw DEFLATE stream, read in one pass.
inline constexpr std::uint32_t carried_format = 1;
// The same stream written in independent pieces, with their table.
inline constexpr std::uint32_t carried_format_pieces = 2;

inline constexpr std::size_t carried_header_size = 64;
inline constexpr std::size_t carried_format_at = 8;
inline constexpr std::size_t carried_piece_count_at = 12;
inline constexpr std::size_t carried_manifest_size_at = 16;
inline constexpr std::size_t carried_stream_size_at = 24;
inline constexpr std::size_t carried_digest_at = 32;

inline constexpr std::size_t piece_record_size = 16;
inline constexpr std::size_t piece_record_offset_at = 0;
inline constexpr std::size_t piece_record_inflated_at = 8;

// The most a piece may inflate to, and the most compressed bytes it may take
// (stored blocks of incompressible data plus the empty block that ends it),
// so that whoever inflates a piece needs buffers of known size. The launcher
// holds one inflated piece per inflating thread and one more; at this size
// two of them and a decompressor fit in the mebibyte its first thread may
// take beyond what a start takes without pieces, and each further thread in
// its own mebibyte.
inline constexpr std::uint64_t max_piece_inflated = std::uint64_t{448} << 10;
inline constexpr std::uint64_t max_piece_length = max_piece_inflated + max_piece_inflated / 1024 + 64;
// Every piece but the last ends with an empty stored block that is not
// final (its three header bits, padding to the byte, then 00 00 FF FF), so
// it is at least this long.
inline constexpr std::uint64_t min_piece_length_not_last = 5;

// A launcher says which payload formats it reads with a marker record in its
// own bytes, which the packer finds in the payload-less executable without
// running it:
//   offset  0   8 bytes  magic "TRVREADS"
//   offset  8   4 bytes  the formats it reads, bit f set for format f
//   offset 12   4 bytes  the complement of those 4 bytes
// A launcher without the record is one from before it, which reads format 1
// only.
inline constexpr std::string_view formats_marker_magic = "TRVREADS";
inline constexpr std::size_t formats_marker_size = 16;
inline constexpr std::uint32_t format_bit(std::uint32_t format) {
    return format < 32 ? std::uint32_t{1} << format : 0;
}
// What this code reads, and what a launcher without the record reads.
inline constexpr std::uint32_t formats_read_here = format_bit(carried_format) | format_bit(carried_format_pieces);
inline constexpr std::uint32_t formats_read_before_the_marker = format_bit(carried_format);

}  // namespace toravine
