/*
 * Answers the uninstall dialog's questions about the user's session with Windows calls and carries
 * out its requests. The methods that show a box pass a MessageBoxes presenter to the shared dialog
 * functions, which call back into it, and message_box_style turns each description into
 * MessageBoxW flags. Closing the app takes two steps: post_quit_to_app queues a request, and
 * wait_app_exit then polls app_running through a SystemExitWatch. Registry failures come back as
 * Error values, while a missing autostart value counts as a normal answer.
 */
#include "desktop.h"

#include <vector>

#include "app_start_win.h"
#include "app_wait.h"
#include "machine/registry_text.h"
#include "run_elevated.h"
#include "win/handles.h"
#include "win/process_info.h"
#include "win/wide.h"
#include "win/windows_api.h"

#include <knownfolders.h>
#include <shellapi.h>

namespace toravine::win {

// MessageBoxes::show returns MessageBoxW's number untranslated, so the shared constant must equal
// IDYES or a Yes would be misread.
static_assert(box_result_yes == IDYES);

namespace {

// The Local prefix limits the name to the current logon session, so a mutex in another session is
// not found.
constexpr wchar_t app_mutex[] = L"Local\\Toravine.App";
constexpr wchar_t app_window[] = L"Toravine.MainWindow";
constexpr wchar_t app_quit[] = L"Toravine.Quit";
constexpr wchar_t run_key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t run_value[] = L"Toravine";

// Registry functions return their status directly instead of setting GetLastError, so it is passed
// in by the caller.
Error registry_error(LSTATUS status, std::string_view call) {
    return {ErrorKind::Registry, static_cast<std::uint32_t>(status), std::string(call)};
}

class MessageBoxes final : public BoxPresenter {
public:
    int show(const BoxDescription& box) const override {
        // Every text comes from the uninstall tables, which convert; a box
        // that cannot be built counts as not shown, which answers No.
        const auto text = to_wide(box.text);
        const auto caption = to_wide(box.caption);
        if (!text || !caption) return 0;
        // MessageBoxW also returns 0 when it fails, so a box Windows could not show gives the same
        // answer as the early return above.
        return ::MessageBoxW(nullptr, text->c_str(), caption->c_str(), message_box_style(box));
    }
};

// Keeps a reference, so the desktop must outlive the watch.
class SystemExitWatch final : public AppExitWatch {
public:
    explicit SystemExitWatch(const WinDesktop& desktop) : desktop_(desktop) {
        // The counter's frequency is fixed at system start, so one read serves every later now().
        LARGE_INTEGER frequency{};
        ::QueryPerformanceFrequency(&frequency);
        frequency_ = static_cast<std::uint64_t>(frequency.QuadPart);
    }

    std::chrono::nanoseconds now() const override {
        LARGE_INTEGER counter{};
        ::QueryPerformanceCounter(&counter);
        // At 10,000,000 ticks per second, a counter of 25,000,000 stands for 2,500,000,000 ns.
        return counter_to_nanoseconds(static_cast<std::uint64_t>(counter.QuadPart), frequency_);
    }
    // Sleep takes a 32-bit count, and its largest value means forever, so intervals must stay
    // below that.
    void sleep(std::chrono::milliseconds interval) const override { ::Sleep(static_cast<DWORD>(interval.count())); }
    bool app_running() const override { return desktop_.app_running(); }

private:
    const WinDesktop& desktop_;
    std::uint64_t frequency_ = 0;
};

}  // namespace

// The flags occupy separate bits and can be combined freely. A YesNo box with a warning icon and
// the second button as default gives 0x10000 | 0x4 | 0x30 | 0x100 = 0x10134.
unsigned message_box_style(const BoxDescription& box) {
    unsigned style = MB_SETFOREGROUND;
    style |= box.buttons == BoxButtons::YesNo ? MB_YESNO : MB_OK;
    switch (box.icon) {
        case BoxIcon::Information:
            style |= MB_ICONINFORMATION;
            break;
        case BoxIcon::Warning:
            style |= MB_ICONWARNING;
            break;
        case BoxIcon::Error:
            style |= MB_ICONERROR;
            break;
    }
    style |= box.default_button == BoxDefault::Second ? MB_DEFBUTTON2 : MB_DEFBUTTON1;
    return style;
}

Language WinDesktop::ui_language() const {
    return language_for_ui_language_id(::GetUserDefaultUILanguage());
}

bool WinDesktop::app_running() const {
    // Only looked at, never created: a mutex the launcher made would read as
    // a running app to everyone else.
    const UniqueHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, app_mutex));
    // The mutex's existence is the whole test; nobody needs to own it. The handle must not outlive
    // this call, because an open handle keeps the mutex alive after the app has gone.
    return static_cast<bool>(mutex);
}

