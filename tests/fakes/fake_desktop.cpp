/*
 * Answers the questions of an uninstall flow from values the test prepared and keeps a record of
 * what the flow asked. Each call first goes to the call log, which may hand back a planted fault;
 * only then is the prepared answer looked up, and a missing one fails the running test but still
 * returns a harmless default so the flow can end. Dialogs take the same path through box, which
 * also notes them as boxes. The operations are const, so the log, the boxes and the autostart
 * value they change are mutable.
 */
#include "fake_desktop.h"

#include <gtest/gtest.h>

namespace toravine::fakes {

namespace {

void unprepared(std::string_view op) {
    ADD_FAILURE() << "FakeDesktop: " << op << " called without a prepared answer";
}

// The answer prepared for a question, or `otherwise` (and a failed test)
// when there is none.
template <class T>
T answer_or(const std::optional<T>& prepared, std::string_view op, T otherwise) {
    if (prepared) return *prepared;
    unprepared(op);
    return otherwise;
}

// The texts are recognised by their address, not their content, so a copy of the English texts is
// logged as "other texts".
std::string language_of(const UninstallTexts& texts) {
    if (&texts == &uninstall_texts(Language::English)) return "en";
    if (&texts == &uninstall_texts(Language::Portuguese)) return "pt";
    return "other texts";
}

// Two seconds and 500 nanoseconds give "2s 500ns"; a whole number of seconds gives just "2s".
std::string seconds_text(Timeout timeout) {
    std::string text = std::to_string(timeout.seconds) + "s";
    if (timeout.nanoseconds != 0) text += " " + std::to_string(timeout.nanoseconds) + "ns";
    return text;
}

}  // namespace

// The language comes first and any detail follows after a comma: English texts with a restart
// pending are stored as "show_uninstalled(en, restart pending)". A box hit by a fault is in the
// call log but not in boxes_.
bool FakeDesktop::box(std::string_view op, const UninstallTexts& texts, std::string more) const {
    std::string args = language_of(texts);
    if (!more.empty()) args += ", " + more;
    const Call call{std::string(op), args};
    if (log_.record(op, args)) return false;
    boxes_.push_back(call.text());
    return true;
}

Language FakeDesktop::ui_language() const {
    // The system's query cannot fail; a planted fault gives its default.
    if (log_.record("ui_language")) return Language::English;
    return answer_or(language_, "ui_language", Language::English);
}

bool FakeDesktop::app_running() const {
    if (log_.record("app_running")) return false;
    return answer_or(app_running_, "app_running", false);
}

bool FakeDesktop::post_quit_to_app() const {
    if (log_.record("post_quit_to_app")) return false;
    return answer_or(post_quit_, "post_quit_to_app", false);
}

bool FakeDesktop::wait_app_exit(Timeout timeout) const {
    if (log_.record("wait_app_exit", seconds_text(timeout))) return false;
    return answer_or(app_exits_, "wait_app_exit", false);
}

// The box is recorded before the answer is looked up, so a dialog without a prepared answer still
// appears in boxes().
bool FakeDesktop::confirm_close_app(const UninstallTexts& texts) const {
    if (!box("confirm_close_app", texts)) return false;
    return answer_or(confirm_close_, "confirm_close_app", false);
}

UninstallAnswer FakeDesktop::ask_uninstall(const UninstallTexts& texts) const {
    if (!box("ask_uninstall", texts)) return UninstallAnswer::Cancel;
    return answer_or(uninstall_answer_, "ask_uninstall", UninstallAnswer::Cancel);
}

bool FakeDesktop::confirm_delete_data(const UninstallTexts& texts) const {
    if (!box("confirm_delete_data", texts)) return false;
    return answer_or(confirm_delete_, "confirm_delete_data", false);
}

std::optional<std::string> FakeDesktop::installed_exe() const {
    if (log_.record("installed_exe")) return std::nullopt;
    // The outer optional says whether the test prepared an answer, the inner one whether an
    // installed exe exists; a prepared "none" is therefore a valid answer and does not fail the
    // test.
    return answer_or(installed_exe_, "installed_exe", std::optional<std::string>());
}

bool FakeDesktop::is_current_exe(std::string_view path) const {
    if (log_.record("is_current_exe", std::string(path))) return false;
    // The test prepares a path here, not the answer itself, so answer_or does not fit and the
    // check is written out.
    if (!current_exe_) {
        unprepared("is_current_exe");
        return false;
    }
    return fold_case(*current_exe_) == fold_case(path);
}

bool FakeDesktop::open_uninstall(std::string_view exe) const {
    if (log_.record("open_uninstall", std::string(exe))) return false;
    return answer_or(open_uninstall_, "open_uninstall", false);
}

ElevatedRun FakeDesktop::run_machine_uninstall(std::string_view exe) const {
    if (log_.record("run_machine_uninstall", std::string(exe))) return ElevatedRun::failed();
    return answer_or(machine_uninstall_, "run_machine_uninstall", ElevatedRun::failed());
}

Result<std::optional<std::string>> FakeDesktop::read_autostart() const {
    if (auto error = log_.record("read_autostart")) return fail(*error);
    // An absent value is a valid state, so there is no check for a prepared answer.
    return autostart_;
}

Status FakeDesktop::delete_autostart() const {
    if (auto error = log_.record("delete_autostart")) return fail(*error);
    // Removing a value that is already absent succeeds as well.
    autostart_.reset();
    return {};
}

namespace {

// Shared by the three folder lookups. An error can come from a planted fault, from a missing
// answer, which also fails the test, or from the prepared Result itself, which is passed on
// unchanged.
Result<std::string> folder_answer(CallLog& log, std::string_view op,
                                  const std::optional<Result<std::string>>& prepared) {
    if (auto error = log.record(op)) return fail(*error);
    if (!prepared) {
        unprepared(op);
        return fail(Error::other("unprepared call"));
    }
    return *prepared;
}

}  // namespace

Result<std::string> FakeDesktop::local_app_data_dir() const {
    return folder_answer(log_, "local_app_data_dir", local_app_data_);
}

Result<std::string> FakeDesktop::roaming_app_data_dir() const {
    return folder_answer(log_, "roaming_app_data_dir", roaming_app_data_);
}

Result<std::string> FakeDesktop::program_files_dir() const {
    return folder_answer(log_, "program_files_dir", program_files_);
}

void FakeDesktop::show_uninstalled(const UninstallTexts& texts, bool restart_pending) const {
    // The result of box is ignored: an informing box has no answer to give back.
    box("show_uninstalled", texts, restart_pending ? "restart pending" : "no restart");
}

void FakeDesktop::show_uninstall_error(const UninstallTexts& texts, ResultCode code) const {
    box("show_uninstall_error", texts, std::to_string(code));
}

void FakeDesktop::show_close_failed(const UninstallTexts& texts) const {
    box("show_close_failed", texts);
}

}  // namespace toravine::fakes
