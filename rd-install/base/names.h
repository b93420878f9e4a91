// Random suffixes for aside and temporary folder names.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace toravine {

using RandomBytes = std::array<std::uint8_t, 8>;

// The three sources in the order they are tried. A source returns false when
// it failed; the clock returns a FILETIME count (100 ns since 1601-01-01).
struct RandomSources {
    std::function<bool(RandomBytes&)> system_preferred_rng;
    std::function<bool(RandomBytes&)> rtl_gen_random;
    std::function<std::int64_t()> precise_file_time;
};

// 16 lower-case hex digits from 8 bytes; never fails.
std::string random_suffix(const RandomSources& sources);
// The same from the platform's sources.
std::string random_suffix();
// The platform's sources, each usable on its own so that a failing one
// cannot hide behind the next: BCryptGenRandom, SystemFunction036 and the
// precise clock on Windows (win/random.cpp); getrandom and the clock on the
// host (posix/random.cpp).
RandomSources platform_random_sources();

RandomBytes clock_bytes(std::int64_t file_time);

}  // namespace toravine
