// A strict Machine for flow tests: scripted answers for the questions about
// the process and the system, and recorded state for everything the flows
// change (the uninstall key with its values and "ToravineMovedAside", the
// firewall rules, the shortcuts, the events and the deletions scheduled for
// the next restart). A question without a prepared answer fails the test;
// every call is logged in order, e.g. "exe_version(C:\Program Files\x.exe)".
//
// A planted fault (by call number or by operation, see CallLog; the next
// fault row of a flow test is "fail call k of the log") makes the call
// answer as the system's failure would: false for is_elevated,
// is_on_fixed_drive and exe_path_acceptable, the planted error for every
// operation that returns one, and nothing recorded for report_event. A failed
// change leaves the recorded state as it was.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call_log.h"
#include "machine/machine.h"

namespace toravine::fakes {

struct Shortcut {
    std::string target;
    std::string working_folder;

    bool operator==(const Shortcut&) const = default;
};

class FakeMachine : public Machine {
public:
    FakeMachine() = default;

    // --- Machine ------------------------------------------------------------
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
    // Logged as "try_machine_lock(<path>)"; letting go is not a call.
    Result<std::unique_ptr<FileLock>> try_machine_lock(std::string_view lock_path) const override;

    // --- Answers (paths compared without ASCII case) -------------------------
    void set_elevated(bool answer) { elevated_ = answer; }
    void set_program_files_dir(Result<std::string> answer) { program_files_ = std::move(answer); }
    void set_common_programs_dir(Result<std::string> answer) { common_programs_ = std::move(answer); }
    void set_current_exe(Result<std::string> answer) { current_exe_ = std::move(answer); }
    // Where a path really is (compared without ASCII case); a path without
    // an answer really is where it says.
    void set_final_path(std::string_view path, Result<std::string> answer);
    void set_session_run_states(Result<std::vector<RunState>> answer) { run_states_ = std::move(answer); }
    void set_on_fixed_drive(std::string_view path, bool answer);
    void set_security(std::string_view path, Result<SecurityText> answer);
    void set_user_sid(Result<std::string> answer) { user_sid_ = std::move(answer); }
    void set_exe_path_acceptable(bool answer) { exe_path_acceptable_ = answer; }
    void set_exe_version(std::string_view path, Result<std::optional<Version>> answer);
    void set_pending_file_renames(Result<std::vector<std::string>> answer) { pending_renames_ = std::move(answer); }

    // Another run holds the machine-wide lock for the next `attempts` tries.
    void hold_machine_lock_elsewhere(int attempts) { lock_taken_elsewhere_ = attempts; }

    // --- Recorded state --------------------------------------------------------
    bool machine_lock_held() const { return lock_held_; }
    // How many calls the log held when the lock was taken and when it was
    // let go: the calls in between ran under the lock. None before either.
    std::optional<std::size_t> lock_taken_at() const { return lock_taken_at_; }
    std::optional<std::size_t> lock_released_at() const { return lock_released_at_; }

    // The uninstall key: absent, or present with the ten values (absent values
    // read as empty texts and zeros) and possibly "ToravineMovedAside".
    struct UninstallKey {
        std::optional<UninstallEntry> values;
        std::optional<std::string> moved_aside;

        bool operator==(const UninstallKey&) const = default;
    };
    void set_uninstall_key(std::optional<UninstallKey> key) { uninstall_key_ = std::move(key); }
    const std::optional<UninstallKey>& uninstall_key() const { return uninstall_key_; }

    void set_firewall_rules(std::vector<FirewallRule> rules) { firewall_rules_ = std::move(rules); }
    const std::vector<FirewallRule>& firewall_rules() const { return firewall_rules_; }

    // Shortcut files by path, as created (a test may add one beforehand).
    void add_shortcut(std::string_view path, Shortcut shortcut);
    std::optional<Shortcut> shortcut(std::string_view path) const;
    std::size_t shortcut_count() const { return shortcuts_.size(); }

    const std::vector<std::string>& events() const { return events_; }
    // Paths scheduled for deletion at the next restart, in order.
    const std::vector<std::string>& reboot_deletions() const { return reboot_deletions_; }

    // --- The log --------------------------------------------------------------
    CallLog& log() const { return log_; }
    std::vector<std::string> calls() const { return log_.texts(); }

private:
    std::optional<bool> elevated_;
    std::optional<Result<std::string>> program_files_;
    std::optional<Result<std::string>> common_programs_;
    std::optional<Result<std::string>> current_exe_;
    std::map<std::string, Result<std::string>> final_paths_;
    std::optional<Result<std::vector<RunState>>> run_states_;
    std::map<std::string, bool> fixed_drive_;
    std::map<std::string, Result<SecurityText>> security_;
    std::optional<Result<std::string>> user_sid_;
    std::optional<bool> exe_path_acceptable_;
    std::map<std::string, Result<std::optional<Version>>> exe_versions_;
    std::optional<Result<std::vector<std::string>>> pending_renames_;

    mutable std::optional<UninstallKey> uninstall_key_;
    mutable std::vector<FirewallRule> firewall_rules_;
    // Keyed by the folded path; the path as first given is kept beside.
    mutable std::map<std::string, std::pair<std::string, Shortcut>> shortcuts_;
    mutable std::vector<std::string> events_;
    mutable std::vector<std::string> reboot_deletions_;
    mutable CallLog log_;
    mutable int lock_taken_elsewhere_ = 0;
    mutable bool lock_held_ = false;
    mutable std::optional<std::size_t> lock_taken_at_;
    mutable std::optional<std::size_t> lock_released_at_;

    class HeldMachineLock;
};

}  // namespace toravine::fakes
