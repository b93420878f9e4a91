/*
 * Answers questions about the machine from values a test prepared and applies changes to state
 * kept in memory. Each Machine operation goes to the call log first, which may hand back a planted
 * fault, and only then looks up its answer or touches the state. Answers by path and shortcuts sit
 * under the folded path, so setters and lookups have to fold alike. The lock is tied to the log
 * too: taking it and letting it go each note how many calls were logged by then.
 */
#include "fake_machine.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace toravine::fakes {

namespace {

inline constexpr std::string_view own_rule_grouping = "Toravine";
inline constexpr std::string_view own_rule_names[] = {"Toravine-Session-UDP-38410", "Toravine-Discovery-UDP-38411"};

// ADD_FAILURE marks the test as failed but lets it run on, so the caller still needs something to
// return. Operations with a Result pass this error on; the bool questions drop it and answer
// false.
Error unprepared(std::string_view op) {
    ADD_FAILURE() << "FakeMachine: " << op << " called without a prepared answer";
    return Error::other("unprepared call");
}

// The optional says whether a test prepared an answer, the Result inside whether that answer is a
// success or an error. A prepared error is therefore returned without failing the test. The answer
// is copied out, so it serves repeated calls.
template <class T>
Result<T> prepared_or_fail(const std::optional<Result<T>>& prepared, std::string_view op) {
    if (!prepared) return fail(unprepared(op));
    return *prepared;
}

template <class T>
Result<T> per_path(const std::map<std::string, Result<T>>& answers, std::string_view op, std::string_view path) {
    // The lookup uses the folded path, while the failure text below shows the path as the caller
    // spelled it.
    const auto it = answers.find(fold_case(path));
    if (it == answers.end()) return fail(unprepared(std::string(op) + "(" + std::string(path) + ")"));
    return it->second;
}

}  // namespace

bool FakeMachine::is_elevated() const {
    // The fault is checked before the prepared answer, so a call that is meant to fail needs no
    // answer set.
    if (log_.record("is_elevated")) return false;
    if (!elevated_) {
        unprepared("is_elevated");
        return false;
    }
    return *elevated_;
}

Result<std::string> FakeMachine::program_files_dir() const {
    if (auto error = log_.record("program_files_dir")) return fail(*error);
    return prepared_or_fail(program_files_, "program_files_dir");
}

Result<std::string> FakeMachine::common_programs_dir() const {
    if (auto error = log_.record("common_programs_dir")) return fail(*error);
    return prepared_or_fail(common_programs_, "common_programs_dir");
}

Result<std::string> FakeMachine::current_exe() const {
    if (auto error = log_.record("current_exe")) return fail(*error);
    return prepared_or_fail(current_exe_, "current_exe");
}

Result<std::vector<RunState>> FakeMachine::session_run_states() const {
    if (auto error = log_.record("session_run_states")) return fail(*error);
    return prepared_or_fail(run_states_, "session_run_states");
}

void FakeMachine::set_on_fixed_drive(std::string_view path, bool answer) {
    // Setting a path again, even in other letter case, replaces its earlier answer.
    fixed_drive_.insert_or_assign(fold_case(path), answer);
}

bool FakeMachine::is_on_fixed_drive(std::string_view path) const {
    if (log_.record("is_on_fixed_drive", std::string(path))) return false;
    const auto it = fixed_drive_.find(fold_case(path));
    if (it == fixed_drive_.end()) {
        unprepared("is_on_fixed_drive(" + std::string(path) + ")");
        return false;
    }
    return it->second;
}

void FakeMachine::set_security(std::string_view path, Result<SecurityText> answer) {
    security_.insert_or_assign(fold_case(path), std::move(answer));
}

Result<SecurityText> FakeMachine::read_security(std::string_view path) const {
    if (auto error = log_.record("read_security", std::string(path))) return fail(*error);
    return per_path(security_, "read_security", path);
}

Result<std::string> FakeMachine::user_sid() const {
    if (auto error = log_.record("user_sid")) return fail(*error);
    return prepared_or_fail(user_sid_, "user_sid");
}

