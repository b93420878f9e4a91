// A strict, scripted Elevation for flow tests. Every question needs an
// answer prepared by the test; a call without one fails the test. Events are
// recorded, and every call is logged in order so a test can compare the
// calls a flow made.
//
// The drive rule runs as on Windows: the machine rules pick the drive root
// to classify (none for UNC, device and relative paths), and the test says
// which roots are fixed drives.
//
// A planted fault (by call number or by operation, see CallLog) makes the
// call answer as the system's failure would: an error for current_exe,
// user_sid and read_security, false for carries_payload and
// is_on_fixed_drive, Failed for the elevated run, and an event that is not
// stored.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call_log.h"
#include "elevation.h"

namespace toravine::fakes {

class FakeElevation : public Elevation {
public:
    FakeElevation() = default;

    // --- Elevation ----------------------------------------------------------
    Result<std::string> current_exe() const override;
    Result<std::string> user_sid() const override;
    Result<SecurityText> read_security(std::string_view path) const override;
    bool carries_payload() const override;
    ElevatedRun run_machine_install(std::string_view exe) const override;
    void report_event(std::string_view message) const override;
    bool is_on_fixed_drive(std::string_view path) const override;
    Result<std::string> final_path(std::string_view path) const override;

    // --- Answers ------------------------------------------------------------
    void set_current_exe(Result<std::string> answer) { current_exe_ = std::move(answer); }
    // Where a path really is (compared without ASCII case); a path without
    // an answer really is where it says.
    void set_final_path(std::string_view path, Result<std::string> answer);
    void set_user_sid(Result<std::string> answer) { user_sid_ = std::move(answer); }
    // The descriptor of one path (compared without ASCII case).
    void set_security(std::string_view path, Result<SecurityText> answer);
    void set_carries_payload(bool answer) { carries_payload_ = answer; }
    void set_machine_install(ElevatedRun answer) { machine_install_ = answer; }
    // Whether a drive root ("C:\") is a local fixed drive (compared without
    // ASCII case); a network, removable or unmapped drive is not.
    void set_fixed_drive(std::string_view root, bool fixed);

    // --- What happened ------------------------------------------------------
    const std::vector<std::string>& events() const { return events_; }
    CallLog& log() const { return log_; }
    // The calls in their text form, e.g. "read_security(C:\a)".
    std::vector<std::string> calls() const { return log_.texts(); }

private:
    std::optional<Result<std::string>> current_exe_;
    std::map<std::string, Result<std::string>> final_paths_;
    std::optional<Result<std::string>> user_sid_;
    std::map<std::string, Result<SecurityText>> security_;  // keyed by the folded path
    std::optional<bool> carries_payload_;
    std::optional<ElevatedRun> machine_install_;
    std::map<std::string, bool> fixed_drives_;  // keyed by the folded root
    mutable std::vector<std::string> events_;
    mutable CallLog log_;
};

}  // namespace toravine::fakes
