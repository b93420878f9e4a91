// Waiting for the running app to end after it was asked to quit: poll its
// running test every 200 ms until it answers "not running" or the timeout
// has passed. The clock, the sleep and the test are handed in, so the loop
// runs the same on every platform and can be driven without waiting.
#pragma once

#include <chrono>
#include <cstdint>

#include "desktop.h"

namespace toravine {

inline constexpr std::chrono::milliseconds app_exit_poll_interval{200};

class AppExitWatch {
public:
    virtual ~AppExitWatch() = default;

    // A monotonic clock; only differences between readings matter.
    virtual std::chrono::nanoseconds now() const = 0;
    virtual void sleep(std::chrono::milliseconds interval) const = 0;
    virtual bool app_running() const = 0;
};

// True as soon as the app is no longer running; false at the first look at
// the clock that finds the timeout reached while the app still runs.
bool wait_for_app_exit(Timeout timeout, const AppExitWatch& watch);

// The timeout as one duration; one too long to hold saturates, which no
// wait ever reaches.
std::chrono::nanoseconds timeout_duration(Timeout timeout);

// A reading of a counter that runs at `frequency` ticks per second, in
// nanoseconds, without overflowing for any reading a machine reaches.
std::chrono::nanoseconds counter_to_nanoseconds(std::uint64_t ticks, std::uint64_t frequency);

}  // namespace toravine
