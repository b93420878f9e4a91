// Result codes: the process exit code of every run and the {code} shown in
// messages. Numbers are fixed forever; never reuse one for a new meaning.
#pragma once

#include <cstdint>
#include <expected>

namespace toravine {

using ResultCode = std::uint32_t;

namespace code {
inline constexpr ResultCode success = 0;
inline constexpr ResultCode success_restart_pending = 1;     // some files go at the next restart
inline constexpr ResultCode not_elevated = 10;               // machine-wide flow runs without elevation
inline constexpr ResultCode usage = 11;                      // bad arguments, or --service
inline constexpr ResultCode no_payload = 12;                 // this executable carries no payload
inline constexpr ResultCode payload_damaged = 13;            // digest or content of the payload wrong
inline constexpr ResultCode not_local_fixed_drive = 14;      // executable's folder not on a local fixed drive
inline constexpr ResultCode folder_untrusted = 15;           // folder cannot be examined, not plain, not trusted
inline constexpr ResultCode app_running = 16;                // app is (or may be) running, or did not close
inline constexpr ResultCode newer_installed = 17;            // a newer version is already installed
inline constexpr ResultCode folder_operation_failed = 18;    // folder not cleared, created, filled or moved
inline constexpr ResultCode firewall_failed = 19;            // firewall rules not listed, removed or added
inline constexpr ResultCode shortcut_failed = 20;            // Start-menu shortcut not created or deleted
inline constexpr ResultCode uninstall_entry_failed = 21;     // uninstall entry or pending renames unreadable
inline constexpr ResultCode not_installed_copy = 22;         // not the installed copy / no trusted installation
inline constexpr ResultCode payload_truncated = 23;          // the payload ended early
inline constexpr ResultCode user_declined = 24;              // a question answered No, or UAC refused
inline constexpr ResultCode pending_rename_conflict = 25;    // a restart-time rename touches the installation
inline constexpr ResultCode untrusted_not_moved_aside = 26;  // untrusted installation folder stuck in place
inline constexpr ResultCode path_check_failed = 27;          // own path odd, unreadable, a link or changeable
inline constexpr ResultCode path_refused = 28;               // the platform refused the executable's path
inline constexpr ResultCode elevated = 29;                   // default mode runs elevated (or unknown)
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
