// The decisions behind the Windows machine operations, kept apart from the
// system calls so that they can be tested where Windows is not: the system
// supplies raw facts (a path's text, an open result, a file size, registry
// units), these functions decide.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine/machine.h"

namespace toravine {

// The drive root ("C:\") whose type decides whether `path` lies on a fixed
// drive, once a leading "\\?\" is dropped; none for every path that cannot
// be on one: UNC and device paths, relative paths, a bare "C:", and a drive
// letter and colon followed by anything but a backslash.
std::optional<std::string> drive_root_to_classify(std::string_view path);

// An installed executable larger than this is not read.
inline constexpr std::uint64_t installed_exe_size_limit = 0x20000000;  // 512 MiB
inline constexpr std::string_view installed_exe_too_large = "installed exe too large";
constexpr bool installed_exe_size_acceptable(std::uint64_t size) {
    return size <= installed_exe_size_limit;
}

// "Global\Toravine.Running." followed by the session id in decimal: the
// mutex a running copy holds in its session.
std::string running_marker_name(std::uint32_t session_id);

// What opening a session's marker said: nothing (the marker was opened and
// closed again), or the system error of the failed open.
using MarkerOpenResult = std::expected<void, std::uint32_t>;
using MarkerOpener = std::function<MarkerOpenResult(std::string_view marker_name)>;

// Opened: Running. Not found (2): NotRunning. Any other failure, a denial
// included: Unknown.
RunState run_state_for(const MarkerOpenResult& opened);

// One state per session id, in the order given.
std::vector<RunState> run_states_for_sessions(std::span<const std::uint32_t> session_ids, const MarkerOpener& open);

// What an open of the machine-wide lock file that failed with this system
// error means: someone else holds the lock (a sharing violation, or "access
// denied" for a name an older release left pending deletion while its
// holder goes away), or it cannot be taken at all.
bool machine_lock_busy(std::uint32_t open_error);

}  // namespace toravine
