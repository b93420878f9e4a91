/*
 * Polls a lock attempt until it succeeds, fails or runs out of time.
 */
#include "base/lock.h"

#include <thread>

namespace toravine {

Result<std::unique_ptr<FileLock>> wait_for_lock(const LockAttempt& attempt, const LockWait& wait) {
    const auto deadline = wait.now() + wait.limit;
    for (;;) {
        auto lock = attempt();
        if (!lock || *lock) return lock;
        // Checked after the attempt, so even a zero limit gets one try.
        if (wait.now() >= deadline) return lock;
        if (wait.pause) {
            wait.pause(wait.step);
        } else {
            std::this_thread::sleep_for(wait.step);
        }
    }
}

}  // namespace toravine
