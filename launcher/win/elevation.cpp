/*
 * Forwards each Elevation request to the shared function that does the work, adding only the
 * argument for the machine-wide install.
 */
#include "win/elevation.h"
#include "win/acl_readers.h"

#include "fs/acl.h"
#include "win/final_path.h"
#include "win/fixed_drive.h"
#include "win/process_info.h"
#include "win/run_elevated.h"

namespace toravine::win {

Result<std::string> WinElevation::current_exe() const {
    return module_path();
}

Result<std::string> WinElevation::user_sid() const {
    // Without the qualifier this would call itself.
    return toravine::user_sid();
}

Result<SecurityText> WinElevation::read_security(std::string_view path) const {
    return toravine::read_security(path);
}

ElevatedRun WinElevation::run_machine_install(std::string_view exe) const {
    // Blocks until the elevated child has ended, since run_elevated waits without a limit.
    return run_elevated(exe, "--install-machine");
}

void WinElevation::report_event(std::string_view message) const {
    report_warning_event(message);
}

bool WinElevation::is_on_fixed_drive(std::string_view path) const {
    return on_local_fixed_drive(path);
}

Result<std::string> WinElevation::final_path(std::string_view path) const {
    return final_path_of(path);
}

}  // namespace toravine::win
