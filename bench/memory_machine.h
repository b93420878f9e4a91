// A Machine for measuring the machine-wide flows on the host: every check
// answers "go ahead" (elevated, fixed drive, trusted descriptors, nothing
// running, nothing pending), and the registration lands in memory. The
// folders are real: Program Files and the Start-menu folder lie under a
// host work folder, so the flows run over PosixFsOps on real files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace toravine::bench {

class MemoryMachine final : public Machine {
public:
    MemoryMachine(std::string program_files, std::string programs, Version installed_version);

    bool is_elevated() const override { return true; }
    Result<std::string> program_files_dir() const override { return program_files_; }
    Result<std::string> common_programs_dir() const override { return programs_; }
    // A Windows-form path outside Program Files: the flow only reads its
    // text and asks this Machine about it.
    Result<std::string> current_exe() const override { return std::string("C:\\Downloads\\Toravine.exe"); }
    Result<std::vector<RunState>> session_run_states() const override {
        return std::vector<RunState>{RunState::NotRunning};
    }
    bool is_on_fixed_drive(std::string_view) const override { return true; }
    Result<std::string> final_path(std::string_view path) const override { return std::string(path); }
    Result<SecurityText> read_security(std::string_view path) const override;
    Result<std::string> user_sid() const override { return std::string("S-1-5-21-1-2-3-1001"); }
    bool exe_path_acceptable(std::string_view) const override { return true; }
    Result<std::optional<Version>> exe_version(std::string_view) const override {
        return std::optional(installed_version_);
    }
    Result<std::vector<std::string>> pending_file_renames() const override { return std::vector<std::string>{}; }
    Result<std::optional<UninstallEntry>> read_uninstall_entry() const override { return entry_; }
    Status write_uninstall_entry(const UninstallEntry& entry) const override;
    Status delete_uninstall_entry() const override;
    Result<std::vector<FirewallRule>> list_firewall_rules() const override { return rules_; }
    Status add_firewall_rule(const FirewallRule& rule) const override;
    Status remove_firewall_rule(std::string_view name) const override;
    Status create_shortcut(std::string_view shortcut_path, std::string_view target,
                           std::string_view working_folder) const override;
    Status remove_file_if_present(std::string_view path) const override;
    Status delete_at_reboot(std::string_view path) const override;
    void report_event(std::string_view) const override {}
    Status record_moved_aside(std::string_view) const override { return {}; }
    // Nothing else runs beside a benchmark: the lock is always free.
    Result<std::unique_ptr<FileLock>> try_machine_lock(std::string_view) const override {
        return std::make_unique<FileLock>();
    }

    // What the registration left, for checking that a measured run did its work.
    const std::optional<UninstallEntry>& entry() const { return entry_; }
    std::size_t rule_count() const { return rules_.size(); }
    bool has_shortcut() const { return shortcut_.has_value(); }
    std::size_t restart_count() const { return restart_list_.size(); }

private:
    std::string program_files_;
    std::string programs_;
    Version installed_version_;
    mutable std::optional<UninstallEntry> entry_;
    mutable std::vector<FirewallRule> rules_;
    mutable std::optional<std::string> shortcut_;
    mutable std::vector<std::string> restart_list_;
};

}  // namespace toravine::bench
