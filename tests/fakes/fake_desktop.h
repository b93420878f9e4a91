// A strict, scripted Desktop for flow tests. Every question (the language,
// the running app, each dialog's answer, the installation lookups, the
// relaunch, the elevated run, the folders) needs an answer prepared by the
// test; a call without one fails the test. The autostart value is state
// (absent until set) that delete_autostart removes. The boxes that only
// inform are recorded, and every call is logged in order; dialog calls carry
// the language of the texts they were given, e.g. "ask_uninstall(en)".
//
// A planted fault (by call number or by operation, see CallLog) makes the
// call answer as the system's failure would: false for the questions about
// the app and for the relaunch, No for a dialog (Cancel for ask_uninstall),
// no installed exe, Failed for the elevated run, an error for the autostart
// and folder operations, and nothing recorded for an informing box.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call_log.h"
#include "desktop.h"

namespace toravine::fakes {

class FakeDesktop : public Desktop {
public:
    FakeDesktop() = default;

    // --- Desktop ------------------------------------------------------------
    Language ui_language() const override;
    bool app_running() const override;
    bool post_quit_to_app() const override;
    bool wait_app_exit(Timeout timeout) const override;
    bool confirm_close_app(const UninstallTexts& texts) const override;
    UninstallAnswer ask_uninstall(const UninstallTexts& texts) const override;
    bool confirm_delete_data(const UninstallTexts& texts) const override;
    std::optional<std::string> installed_exe() const override;
    bool is_current_exe(std::string_view path) const override;
    bool open_uninstall(std::string_view exe) const override;
    ElevatedRun run_machine_uninstall(std::string_view exe) const override;
    Result<std::optional<std::string>> read_autostart() const override;
    Status delete_autostart() const override;
    Result<std::string> local_app_data_dir() const override;
    Result<std::string> roaming_app_data_dir() const override;
    Result<std::string> program_files_dir() const override;
    void show_uninstalled(const UninstallTexts& texts, bool restart_pending) const override;
    void show_uninstall_error(const UninstallTexts& texts, ResultCode code) const override;
    void show_close_failed(const UninstallTexts& texts) const override;

    // --- Answers ------------------------------------------------------------
    void set_language(Language answer) { language_ = answer; }
    void set_app_running(bool answer) { app_running_ = answer; }
    void set_post_quit(bool answer) { post_quit_ = answer; }
    // What wait_app_exit answers (true: the app has gone).
    void set_app_exits(bool answer) { app_exits_ = answer; }
    void set_confirm_close(bool answer) { confirm_close_ = answer; }
    void set_uninstall_answer(UninstallAnswer answer) { uninstall_answer_ = answer; }
    void set_confirm_delete(bool answer) { confirm_delete_ = answer; }
    void set_installed_exe(std::optional<std::string> answer) { installed_exe_ = std::move(answer); }
    // is_current_exe answers true exactly for this path (compared without
    // ASCII case).
    void set_current_exe(std::string path) { current_exe_ = std::move(path); }
    void set_open_uninstall(bool answer) { open_uninstall_ = answer; }
    void set_machine_uninstall(ElevatedRun answer) { machine_uninstall_ = answer; }
    void set_local_app_data_dir(Result<std::string> answer) { local_app_data_ = std::move(answer); }
    void set_roaming_app_data_dir(Result<std::string> answer) { roaming_app_data_ = std::move(answer); }
    void set_program_files_dir(Result<std::string> answer) { program_files_ = std::move(answer); }

    // --- State --------------------------------------------------------------
    void set_autostart(std::optional<std::string> value) { autostart_ = std::move(value); }
    const std::optional<std::string>& autostart() const { return autostart_; }

    // --- What happened ------------------------------------------------------
    // Every box shown or asked, in order, in the call log's text form.
    const std::vector<std::string>& boxes() const { return boxes_; }
    CallLog& log() const { return log_; }
    std::vector<std::string> calls() const { return log_.texts(); }

private:
    // Logs a dialog call with the texts' language and records it as a box
    // unless a fault was planted; false when the call failed.
    bool box(std::string_view op, const UninstallTexts& texts, std::string more = {}) const;

    std::optional<Language> language_;
    std::optional<bool> app_running_;
    std::optional<bool> post_quit_;
    std::optional<bool> app_exits_;
    std::optional<bool> confirm_close_;
    std::optional<UninstallAnswer> uninstall_answer_;
    std::optional<bool> confirm_delete_;
    std::optional<std::optional<std::string>> installed_exe_;
    std::optional<std::string> current_exe_;
    std::optional<bool> open_uninstall_;
    std::optional<ElevatedRun> machine_uninstall_;
    std::optional<Result<std::string>> local_app_data_;
    std::optional<Result<std::string>> roaming_app_data_;
    std::optional<Result<std::string>> program_files_;
    mutable std::optional<std::string> autostart_;
    mutable std::vector<std::string> boxes_;
    mutable CallLog log_;
};

}  // namespace toravine::fakes
