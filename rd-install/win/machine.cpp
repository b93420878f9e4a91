// The small machine operations: elevation, known folders, the running
// executable, the fixed-drive test, file removal now and at restart, the
// event log, and the security readers shared with the trust checks.
#include "machine.h"
#include "acl_readers.h"
#include "final_path.h"
#include "firewall.h"

#include "windows_api.h"
// These need <windows.h> first.
#include <shlobj.h>

#include "fs/acl.h"
#include "fs/fsops.h"
#include "delete_file.h"
#include "fixed_drive.h"
#include "handles.h"
#include "process_info.h"
#include "system_path.h"
#include "wide.h"

namespace toravine::win {

bool WinMachine::is_elevated() const {
    UniqueHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
    TOKEN_ELEVATION elevation{};
    DWORD length = 0;
    if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &length)) return false;
    return elevation.TokenIsElevated != 0;
}

Result<std::string> WinMachine::program_files_dir() const {
    return known_folder_path(FOLDERID_ProgramFilesX64);
}

Result<std::string> WinMachine::common_programs_dir() const {
    return known_folder_path(FOLDERID_CommonPrograms);
}

Result<std::string> WinMachine::current_exe() const {
    return module_path();
}

bool WinMachine::is_on_fixed_drive(std::string_view path) const {
    return on_local_fixed_drive(path);
}

Result<std::string> WinMachine::final_path(std::string_view path) const {
    return final_path_of(path);
}

Result<SecurityText> WinMachine::read_security(std::string_view path) const {
    return toravine::read_security(path);
}

Result<std::string> WinMachine::user_sid() const {
    return toravine::user_sid();
}

// Any path the process was started from will do on Windows.
bool WinMachine::exe_path_acceptable(std::string_view) const {
    return true;
}

Result<std::vector<FirewallRule>> WinMachine::list_firewall_rules() const {
    return win::list_firewall_rules();
}

Status WinMachine::add_firewall_rule(const FirewallRule& rule) const {
    return win::add_firewall_rule(rule);
}

Status WinMachine::remove_firewall_rule(std::string_view name) const {
    return win::remove_firewall_rule(name);
}

Status WinMachine::remove_file_if_present(std::string_view path) const {
    auto deleted = delete_file(path);
    if (!deleted && deleted.error().kind == ErrorKind::Win32 && is_missing_object_error(deleted.error().code)) {
        return {};
    }
    return deleted;
}

Status WinMachine::delete_at_reboot(std::string_view path) const {
    // The extended form: a leftover of any depth is taken, and the system
    // records it as the native "\??\C:\..." that the restart acts on.
    const auto wide = system_path(path);
    if (!wide) return fail(Error::invalid_data("path is not valid UTF-8"));
    if (!::MoveFileExW(wide->c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        return fail(Error::other("MoveFileExW(delay until reboot) failed", ::GetLastError()));
    }
    return {};
}

void WinMachine::report_event(std::string_view message) const {
    report_warning_event(message);
}

}  // namespace toravine::win
