// Removal of the machine installation: its registration, its folder, and
// what is in use scheduled for deletion at the next restart.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/codes.h"
#include "fs/fsops.h"
#include "base/lock.h"
#include "machine/machine.h"

namespace toravine {

inline constexpr std::string_view installation_descriptor = machine_folder_sddl;

// Whether exe is that very file `name` in that very folder, with no link on
// either path (the platform's identity check).
using ExeInFolder = std::function<bool(std::string_view exe, std::string_view folder, std::string_view name)>;

// The installed executable as the removal names it (Toravine.exe in the
// installation folder). An uninstall runs from this very file, which stays
// in use until the run ends.
std::string installed_exe_path(std::string_view program_files);

// 0, 1 (some paths go at the next restart), or the first failed registration
// step: 19 (firewall), 20 (shortcut), 21 (uninstall entry). The folder is
// removed whatever the registration steps gave.
ResultCode remove_installation(const Machine& machine, const FsOps& fs, std::string_view program_files);

// The elevated --uninstall-machine run: 10, 99, 30 (another machine-wide run
// kept the lock for the whole wait), 22, 16, or what remove_installation
// gives.
ResultCode uninstall_machine(const Machine& machine, const FsOps& fs, const ExeInFolder& exe_in_folder,
                             const LockWait& wait = {});

}  // namespace toravine
