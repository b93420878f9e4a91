/*
 * Pure decisions about paths, session markers and error codes; opening a marker is left to the
 * callback passed in.
 */
#include "machine/machine_rules.h"

#include "base/utf.h"

namespace toravine {

namespace {

constexpr std::uint32_t error_file_not_found = 2;

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// Both "C:\Apps" and "\\?\C:\Apps" give "C:\"; a UNC path or a bare "C:" gives nothing.
std::optional<std::string> drive_root_to_classify(std::string_view path) {
    constexpr std::string_view long_prefix = "\\\\?\\";
    if (path.starts_with(long_prefix)) path.remove_prefix(long_prefix.size());
    if (path.size() < 3 || !is_ascii_letter(path[0]) || path[1] != ':' || path[2] != '\\') return std::nullopt;
    return std::string(path.substr(0, 3));
}

std::string running_marker_name(std::uint32_t session_id) {
    return "Global\\Toravine.Running." + std::to_string(session_id);
}

RunState run_state_for(const MarkerOpenResult& opened) {
    if (opened) return RunState::Running;
    // Only error 2 proves the marker absent; any other failure becomes Unknown, which counts as
    // running.
    return opened.error() == error_file_not_found ? RunState::NotRunning : RunState::Unknown;
}

// Result i belongs to session_ids[i]; no sessions give an empty list.
std::vector<RunState> run_states_for_sessions(std::span<const std::uint32_t> session_ids, const MarkerOpener& open) {
    std::vector<RunState> states;
    states.reserve(session_ids.size());
    for (const std::uint32_t id : session_ids) states.push_back(run_state_for(open(running_marker_name(id))));
    return states;
}

// Access denied counts as busy too, not just a sharing violation.
bool machine_lock_busy(std::uint32_t open_error) {
    constexpr std::uint32_t access_denied = 5;
    constexpr std::uint32_t sharing_violation = 32;
    return open_error == sharing_violation || open_error == access_denied;
}

}  // namespace toravine
