// The constants a build carries: manifest text, compressed stream, its
// expected digest, and the stream's piece table when it has one. The
// distributed Toravine.exe carries them in a section of its own image, written
// there by the packer; the payload-less copy has no such section and carries
// none of them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "payload/carried_section.h"
#include "base/sha256.h"

namespace toravine {

struct EmbeddedConstants {
    std::string_view manifest;
    std::span<const std::uint8_t> stream;
    Digest digest{};
    bool carries_payload = false;
    // The stream's piece table (see stream_pieces.h); empty for a stream
    // written in one piece.
    std::span<const std::uint8_t> piece_table{};
};

// What an image carries. No carried section, or one that is faulty in any
// way: nothing (carries_payload false, empty manifest), exactly as the
// payload-less copy. The views point into `image`.
EmbeddedConstants carried_constants(std::span<const std::uint8_t> image, ImageLayout layout);

// What this process's own image carries, read once from the image as the
// system loaded it.
const EmbeddedConstants& embedded_constants();

}  // namespace toravine
