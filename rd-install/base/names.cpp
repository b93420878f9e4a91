#include "base/names.h"

#include "base/ascii.h"

namespace toravine {

namespace {

// FILETIME count at 1970-01-01 00:00:00 UTC.
constexpr std::int64_t unix_epoch_file_time = 116444736000000000;

}  // namespace

std::string random_suffix(const RandomSources& sources) {
    RandomBytes bytes{};
    if (sources.system_preferred_rng && sources.system_preferred_rng(bytes)) return hex_lower(bytes);
    bytes = {};
    if (sources.rtl_gen_random && sources.rtl_gen_random(bytes)) return hex_lower(bytes);
    // Both generators failed: the clock still keeps concurrent runs apart.
    return hex_lower(clock_bytes(sources.precise_file_time ? sources.precise_file_time() : 0));
}

std::string random_suffix() {
    return random_suffix(platform_random_sources());
}

RandomBytes clock_bytes(std::int64_t file_time) {
    std::uint64_t nanoseconds = 0;
    if (file_time >= unix_epoch_file_time) {
        // Unsigned arithmetic: the product wraps modulo 2^64 by definition.
        nanoseconds = (static_cast<std::uint64_t>(file_time) - static_cast<std::uint64_t>(unix_epoch_file_time)) * 100u;
    }
    RandomBytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(nanoseconds >> (8 * i));
    }
    return bytes;
}

}  // namespace toravine
