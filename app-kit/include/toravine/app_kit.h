// The Toravine app kit: what a Windows app delivered by Toravine.exe must do
// while it runs, in a few calls for the app's native runner.
//
// Toravine.exe (the launcher) deploys the app, installs it for the whole
// machine and uninstalls it. It knows the running app only by a handful of
// names, and the app must honour them:
//
//   - while it runs, it holds the mutex "Local\Toravine.App" in its session:
//     the uninstall asks it to quit only when that mutex exists;
//   - it owns a top-level window of class "Toravine.MainWindow" and quits when
//     that window receives the registered message "Toravine.Quit";
//   - run from the machine installation, it also holds
//     "Global\Toravine.Running.<session id>": the machine install and
//     uninstall refuse (code 16) while any session holds one;
//   - it reaches the launcher through the environment variable
//     TORAVINE_LAUNCHER (set when a launcher deployed it for the user, absent
//     in the machine installation, where Toravine.exe lies beside the app);
//   - its autostart value, if it sets one, is the value "Toravine" under
//     HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run with the
//     quoted path of the installed Toravine.exe, one space and "--minimized":
//     exactly the form the uninstall removes.
//
// Only Win32 and the standard library; C++17 or later, MinGW or MSVC
// (/permissive-). No call throws (an allocation failure ends the process) and
// none shows a message box: a call that cannot complete returns an error value.
#ifndef TORAVINE_APP_KIT_H
#define TORAVINE_APP_KIT_H

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace toravine::app_kit {

// The names the launcher looks for. They never change.
inline constexpr wchar_t app_mutex_name[] = L"Local\\Toravine.App";
inline constexpr wchar_t running_marker_prefix[] = L"Global\\Toravine.Running.";
inline constexpr wchar_t window_class_name[] = L"Toravine.MainWindow";
inline constexpr wchar_t quit_message_name[] = L"Toravine.Quit";
inline constexpr wchar_t launcher_variable[] = L"TORAVINE_LAUNCHER";
inline constexpr wchar_t installed_launcher_name[] = L"Toravine.exe";
inline constexpr wchar_t installation_folder_name[] = L"Toravine";
inline constexpr wchar_t runner_name[] = L"toravine_app.exe";
inline constexpr wchar_t minimized_argument[] = L"--minimized";
inline constexpr wchar_t install_argument[] = L"--install";
inline constexpr wchar_t uninstall_argument[] = L"--uninstall";
inline constexpr wchar_t autostart_key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t autostart_value_name[] = L"Toravine";

// Why a call could not complete: the Win32 error code (GetLastError, or the
// status a registry call returned) and the call that failed.
struct Error {
    unsigned long system_error = 0;
    const char* call = "";
};

// A value or the error that kept the call from producing it.
template <typename T>
class Expected {
public:
    Expected(T value) : content_(std::in_place_index<0>, std::move(value)) {}
    Expected(Error error) : content_(std::in_place_index<1>, error) {}

    bool has_value() const noexcept { return content_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    T& operator*() noexcept { return *std::get_if<0>(&content_); }
    const T& operator*() const noexcept { return *std::get_if<0>(&content_); }
    T* operator->() noexcept { return std::get_if<0>(&content_); }
    const T* operator->() const noexcept { return std::get_if<0>(&content_); }
    // Only meaningful when there is no value.
    Error error() const noexcept {
        const Error* error = std::get_if<1>(&content_);
        return error != nullptr ? *error : Error{};
    }

private:
    std::variant<T, Error> content_;
};

// Done, or the error that stopped it.
class Status {
public:
    Status() = default;
    Status(Error error) : error_(error) {}

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    Error error() const noexcept { return error_.value_or(Error{}); }

private:
    std::optional<Error> error_;
};

// How this copy of the app was started.
enum class Placement {
    // Deployed for the user by a launcher, which set TORAVINE_LAUNCHER: the
    // copy in the user's own folder. It may offer "Install on this computer".
    UserCopy,
    // Started by the machine installation's Toravine.exe (or from the Start
    // menu shortcut or the autostart value, both through it), without
    // TORAVINE_LAUNCHER.
    MachineInstallation,
};

// UserCopy when TORAVINE_LAUNCHER is set, MachineInstallation otherwise.
Placement current_placement() noexcept;

// The launcher's path from TORAVINE_LAUNCHER; none when it is unset or empty.
std::optional<std::wstring> launcher_from_environment() noexcept;

// The mutexes that tell the launcher the app runs, held until the object is
// destroyed (or the process ends). Keep it alive for the app's whole life,
// from before the window shows until after the message loop ended.
class RunningApp {
public:
    RunningApp() noexcept = default;
    RunningApp(RunningApp&& other) noexcept;
    RunningApp& operator=(RunningApp&& other) noexcept;
    RunningApp(const RunningApp&) = delete;
    RunningApp& operator=(const RunningApp&) = delete;
    ~RunningApp();

    // Whether another copy of the app already held "Local\Toravine.App" in
    // this session when this one took it (both hold it now).
    bool another_copy_runs() const noexcept { return another_copy_runs_; }
    // Whether this copy holds the per-session running marker.
    bool holds_running_marker() const noexcept { return running_marker_ != nullptr; }

private:
    friend Expected<RunningApp> hold_running_app(Placement placement) noexcept;
    void release() noexcept;

    void* app_mutex_ = nullptr;
    void* running_marker_ = nullptr;
    bool another_copy_runs_ = false;
};

// Takes "Local\Toravine.App", and for the machine installation also
// "Global\Toravine.Running.<this process's session id>". The user's copy
// holds no marker: the machine install it may ask for must not take it for
// an installed copy at work. An error when a mutex cannot be created (for
// example, another user already created the marker of this session with a
// descriptor that keeps this user out); nothing is held then.
Expected<RunningApp> hold_running_app(Placement placement) noexcept;
// The same for current_placement().
Expected<RunningApp> hold_running_app() noexcept;

// The message number of "Toravine.Quit" in this session (registered once).
Expected<unsigned int> quit_message() noexcept;
// Whether a message the main window received is the launcher's quit request:
// then the app closes its window and ends as the user's close would.
bool is_quit_request(unsigned int message) noexcept;

// The launcher's result codes an app meets when it asks for an install or an
// uninstall, and what each one means.
struct LauncherResult {
    unsigned long code = 0;
    // 0 and 1 (done; 1: some files go at the next restart).
    bool succeeded() const noexcept { return code == 0 || code == 1; }
    // 24: the user said no or refused the elevation prompt. Show nothing.
    bool declined() const noexcept { return code == 24; }
    // The meaning of the code in English, as the launcher's documentation
    // gives it ("any other failure" for a code it does not know).
    const wchar_t* meaning() const noexcept;
};

// The English meaning of a launcher result code.
const wchar_t* result_meaning(unsigned long code) noexcept;

// What the app asks the launcher for.
enum class Request {
    Install,    // "Install on this computer": Toravine.exe --install
    Uninstall,  // "Uninstall": Toravine.exe --uninstall
};

// The launcher a request goes to: TORAVINE_LAUNCHER; without it, for an
// uninstall only, the Toravine.exe beside this executable (the machine
// installation's). An install without TORAVINE_LAUNCHER is refused with
// ERROR_ENVVAR_NOT_FOUND: the installed app has nothing to install.
Expected<std::wstring> launcher_for(Request request) noexcept;

// A launcher started for a request; the process handle is closed with it.
class LauncherProcess {
public:
    LauncherProcess() noexcept = default;
    LauncherProcess(LauncherProcess&& other) noexcept;
    LauncherProcess& operator=(LauncherProcess&& other) noexcept;
    LauncherProcess(const LauncherProcess&) = delete;
    LauncherProcess& operator=(const LauncherProcess&) = delete;
    ~LauncherProcess();

    // The process handle (a HANDLE), for MsgWaitForMultipleObjects in a
    // message loop; owned by this object.
    void* native_handle() const noexcept { return process_; }
    // Waits for the launcher to end and returns its exit code.
    Expected<LauncherResult> wait() noexcept;

private:
    friend Expected<LauncherProcess> start_launcher(Request request, const std::wstring& launcher) noexcept;
    void* process_ = nullptr;
};

// The command line start_launcher gives the launcher: its quoted path, one
// space and the request's argument.
std::wstring launcher_command(Request request, const std::wstring& launcher);

// Starts the launcher with the request's one argument, without waiting. The
// launcher runs in the system folder, never in the app's folder: a process's
// working folder cannot be deleted while it runs, and the uninstall must
// delete the app's folder. A path with a double quote is no Windows path and
// is refused (ERROR_INVALID_NAME).
Expected<LauncherProcess> start_launcher(Request request, const std::wstring& launcher) noexcept;
// launcher_for(request), then start_launcher.
Expected<LauncherProcess> start_launcher(Request request) noexcept;

// Starts the launcher for the request and waits for its code. The install
// may take minutes and the uninstall asks this app to quit and waits for it:
// never call this on the thread that runs the main window's message loop.
Expected<LauncherResult> run_launcher(Request request) noexcept;

// The autostart value the uninstall removes: the quoted path of Toravine.exe
// in the machine installation folder (Program Files\Toravine), one space and
// "--minimized".
Expected<std::wstring> autostart_command() noexcept;
// Sets the user's autostart value to autostart_command(). Only for the
// machine installation: the value names the installed Toravine.exe, which is
// what starts the app there. Refused with ERROR_FILE_NOT_FOUND when there is
// no installed Toravine.exe.
Status enable_autostart() noexcept;
// Deletes the user's autostart value; an absent value is success.
Status disable_autostart() noexcept;
// Whether the user's autostart value is the one enable_autostart writes
// (letters A-Z compared without regard to case, as the uninstall does).
Expected<bool> autostart_enabled() noexcept;

}  // namespace toravine::app_kit

#endif  // TORAVINE_APP_KIT_H
