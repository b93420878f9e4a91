#include "uninstall_dialog.h"

#include <optional>

#include "base/ascii.h"
#include "installed_copy.h"
#include "fs/winpath.h"

namespace toravine {

namespace {

// Makes sure the app is gone before anything is removed: asks the user,
// then the app itself, and gives it the quit timeout to go.
FlowStatus close_running_app(const Desktop& desktop, const UninstallTexts& texts) {
    if (!desktop.app_running()) return {};
    if (!desktop.confirm_close_app(texts)) return std::unexpected(code::user_declined);
    // Whether the message was posted tells nothing about whether the app
    // goes; only the wait does.
    (void)desktop.post_quit_to_app();
    if (!desktop.wait_app_exit(app_quit_timeout)) {
        desktop.show_close_failed(texts);
        return std::unexpected(code::app_running);
    }
    return {};
}

// The user's choice, or 24 when they cancelled or refused the deletion:
// refusing the deletion abandons the whole uninstall, not only the deletion.
std::expected<UninstallAnswer, ResultCode> ask_user(const Desktop& desktop, const UninstallTexts& texts) {
    const UninstallAnswer answer = desktop.ask_uninstall(texts);
    if (answer == UninstallAnswer::Cancel) return std::unexpected(code::user_declined);
    if (answer == UninstallAnswer::RemoveData && !desktop.confirm_delete_data(texts)) {
        return std::unexpected(code::user_declined);
    }
    return answer;
}

// The machine uninstall's code, 0 or 1 on success. A failure has been shown.
std::expected<ResultCode, ResultCode> uninstall_machine_elevated(const Desktop& desktop, const UninstallTexts& texts,
                                                                 std::string_view installed) {
    const ElevatedRun run = desktop.run_machine_uninstall(installed);
    ResultCode result = code::internal;
    switch (run.kind) {
        case ElevatedRun::Kind::Cancelled:
            return std::unexpected(code::user_declined);
        case ElevatedRun::Kind::Failed:
            result = code::internal;
            break;
        case ElevatedRun::Kind::Exited:
            result = accept_child_code(run.exit_code);
            break;
    }
    if (result == code::success || result == code::success_restart_pending) return result;
    desktop.show_uninstall_error(texts, result);
    return std::unexpected(result);
}

// Deletes the user's autostart value when it is the one the app writes for
// the installed copy; any other value is left alone. Best effort.
void remove_autostart(const Desktop& desktop) {
    const auto program_files = desktop.program_files_dir();
    if (!program_files) return;
    const std::string expected = expected_autostart_value(*program_files);
    const auto stored = desktop.read_autostart();
    if (!stored || !*stored) return;
    if (!autostart_value_matches(**stored, expected)) return;
    (void)desktop.delete_autostart();
}

// Removes the user's data folders. Best effort, each folder on its own. The
// roaming data lie one level below pt.toravine: if that folder is a link,
// removing a path through it would delete whatever it points at, so the
// roaming data are then left alone. Checking pt.toravine by name and then
// removing below it by name would leave a moment to swap it for a link in
// between: the folder is opened once, checked and acted in through that.
void remove_user_data(const Desktop& desktop, const FsOps& fs) {
    if (const auto local = desktop.local_app_data_dir()) {
        (void)fs.remove_tree(winpath::join(*local, local_data_folder_name));
    }
    if (const auto roaming = desktop.roaming_app_data_dir()) {
        (void)fs.remove_tree_inside(winpath::join(*roaming, roaming_company_folder_name), roaming_data_folder_name);
    }
}

}  // namespace

std::string expected_autostart_value(std::string_view program_files) {
    while (!program_files.empty() && program_files.back() == '\\') program_files.remove_suffix(1);
    std::string value = "\"";
    value += program_files;
    value += '\\';
    value += installation_folder_name;
    value += '\\';
    value += installed_exe_name;
    value += "\" --minimized";
    return value;
}

bool autostart_value_matches(std::string_view stored, std::string_view expected) {
    if (stored.size() != expected.size()) return false;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (ascii_lower(stored[i]) != ascii_lower(expected[i])) return false;
    }
    return true;
}

ResultCode uninstall_dialog(const Desktop& desktop, const FsOps& fs) {
    const UninstallTexts& texts = uninstall_texts(desktop.ui_language());

    const std::optional<std::string> installed = desktop.installed_exe();
    if (!installed) {
        desktop.show_uninstall_error(texts, code::not_installed_copy);
        return code::not_installed_copy;
    }

    // Only the installed copy goes on: another copy (the per-user one, say)
    // hands over to it and is done.
    if (!desktop.is_current_exe(*installed)) {
        if (desktop.open_uninstall(*installed)) return code::success;
        desktop.show_uninstall_error(texts, code::internal);
        return code::internal;
    }

    if (const FlowStatus closed = close_running_app(desktop, texts); !closed) return closed.error();

    const auto answer = ask_user(desktop, texts);
    if (!answer) return answer.error();

    const auto machine = uninstall_machine_elevated(desktop, texts, *installed);
    if (!machine) return machine.error();

    // The installation is gone; what follows is the user's own and cannot
    // change the outcome.
    remove_autostart(desktop);
    if (*answer == UninstallAnswer::RemoveData) remove_user_data(desktop, fs);

    desktop.show_uninstalled(texts, *machine == code::success_restart_pending);
    return *machine;
}

}  // namespace toravine
