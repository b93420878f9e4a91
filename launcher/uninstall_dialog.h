// `--uninstall`: the user's own, non-elevated uninstall. It makes sure it
// runs as the installed Toravine.exe (relaunching that copy otherwise), asks
// the user, closes the running app, has the installed copy remove the
// machine installation elevated ("--uninstall-machine"), and then does what
// only the user's own process can: remove the user's autostart value and,
// unless the user keeps them, the user's data folders.
//
// Everything outside the flow is reached through Desktop and FsOps.
#pragma once

#include <string>
#include <string_view>

#include "base/codes.h"
#include "desktop.h"
#include "fs/fsops.h"

namespace toravine {

// How long the running app is given to quit after it was asked to.
inline constexpr Timeout app_quit_timeout{10, 0};

// The per-user data folders, by their names under the known folders.
inline constexpr std::string_view local_data_folder_name = "Toravine";          // in LocalAppData
inline constexpr std::string_view roaming_company_folder_name = "pt.toravine";  // in RoamingAppData
inline constexpr std::string_view roaming_data_folder_name = "Toravine";        // in pt.toravine

// The autostart value the app writes for the installed copy: the quoted
// path of PF\Toravine\Toravine.exe, one space, "--minimized". Trailing
// backslashes of the Program Files folder are dropped.
std::string expected_autostart_value(std::string_view program_files);

// Whether a stored autostart value is ours: the same length in bytes and the
// same text when ASCII letters are compared without case. Anything else
// (another argument, an extra space, another path) belongs to someone else.
bool autostart_value_matches(std::string_view stored, std::string_view expected);

ResultCode uninstall_dialog(const Desktop& desktop, const FsOps& fs);

}  // namespace toravine