// True means only that the message was queued, not that the app has quit or will.
bool WinDesktop::post_quit_to_app() const {
    HWND window = ::FindWindowW(app_window, nullptr);
    if (window == nullptr) return false;
    // Windows gives every caller that registers this string the same message number. Zero means
    // failure, and posting it would send WM_NULL, which does nothing yet looks like success.
    const UINT message = ::RegisterWindowMessageW(app_quit);
    if (message == 0) return false;
    return ::PostMessageW(window, message, 0, 0) != FALSE;
}

bool WinDesktop::wait_app_exit(Timeout timeout) const {
    return wait_for_app_exit(timeout, SystemExitWatch(*this));
}

bool WinDesktop::confirm_close_app(const UninstallTexts& texts) const {
    // The namespace qualifier matters here and in the similar methods below: without it the name
    // would find the member itself.
    return toravine::confirm_close_app(texts, MessageBoxes());
}

UninstallAnswer WinDesktop::ask_uninstall(const UninstallTexts& texts) const {
    return toravine::ask_uninstall(texts, MessageBoxes());
}

bool WinDesktop::confirm_delete_data(const UninstallTexts& texts) const {
    return toravine::confirm_delete_data(texts, MessageBoxes());
}

std::optional<std::string> WinDesktop::installed_exe() const {
    return installed_exe_path();
}

bool WinDesktop::is_current_exe(std::string_view path) const {
    return is_exe_at(path);
}

// Returns once the launch is done and keeps no process handle, so true says the program was
// started, not how it ended.
bool WinDesktop::open_uninstall(std::string_view exe) const {
    const auto file = to_wide(exe);
    if (!file) return false;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // Makes the shell finish the launch before returning, which a caller that may exit soon or
    // runs no message loop needs.
    info.fMask = SEE_MASK_NOASYNC;
    info.hwnd = nullptr;
    info.lpVerb = L"open";
    info.lpFile = file->c_str();
    info.lpParameters = L"--uninstall";
    info.lpDirectory = nullptr;
    info.nShow = SW_SHOWNORMAL;
    return ::ShellExecuteExW(&info) != FALSE;
}

ElevatedRun WinDesktop::run_machine_uninstall(std::string_view exe) const {
    return run_elevated(exe, "--uninstall-machine");
}

Result<std::optional<std::string>> WinDesktop::read_autostart() const {
    DWORD size = 0;
    // With no buffer the call reports only the size in bytes. The type flag makes it refuse a
    // value that is not a plain string.
    LSTATUS status = ::RegGetValueW(HKEY_CURRENT_USER, run_key, run_value, RRF_RT_REG_SZ, nullptr, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    if (status != ERROR_SUCCESS) return fail(registry_error(status, "RegGetValueW"));

    // Zeroed, with a unit to spare: the stored data may lack its NUL.
    std::vector<wchar_t> buffer(string_value_buffer_units(size), L'\0');
    // The call counts bytes, not units: 40 units are 80 bytes.
    DWORD capacity = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    status = ::RegGetValueW(HKEY_CURRENT_USER, run_key, run_value, RRF_RT_REG_SZ, nullptr, buffer.data(), &capacity);
    // A value deleted or grown since the size was read ends here as an error, not as an empty
    // answer.
    if (status != ERROR_SUCCESS) return fail(registry_error(status, "RegGetValueW"));
    return std::optional<std::string>(
        string_value_text(std::u16string_view(reinterpret_cast<const char16_t*>(buffer.data()), buffer.size())));
}

Status WinDesktop::delete_autostart() const {
    const LSTATUS status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, run_key, run_value);
    // A value that is already gone counts as deleted, so repeating the call succeeds.
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return {};
    return fail(registry_error(status, "RegDeleteKeyValueW"));
}

Result<std::string> WinDesktop::local_app_data_dir() const {
    return known_folder_path(FOLDERID_LocalAppData);
}

Result<std::string> WinDesktop::roaming_app_data_dir() const {
    return known_folder_path(FOLDERID_RoamingAppData);
}

Result<std::string> WinDesktop::program_files_dir() const {
    // Windows resolves this folder ID only for 64-bit processes.
    return known_folder_path(FOLDERID_ProgramFilesX64);
}

void WinDesktop::show_uninstalled(const UninstallTexts& texts, bool restart_pending) const {
    toravine::show_uninstalled(texts, restart_pending, MessageBoxes());
}

void WinDesktop::show_uninstall_error(const UninstallTexts& texts, ResultCode code) const {
    toravine::show_uninstall_error(texts, code, MessageBoxes());
}

void WinDesktop::show_close_failed(const UninstallTexts& texts) const {
    toravine::show_close_failed(texts, MessageBoxes());
}

}  // namespace toravine::win
