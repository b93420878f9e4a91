// The three constants a build carries: manifest text, compressed stream and
// its expected digest. The payload-less build carries none of them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "sha256.h"

namespace toravine {

struct EmbeddedConstants {
    std::string_view manifest;
    std::span<const std::uint8_t> stream;
    Digest digest{};
    bool carries_payload = false;
};

const EmbeddedConstants& embedded_constants();

}  // namespace toravine
