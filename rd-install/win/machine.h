// The Windows machine services. Stateless: every operation opens and
// releases what it needs before it returns.
#pragma once

#include "machine/machine.h"

namespace toravine::win {

// Carries the Machine interface over to Windows; the object has no fields, so calls share nothing
// through it. Failures come back as Result or Status values. What try_machine_lock hands out is
// the one thing that outlives its call: the file handle stays open for as long as the caller keeps
// the FileLock.
class WinMachine final : public Machine {
public:
    bool is_elevated() const override;
    Result<std::string> program_files_dir() const override;
    Result<std::string> common_programs_dir() const override;
    Result<std::string> current_exe() const override;
    Result<std::vector<RunState>> session_run_states() const override;
    bool is_on_fixed_drive(std::string_view path) const override;
    Result<std::string> final_path(std::string_view path) const override;
    Result<SecurityText> read_security(std::string_view path) const override;
    Result<std::string> user_sid() const override;
    bool exe_path_acceptable(std::string_view path) const override;
    Result<std::optional<Version>> exe_version(std::string_view path) const override;
    // Joins the paths of two registry values into one list; if reading either one fails, the paths
    // already gathered are dropped and only the error returns.
    Result<std::vector<std::string>> pending_file_renames() const override;
    Result<std::optional<UninstallEntry>> read_uninstall_entry() const override;
    Status write_uninstall_entry(const UninstallEntry& entry) const override;
    Status delete_uninstall_entry() const override;
    Result<std::vector<FirewallRule>> list_firewall_rules() const override;
    Status add_firewall_rule(const FirewallRule& rule) const override;
    Status remove_firewall_rule(std::string_view name) const override;
    Status create_shortcut(std::string_view shortcut_path, std::string_view target,
                           std::string_view working_folder) const override;
    Status remove_file_if_present(std::string_view path) const override;
    Status delete_at_reboot(std::string_view path) const override;
    void report_event(std::string_view message) const override;
    Status record_moved_aside(std::string_view path) const override;
    // A successful result can hold a null pointer, which means another handle has the file.
    // Callers must test the pointer as well as the result.
    Result<std::unique_ptr<FileLock>> try_machine_lock(std::string_view lock_path) const override;
};

}  // namespace toravine::win
