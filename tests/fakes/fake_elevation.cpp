/*
 * Answers an elevation flow's questions from values the test prepared, after logging each call and
 * letting a planted fault decide first. A question without an answer fails the test and returns an
 * error, false or a failed run, so the flow can still finish. Answers that depend on a path are
 * kept in maps keyed by the case-folded text, and set and read must fold alike for the lookup to
 * match. final_path is the lenient one: without an entry it returns the path it was given.
 */
#include "fake_elevation.h"

#include <gtest/gtest.h>

#include "machine/machine_rules.h"

namespace toravine::fakes {

namespace {

// Fails the test and also hands back an error, so callers that return a Result can pass it
// straight to fail.
Error unprepared(std::string_view op) {
    ADD_FAILURE() << "FakeElevation: " << op << " called without a prepared answer";
    return Error::other("unprepared call");
}

}  // namespace

Result<std::string> FakeElevation::current_exe() const {
    if (auto error = log_.record("current_exe")) return fail(*error);
    if (!current_exe_) return fail(unprepared("current_exe"));
    return *current_exe_;
}

Result<std::string> FakeElevation::user_sid() const {
    if (auto error = log_.record("user_sid")) return fail(*error);
    if (!user_sid_) return fail(unprepared("user_sid"));
    return *user_sid_;
}

void FakeElevation::set_security(std::string_view path, Result<SecurityText> answer) {
    security_.insert_or_assign(fold_case(path), std::move(answer));
}

Result<SecurityText> FakeElevation::read_security(std::string_view path) const {
    if (auto error = log_.record("read_security", std::string(path))) return fail(*error);
    const auto it = security_.find(fold_case(path));
    if (it == security_.end()) return fail(unprepared("read_security(" + std::string(path) + ")"));
    return it->second;
}

bool FakeElevation::carries_payload() const {
    if (log_.record("carries_payload")) return false;
    if (!carries_payload_) {
        unprepared("carries_payload");
        return false;
    }
    return *carries_payload_;
}

ElevatedRun FakeElevation::run_machine_install(std::string_view exe) const {
    if (log_.record("run_machine_install", std::string(exe))) return ElevatedRun::failed();
    if (!machine_install_) {
        unprepared("run_machine_install");
        return ElevatedRun::failed();
    }
    return *machine_install_;
}

void FakeElevation::report_event(std::string_view message) const {
    // A failed report stays visible in the call log but does not reach events_.
    if (log_.record("report_event", std::string(message))) return;
    events_.emplace_back(message);
}

void FakeElevation::set_fixed_drive(std::string_view root, bool fixed) {
    fixed_drives_.insert_or_assign(fold_case(root), fixed);
}

bool FakeElevation::is_on_fixed_drive(std::string_view path) const {
    if (log_.record("is_on_fixed_drive", std::string(path))) return false;
    const auto root = drive_root_to_classify(path);
    // A path without a root to classify is answered false before the map is read, so the test need
    // not prepare anything for it.
    if (!root) return false;
    const auto it = fixed_drives_.find(fold_case(*root));
    // Only the root was looked up, so one prepared root answers for the paths on that drive.
    if (it == fixed_drives_.end()) {
        unprepared("is_on_fixed_drive(" + std::string(path) + ")");
        return false;
    }
    return it->second;
}

void FakeElevation::set_final_path(std::string_view path, Result<std::string> answer) {
    final_paths_.insert_or_assign(fold_case(path), std::move(answer));
}

Result<std::string> FakeElevation::final_path(std::string_view path) const {
    if (auto error = log_.record("final_path", std::string(path))) return fail(*error);
    const auto it = final_paths_.find(fold_case(path));
    if (it == final_paths_.end()) return std::string(path);
    return it->second;
}

}  // namespace toravine::fakes
