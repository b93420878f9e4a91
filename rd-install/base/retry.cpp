/*
 * Decides whether a refused operation may be tried again and makes the pause before it.
 */
#include "base/retry.h"

#include <algorithm>
#include <thread>

namespace toravine {

bool is_hold_error(const Error& error) {
    return error.kind == ErrorKind::Win32 && is_hold_error_code(error.code);
}

RetryWait::Clock::time_point retry_now(const RetryWait& wait) {
    return wait.now ? wait.now() : RetryWait::Clock::now();
}

bool pause_before_retry(const RetryWait& wait, RetryWait::Clock::time_point deadline, std::chrono::milliseconds& next) {
    const auto now = retry_now(wait);
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Less than a millisecond left rounds down to zero, and stopping here avoids retries without a
    // pause.
    if (left <= std::chrono::milliseconds::zero()) return false;
    const auto step = std::min(next, left);
    if (wait.pause) {
        wait.pause(step);
    } else {
        std::this_thread::sleep_for(step);
    }
    // Doubles the planned pause, not the shortened one: 20 ms becomes 40.
    next = std::min(next * 2, wait.longest_pause);
    return true;
}

}  // namespace toravine
