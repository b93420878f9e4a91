// Exclusive locks and the wait for one: a holder is an object that lets go
// when it is destroyed, and a flow that needs a lock tries again in small
// steps until it has it or a time limit has passed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"

namespace toravine {

// An exclusive lock held for as long as this object lives. The system also
// lets go of it when the process ends, so a crashed holder never keeps it.
class FileLock {
public:
    virtual ~FileLock() = default;
};

// How long to wait for a lock, and how: the clock and the pause are
// replaceable so that a test can wait a minute in no time.
struct LockWait {
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds limit = std::chrono::seconds(60);
    std::chrono::milliseconds step = std::chrono::milliseconds(50);
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<void(std::chrono::milliseconds)> pause;  // empty: sleep on this thread
};

// One try: the lock, null when someone else holds it right now, or an error
// when it cannot be taken at all.
using LockAttempt = std::function<Result<std::unique_ptr<FileLock>>()>;

// Tries until the lock is had, an attempt fails, or the limit has passed
// since the first try. Null when someone else held it all that time.
Result<std::unique_ptr<FileLock>> wait_for_lock(const LockAttempt& attempt, const LockWait& wait);

}  // namespace toravine