bool FakeMachine::exe_path_acceptable(std::string_view path) const {
    if (log_.record("exe_path_acceptable", std::string(path))) return false;
    // One answer serves every path here, unlike is_on_fixed_drive; the path itself only reaches
    // the log.
    if (!exe_path_acceptable_) {
        unprepared("exe_path_acceptable");
        return false;
    }
    return *exe_path_acceptable_;
}

void FakeMachine::set_exe_version(std::string_view path, Result<std::optional<Version>> answer) {
    // A test can prepare three outcomes: an error, a success without a version, and a version.
    exe_versions_.insert_or_assign(fold_case(path), std::move(answer));
}

Result<std::optional<Version>> FakeMachine::exe_version(std::string_view path) const {
    if (auto error = log_.record("exe_version", std::string(path))) return fail(*error);
    return per_path(exe_versions_, "exe_version", path);
}

Result<std::vector<std::string>> FakeMachine::pending_file_renames() const {
    if (auto error = log_.record("pending_file_renames")) return fail(*error);
    return prepared_or_fail(pending_renames_, "pending_file_renames");
}

Result<std::optional<UninstallEntry>> FakeMachine::read_uninstall_entry() const {
    if (auto error = log_.record("read_uninstall_entry")) return fail(*error);
    // No key is a success holding nothing, while a key without values gives a default entry, so a
    // caller can tell the two apart.
    if (!uninstall_key_) return std::optional<UninstallEntry>();
    return uninstall_key_->values.value_or(UninstallEntry{});
}

Status FakeMachine::write_uninstall_entry(const UninstallEntry& entry) const {
    if (auto error = log_.record("write_uninstall_entry")) return fail(*error);
    if (!uninstall_key_) uninstall_key_.emplace();
    // Only the values are replaced; a moved_aside path recorded earlier stays in the key.
    uninstall_key_->values = entry;
    return {};
}

Status FakeMachine::delete_uninstall_entry() const {
    if (auto error = log_.record("delete_uninstall_entry")) return fail(*error);
    // The values and moved_aside go together, and deleting an absent key succeeds as well.
    uninstall_key_.reset();
    return {};
}

Status FakeMachine::record_moved_aside(std::string_view path) const {
    if (auto error = log_.record("record_moved_aside", std::string(path))) return fail(*error);
    // A key made here has no values yet; a later write_uninstall_entry fills them in and keeps
    // this path.
    if (!uninstall_key_) uninstall_key_.emplace();
    uninstall_key_->moved_aside = std::string(path);
    return {};
}

Result<std::vector<FirewallRule>> FakeMachine::list_firewall_rules() const {
    if (auto error = log_.record("list_firewall_rules")) return fail(*error);
    // The caller gets a copy, so it can remove rules while walking through the list.
    return firewall_rules_;
}

Status FakeMachine::add_firewall_rule(const FirewallRule& rule) const {
    if (auto error = log_.record("add_firewall_rule", rule.name)) return fail(*error);
    // Rules of the same name pile up instead of replacing one another.
    firewall_rules_.push_back(rule);
    return {};
}

Status FakeMachine::remove_firewall_rule(std::string_view name) const {
    if (auto error = log_.record("remove_firewall_rule", std::string(name))) return fail(*error);
    // As on Windows: only our two names, exactly, are accepted, and only the
    // application's own rules go; a foreign rule of the same name, or of the
    // name in another letter case, stays.
    if (std::find(std::begin(own_rule_names), std::end(own_rule_names), name) == std::end(own_rule_names)) {
        return fail(Error::other("not one of our rule names"));
    }
    // Duplicates all go in one call, and a name that matches no rule still counts as success.
    std::erase_if(firewall_rules_,
                  [&](const FirewallRule& rule) { return rule.name == name && rule.grouping == own_rule_grouping; });
    return {};
}

void FakeMachine::add_shortcut(std::string_view path, Shortcut shortcut) {
    // Not logged, so preparing shortcuts does not shift the call numbers by which faults are
    // planted.
    shortcuts_.insert_or_assign(fold_case(path), std::pair(std::string(path), std::move(shortcut)));
}

