// Host sources for random_suffix: the kernel's generator, then the clock.
#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "base/names.h"

namespace toravine {

namespace {

bool kernel_random(RandomBytes& bytes) {
    while (true) {
        const ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
        if (got == static_cast<ssize_t>(bytes.size())) return true;
        if (got < 0 && errno == EINTR) continue;
        return false;
    }
}

// The current time as a FILETIME count (100 ns since 1601-01-01), so the
// portable clock rule applies unchanged.
std::int64_t file_time_now() {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
    return static_cast<std::int64_t>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100 + 116444736000000000;
}

}  // namespace

RandomSources platform_random_sources() {
    return RandomSources{kernel_random, nullptr, file_time_now};
}

}  // namespace toravine
