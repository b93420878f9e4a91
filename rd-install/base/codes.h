// Result codes: the process exit code of every run and the {code} shown in
// messages. Numbers are fixed forever; never reuse one for a new meaning.
#pragma once

#include <cstdint>
#include <expected>

namespace toravine {

using ResultCode = std::uint32_t;

namespace code {
// Each comment is the code's meaning as the README's table of result codes
// gives it; a test keeps the two the same.
inline constexpr ResultCode success = 0;                     // success
inline constexpr ResultCode success_restart_pending = 1;     // success; some files are deleted at the next restart
inline constexpr ResultCode not_elevated = 10;               // the machine-wide run is not elevated
inline constexpr ResultCode usage = 11;                      // wrong arguments, or --service
inline constexpr ResultCode no_payload = 12;                 // this executable carries no payload
inline constexpr ResultCode payload_damaged = 13;            // the carried payload is damaged (digest or content)
inline constexpr ResultCode not_local_fixed_drive = 14;      // the executable is not on a local fixed drive
inline constexpr ResultCode folder_untrusted = 15;           // a folder cannot be examined, is not plain or not trusted
inline constexpr ResultCode app_running = 16;                // the app is (or may be) running, or did not close
inline constexpr ResultCode newer_installed = 17;            // a newer version is already installed
inline constexpr ResultCode folder_operation_failed = 18;    // a folder could not be cleared, created, filled or moved
inline constexpr ResultCode firewall_failed = 19;            // the firewall rules could not be listed, removed or added
inline constexpr ResultCode shortcut_failed = 20;            // the Start-menu shortcut could not be created or deleted
inline constexpr ResultCode uninstall_entry_failed = 21;     // the uninstall entry or the restart list is unusable
inline constexpr ResultCode not_installed_copy = 22;         // not the installed copy, or run from the wrong place
inline constexpr ResultCode payload_truncated = 23;          // the carried payload ended early
inline constexpr ResultCode user_declined = 24;              // the user said no, or refused the elevation prompt
inline constexpr ResultCode pending_rename_conflict = 25;    // a restart-time rename touches the installation
inline constexpr ResultCode untrusted_not_moved_aside = 26;  // an untrusted installation folder could not move aside
inline constexpr ResultCode path_check_failed = 27;          // others may change the executable or a folder above it
inline constexpr ResultCode path_refused = 28;               // the platform refused the executable's path
inline constexpr ResultCode elevated = 29;                   // the app start runs elevated (or cannot tell)
inline constexpr ResultCode another_machine_run = 30;        // another install or uninstall is running
inline constexpr ResultCode internal = 99;                   // any other failure
}  // namespace code

// Inside a flow: done, or the code the flow ends with.
using FlowStatus = std::expected<void, ResultCode>;

// A code read back from an elevated child is believed only if it is one the
// system can produce; anything else becomes 99.
constexpr ResultCode accept_child_code(std::uint32_t value) {
    if (value == 0 || value == 1 || (value >= 10 && value <= 30) || value == 99) return value;
    return code::internal;
}

}  // namespace toravine