std::optional<Shortcut> FakeMachine::shortcut(std::string_view path) const {
    const auto it = shortcuts_.find(fold_case(path));
    if (it == shortcuts_.end()) return std::nullopt;
    return it->second.second;
}

Status FakeMachine::create_shortcut(std::string_view shortcut_path, std::string_view target,
                                    std::string_view working_folder) const {
    // All three arguments go into the log entry, so a test can check the target and the folder
    // from the log alone.
    std::string args = std::string(shortcut_path) + ", " + std::string(target) + ", " + std::string(working_folder);
    if (auto error = log_.record("create_shortcut", std::move(args))) return fail(*error);
    // Saving over an existing shortcut replaces it.
    shortcuts_.insert_or_assign(
        fold_case(shortcut_path),
        std::pair(std::string(shortcut_path), Shortcut{std::string(target), std::string(working_folder)}));
    return {};
}

Status FakeMachine::remove_file_if_present(std::string_view path) const {
    if (auto error = log_.record("remove_file_if_present", std::string(path))) return fail(*error);
    // Shortcuts are the only files kept here. Erasing a missing key does nothing, so an absent
    // file is a success.
    shortcuts_.erase(fold_case(path));
    return {};
}

Status FakeMachine::delete_at_reboot(std::string_view path) const {
    if (auto error = log_.record("delete_at_reboot", std::string(path))) return fail(*error);
    // Paths are kept as spelled, repeats included. A shortcut at that path stays, as no restart is
    // played out.
    reboot_deletions_.emplace_back(path);
    return {};
}

void FakeMachine::report_event(std::string_view message) const {
    if (log_.record("report_event", std::string(message))) return;
    events_.emplace_back(message);
}

// Represents a lock that try_machine_lock handed out; destroying it is what frees the lock. It
// refers back to the machine, which must therefore outlive it.
class FakeMachine::HeldMachineLock final : public FileLock {
public:
    explicit HeldMachineLock(const FakeMachine& machine) : machine_(machine) {}
    ~HeldMachineLock() override {
        machine_.lock_held_ = false;
        // Letting go is not logged, so this is the count of calls made before it. Taken at 3 and
        // released at 5 means the fourth and fifth calls ran under the lock.
        machine_.lock_released_at_ = machine_.log_.calls().size();
    }
    // A copy would free the lock when the first of the two is destroyed, while the other still
    // seems to hold it.
    HeldMachineLock(const HeldMachineLock&) = delete;
    HeldMachineLock& operator=(const HeldMachineLock&) = delete;

private:
    const FakeMachine& machine_;
};

Result<std::unique_ptr<FileLock>> FakeMachine::try_machine_lock(std::string_view lock_path) const {
    if (auto error = log_.record("try_machine_lock", std::string(lock_path))) return fail(*error);
    // A null pointer in a successful Result means the lock is taken, as opposed to an error. After
    // hold_machine_lock_elsewhere(2) the first two tries get null and the third can succeed. A try
    // that met a planted fault has returned above and uses up none.
    if (lock_taken_elsewhere_ > 0) {
        --lock_taken_elsewhere_;
        return std::unique_ptr<FileLock>();
    }
    // A second holder in one process is refused, as the lock file's second
    // open without sharing is on Windows.
    if (lock_held_) return std::unique_ptr<FileLock>();
    lock_held_ = true;
    // The try has already logged itself, so its own call is included in this count.
    lock_taken_at_ = log_.calls().size();
    return std::make_unique<HeldMachineLock>(*this);
}

void FakeMachine::set_final_path(std::string_view path, Result<std::string> answer) {
    final_paths_.insert_or_assign(fold_case(path), std::move(answer));
}

Result<std::string> FakeMachine::final_path(std::string_view path) const {
    if (auto error = log_.record("final_path", std::string(path))) return fail(*error);
    const auto it = final_paths_.find(fold_case(path));
    if (it == final_paths_.end()) return std::string(path);
    return it->second;
}

}  // namespace toravine::fakes
