// A clock for lock waits that moves only when the flow pauses, and the
// pauses it asked for: a minute of waiting passes at once.
#pragma once

#include <chrono>
#include <vector>

#include "base/lock.h"

namespace toravine::fixtures {

struct FakeLockClock {
    LockWait::Clock::time_point now{};
    std::vector<std::chrono::milliseconds> pauses;

    LockWait wait(std::chrono::milliseconds limit = std::chrono::seconds(60),
                  std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
        LockWait w;
        w.limit = limit;
        w.step = step;
        w.now = [this] { return now; };
        w.pause = [this](std::chrono::milliseconds d) {
            pauses.push_back(d);
            now += d;
        };
        return w;
    }
};

}  // namespace toravine::fixtures
