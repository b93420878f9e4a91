// Waiting out a short hold. Scanners, indexers and backup agents open new
// and changed files for a moment, and while they hold one the system refuses
// to move, rename, delete or open it with an answer that says so ("access
// denied", a sharing or a lock violation). An operation refused that way is
// tried again after a pause that grows each time, for a few seconds in all;
// every other answer, and a hold that lasts longer, is the operation's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/error.h"

namespace toravine {

// How long one operation may wait for a hold to end, and how: the clock and
// the pause are replaceable so that a test can wait seconds in no time.
struct RetryWait {
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds limit = std::chrono::seconds(5);
    std::chrono::milliseconds first_pause = std::chrono::milliseconds(20);
    std::chrono::milliseconds longest_pause = std::chrono::milliseconds(640);
    std::function<Clock::time_point()> now;                // empty: the steady clock
    std::function<void(std::chrono::milliseconds)> pause;  // empty: sleep on this thread
};

// The system's answers that mean another process holds the object right
// now: access denied (5), sharing violation (32), lock violation (33).
constexpr bool is_hold_error_code(std::uint32_t win32_code) {
    return win32_code == 5 || win32_code == 32 || win32_code == 33;
}
bool is_hold_error(const Error& error);

// Runs `attempt` until `held` says its answer is not a hold, or until the
// next pause would end after `wait.limit` has passed since the first
// refusal. An operation that is not refused reads no clock: the common case
// costs nothing beyond the attempt.
// Pauses start at first_pause and double up to longest_pause; the last one
// is cut to what is left of the limit. Returns the last answer.
template <class Answer>
Answer retry_while_held(const std::function<Answer()>& attempt, const std::function<bool(const Answer&)>& held,
                        const RetryWait& wait);

// One step of the wait, shared by every instance of the template above:
// false when the limit is spent (no pause was made); otherwise pauses and
// grows `next`.
bool pause_before_retry(const RetryWait& wait, RetryWait::Clock::time_point deadline, std::chrono::milliseconds& next);
RetryWait::Clock::time_point retry_now(const RetryWait& wait);

template <class Answer>
Answer retry_while_held(const std::function<Answer()>& attempt, const std::function<bool(const Answer&)>& held,
                        const RetryWait& wait) {
    Answer answer = attempt();
    if (!held(answer)) return answer;
    const auto deadline = retry_now(wait) + wait.limit;
    std::chrono::milliseconds next = wait.first_pause;
    while (pause_before_retry(wait, deadline, next)) {
        answer = attempt();
        if (!held(answer)) break;
    }
    return answer;
}

// The common case: a Status or Result whose error is a hold.
template <class Answer>
Answer retry_on_hold(const std::function<Answer()>& attempt, const RetryWait& wait) {
    return retry_while_held<Answer>(
        attempt, [](const Answer& answer) { return !answer && is_hold_error(answer.error()); }, wait);
}

}  // namespace toravine
