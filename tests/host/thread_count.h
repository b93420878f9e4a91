// The number of threads this process has right now, as the system counts
// them: a check that a threaded step left none of its threads behind.
#pragma once

#include <cstddef>
#include <filesystem>

namespace toravine::testing_support {

inline std::size_t live_thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

}  // namespace toravine::testing_support
