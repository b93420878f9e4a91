#include "app_wait.h"

namespace toravine {

namespace {

constexpr std::uint64_t nanoseconds_per_second = 1'000'000'000;
constexpr auto longest = std::chrono::nanoseconds::max();

}  // namespace

std::chrono::nanoseconds timeout_duration(Timeout timeout) {
    const auto limit = static_cast<std::uint64_t>(longest.count());
    if (timeout.seconds > limit / nanoseconds_per_second) return longest;
    const std::uint64_t whole = timeout.seconds * nanoseconds_per_second;
    if (timeout.nanoseconds > limit - whole) return longest;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(whole + timeout.nanoseconds));
}

std::chrono::nanoseconds counter_to_nanoseconds(std::uint64_t ticks, std::uint64_t frequency) {
    if (frequency == 0) return std::chrono::nanoseconds::zero();
    // Whole seconds and the remainder apart: ticks * 10^9 alone overflows
    // after a few weeks of a 10 MHz counter.
    const std::uint64_t seconds = ticks / frequency;
    const std::uint64_t rest = ticks % frequency;
    const auto limit = static_cast<std::uint64_t>(longest.count());
    if (seconds > limit / nanoseconds_per_second) return longest;
    // rest < frequency, so the fraction is below one second; the product
    // is taken in 128 bits for counters faster than 18 GHz.
    __extension__ typedef unsigned __int128 Wide;
    const auto fraction = static_cast<std::uint64_t>(static_cast<Wide>(rest) * nanoseconds_per_second / frequency);
    const std::uint64_t whole = seconds * nanoseconds_per_second;
    if (fraction > limit - whole) return longest;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(whole + fraction));
}

bool wait_for_app_exit(Timeout timeout, const AppExitWatch& watch) {
    const auto limit = timeout_duration(timeout);
    const auto start = watch.now();
    if (!watch.app_running()) return true;
    for (;;) {
        if (watch.now() - start >= limit) return false;
        watch.sleep(app_exit_poll_interval);
        if (!watch.app_running()) return true;
    }
}

}  // namespace toravine
