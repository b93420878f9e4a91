// Child processes of the benchmark: unzip, and the benchmark itself in its
// child mode for a clean peak-memory reading.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace toravine::bench {

struct ChildRun {
    int exit_code = -1;  // -1 when the child did not exit normally
    std::string output;  // its standard output, when captured
};

// Starts argv[0] (looked up in PATH) with our environment plus extra_env
// ("NAME=value") and waits for it; none if it could not be started. With
// capture_output its standard output is collected instead of shown.
std::optional<ChildRun> run_child(const std::vector<std::string>& argv, bool capture_output = false,
                                  const std::vector<std::string>& extra_env = {});

// The peak resident size of this process so far (VmHWM). It belongs to the
// current address space only: unlike ru_maxrss it does not carry over the
// parent's size, which posix_spawn's shared-memory start hands to the child.
long peak_resident_kib();

std::string own_executable();

}  // namespace toravine::bench
