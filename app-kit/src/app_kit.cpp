/*
 * Turns the launcher's contract into Win32 calls: named mutexes show that the app runs, a
 * registered message asks it to quit, child processes carry install and uninstall requests, and a
 * registry value starts it at logon. The environment variable steers most of this:
 * current_placement decides from it which mutexes are held, and launcher_for which executable is
 * started. A request flows from launcher_for through start_launcher to LauncherProcess::wait,
 * which turns the exit code into a LauncherResult. Failures travel back as an Error naming the
 * call, while handles sit in move-only objects that close them when destroyed.
 */
#include "toravine/app_kit.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <cstddef>
#include <string>

namespace toravine::app_kit {

namespace {

// Call this straight after the failed call: another Win32 call in between may overwrite the
// thread's last error.
Error last_error(const char* call) noexcept {
    return Error{::GetLastError(), call};
}

// Registry functions return their status and do not report through GetLastError, so the status is
// passed in.
Error status_error(LSTATUS status, const char* call) noexcept {
    return Error{static_cast<unsigned long>(status), call};
}

// Takes the handle by reference and nulls it, so a second call on the same member, or a call on a
// moved-from object, does nothing.
void close_handle(void*& handle) noexcept {
    if (handle != nullptr) ::CloseHandle(static_cast<HANDLE>(handle));
    handle = nullptr;
}

// An environment variable; none when unset. An empty value counts as unset:
// it names no launcher.
std::optional<std::wstring> environment(const wchar_t* name) {
    // With no buffer the call returns the size including the terminator, and with a large enough
    // one the length without it. An eight-character path gives needed 9 and written 8; a set but
    // empty variable gives 1 and then 0, which ends as nullopt below.
    const DWORD needed = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) return std::nullopt;
    std::wstring value(needed, L'\0');
    const DWORD written = ::GetEnvironmentVariableW(name, &value[0], needed);
    // The variable may change between the two calls; a value that grew is
    // read again on the next call, not half here.
    if (written == 0 || written >= needed) return std::nullopt;
    value.resize(written);
    return value;
}

// The path of the running executable. GetModuleFileNameW does not report the size it needs: a
// cut-off path returns the full buffer size, so only a result below that size is complete.
Expected<std::wstring> module_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) return last_error("GetModuleFileNameW");
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        // The buffer doubles from 260 characters: 520, 1040 and so on to 33280. That last size is
        // past the longest Windows path, so a path that still does not fit is an error and the
        // loop ends.
        if (path.size() >= 32768) return Error{ERROR_FILENAME_EXCED_RANGE, "GetModuleFileNameW"};
        path.resize(path.size() * 2);
    }
}

Expected<std::wstring> system_folder() {
    const UINT needed = ::GetSystemDirectoryW(nullptr, 0);
    if (needed == 0) return last_error("GetSystemDirectoryW");
    // The size query counts the terminator and the second call does not, so the string is cut to n
    // afterwards.
    std::wstring path(needed, L'\0');
    const UINT n = ::GetSystemDirectoryW(&path[0], needed);
    if (n == 0 || n >= needed) return last_error("GetSystemDirectoryW");
    path.resize(n);
    return path;
}

// The 64-bit Program Files folder, without trailing backslashes.
Expected<std::wstring> program_files() {
    PWSTR folder = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_ProgramFilesX64, 0, nullptr, &folder);
    if (FAILED(result)) {
        ::CoTaskMemFree(folder);
        return Error{static_cast<unsigned long>(result), "SHGetKnownFolderPath"};
    }
    std::wstring path(folder);
    ::CoTaskMemFree(folder);
    while (!path.empty() && path.back() == L'\\') path.pop_back();
    // A folder made only of backslashes is empty by now; going on would build a path from the root
    // of the current drive.
    if (path.empty()) return Error{ERROR_PATH_NOT_FOUND, "SHGetKnownFolderPath"};
    return path;
}

// Only builds the path, such as C:\Program Files\Toravine\Toravine.exe. Whether that file exists
// is checked by enable_autostart, not here.
Expected<std::wstring> installed_launcher_path() {
    auto folder = program_files();
    if (!folder) return folder.error();
    return *folder + L"\\" + installation_folder_name + L"\\" + installed_launcher_name;
}

// Maps A-Z alone and does not depend on the locale: L'Q' is 81, and 81 - 65 + 97 gives 113, L'q'.
// Other characters, accented letters included, come back unchanged.
wchar_t ascii_lower(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// Comparing sizes first is valid because ascii_lower maps one character to one character, and it
// keeps b[i] in range.
bool same_ignoring_ascii_case(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// One row of the table result_meaning searches from the front. The codes have gaps, such as 2 to
// 9, so a code is matched by value and cannot serve as an index.
struct CodeMeaning {
    unsigned long code;
    const wchar_t* meaning;
};

// The launcher's result codes with their documented meanings.
constexpr CodeMeaning code_meanings[] = {
    {0, L"success"},
    {1, L"success; some files are deleted at the next restart"},
    {10, L"the machine-wide run is not elevated"},
    {11, L"wrong arguments, or --service"},
    {12, L"this executable carries no payload"},
    {13, L"the carried payload is damaged (digest or content)"},
    {14, L"the executable is not on a local fixed drive"},
    {15, L"a folder cannot be examined, is not plain or not trusted"},
    {16, L"the app is (or may be) running, or did not close"},
    {17, L"a newer version is already installed"},
    {18, L"a folder could not be cleared, created, filled or moved"},
    {19, L"the firewall rules could not be listed, removed or added"},
    {20, L"the Start-menu shortcut could not be created or deleted"},
    {21, L"the uninstall entry or the restart list is unusable"},
    {22, L"not the installed copy, or run from the wrong place"},
    {23, L"the carried payload ended early"},
    {24, L"the user said no, or refused the elevation prompt"},
    {25, L"a restart-time rename touches the installation"},
    {26, L"an untrusted installation folder could not move aside"},
    {27, L"others may change the executable or a folder above it"},
    {28, L"the platform refused the executable's path"},
    {29, L"the app start runs elevated (or cannot tell)"},
    {30, L"another install or uninstall is running"},
    {99, L"any other failure"},
};

}  // namespace

// Reads the environment at each call, so a change to the variable within this process changes the
// answer. An empty variable counts as the machine installation.
Placement current_placement() noexcept {
    return launcher_from_environment() ? Placement::UserCopy : Placement::MachineInstallation;
}

std::optional<std::wstring> launcher_from_environment() noexcept {
    return environment(launcher_variable);
}

// The source is left with null handles, so its destructor closes nothing and the mutexes stay held
// without a gap.
RunningApp::RunningApp(RunningApp&& other) noexcept
    : app_mutex_(std::exchange(other.app_mutex_, nullptr)),
      running_marker_(std::exchange(other.running_marker_, nullptr)),
      another_copy_runs_(other.another_copy_runs_) {}

RunningApp& RunningApp::operator=(RunningApp&& other) noexcept {
    if (this != &other) {
        // This object's own handles are closed before the new ones are taken over; otherwise they
        // would leak and keep their names alive. The self-assignment check above stops release
        // from closing the very handles being moved.
        release();
        app_mutex_ = std::exchange(other.app_mutex_, nullptr);
        running_marker_ = std::exchange(other.running_marker_, nullptr);
        another_copy_runs_ = other.another_copy_runs_;
    }
    return *this;
}

RunningApp::~RunningApp() {
    release();
}

void RunningApp::release() noexcept {
    close_handle(running_marker_);
    close_handle(app_mutex_);
}

// On an early return, the Error is built before held is destroyed, so closing the first mutex
// cannot change the reported code. That destruction is also what leaves nothing held after a
// failure.
Expected<RunningApp> hold_running_app(Placement placement) noexcept {
    RunningApp held;
    // Not owned, only held open: the launcher asks whether the name exists,
    // and it exists exactly as long as some copy keeps a handle to it.
    held.app_mutex_ = ::CreateMutexW(nullptr, FALSE, app_mutex_name);
    if (held.app_mutex_ == nullptr) return last_error("CreateMutexW");
    // CreateMutexW also succeeds when the name exists and tells the difference only through the
    // last error, so this must directly follow the null check, before another Win32 call.
    held.another_copy_runs_ = ::GetLastError() == ERROR_ALREADY_EXISTS;
    if (placement == Placement::MachineInstallation) {
        DWORD session = 0;
        if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return last_error("ProcessIdToSessionId");
        // Session 2 gives "Global\Toravine.Running.2". The Global prefix makes the name visible
        // from other sessions, and the number keeps their markers apart.
        const std::wstring name = running_marker_prefix + std::to_wstring(session);
        held.running_marker_ = ::CreateMutexW(nullptr, FALSE, name.c_str());
        if (held.running_marker_ == nullptr) return last_error("CreateMutexW");
    }
    return Expected<RunningApp>(std::move(held));
}

Expected<RunningApp> hold_running_app() noexcept {
    return hold_running_app(current_placement());
}

Expected<unsigned int> quit_message() noexcept {
    // The number is the same for the whole session, so once is enough.
    static const UINT message = ::RegisterWindowMessageW(quit_message_name);
    if (message == 0) return Error{ERROR_INVALID_FUNCTION, "RegisterWindowMessageW"};
    return static_cast<unsigned int>(message);
}

// If the registration failed there is no number to compare, and no message counts as a quit
// request. Registered messages start at 0xC000, so they cannot collide with an app's own WM_APP
// values.
bool is_quit_request(unsigned int message) noexcept {
    const auto quit = quit_message();
    return quit && message == *quit;
}

// A code outside the table gets the same text as 99, so the result is never null. The strings are
// literals and need no freeing.
const wchar_t* result_meaning(unsigned long code) noexcept {
    for (const CodeMeaning& entry : code_meanings) {
        if (entry.code == code) return entry.meaning;
    }
    return L"any other failure";
}

const wchar_t* LauncherResult::meaning() const noexcept {
    return result_meaning(code);
}

// The variable wins for both requests, so a user's copy sends its uninstall to the launcher that
// deployed it. Only an uninstall goes on to look beside the executable.
Expected<std::wstring> launcher_for(Request request) noexcept {
    if (auto launcher = launcher_from_environment()) return std::move(*launcher);
    if (request == Request::Install) return Error{ERROR_ENVVAR_NOT_FOUND, "GetEnvironmentVariableW"};
    auto exe = module_path();
    if (!exe) return exe.error();
    const std::size_t slash = exe->find_last_of(L'\\');
    if (slash == std::wstring::npos || slash == 0) return Error{ERROR_BAD_PATHNAME, "GetModuleFileNameW"};
    // Keeps the backslash: in C:\T\toravine_app.exe it is at index 4, so the first five
    // characters, C:\T\, are joined with Toravine.exe.
    return exe->substr(0, slash + 1) + installed_launcher_name;
}

LauncherProcess::LauncherProcess(LauncherProcess&& other) noexcept : process_(std::exchange(other.process_, nullptr)) {}

LauncherProcess& LauncherProcess::operator=(LauncherProcess&& other) noexcept {
    if (this != &other) {
        // The handle held so far is closed without waiting; a launcher it refers to keeps running.
        close_handle(process_);
        process_ = std::exchange(other.process_, nullptr);
    }
    return *this;
}

LauncherProcess::~LauncherProcess() {
    close_handle(process_);
}

// The handle stays open afterwards, so a second call returns the same code at once. A
// default-constructed or moved-from object has no process and gets ERROR_INVALID_HANDLE.
Expected<LauncherResult> LauncherProcess::wait() noexcept {
    if (process_ == nullptr) return Error{ERROR_INVALID_HANDLE, "WaitForSingleObject"};
    if (::WaitForSingleObject(static_cast<HANDLE>(process_), INFINITE) != WAIT_OBJECT_0) {
        return last_error("WaitForSingleObject");
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(static_cast<HANDLE>(process_), &code)) return last_error("GetExitCodeProcess");
    LauncherResult result;
    result.code = code;
    return result;
}

// Gives, for example, "C:\T\Toravine.exe" --install, quotes included. It does not check the path;
// start_launcher refuses a double quote before calling it.
std::wstring launcher_command(Request request, const std::wstring& launcher) {
    std::wstring command = L"\"" + launcher + L"\" ";
    command += request == Request::Install ? install_argument : uninstall_argument;
    return command;
}

Expected<LauncherProcess> start_launcher(Request request, const std::wstring& launcher) noexcept {
    // The path is both the program and, quoted, the first word of the command
    // line, so nothing in it can add an argument.
    if (launcher.empty() || launcher.find(L'"') != std::wstring::npos || launcher.find(L'\0') != std::wstring::npos) {
        return Error{ERROR_INVALID_NAME, "CreateProcessW"};
    }
    auto working_folder = system_folder();
    if (!working_folder) return working_folder.error();
    std::wstring command = launcher_command(request, launcher);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write to the command line, hence the mutable string. No handles are
    // inherited, and the null environment gives the launcher a copy of this process's own,
    // TORAVINE_LAUNCHER included.
    if (!::CreateProcessW(launcher.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, working_folder->c_str(),
                          &startup, &info)) {
        return last_error("CreateProcessW");
    }
    ::CloseHandle(info.hThread);
    LauncherProcess started;
    // From here the object owns the process handle, and moving it into the result leaves started
    // empty.
    started.process_ = info.hProcess;
    return Expected<LauncherProcess>(std::move(started));
}

Expected<LauncherProcess> start_launcher(Request request) noexcept {
    const auto launcher = launcher_for(request);
    if (!launcher) return launcher.error();
    return start_launcher(request, *launcher);
}

Expected<LauncherResult> run_launcher(Request request) noexcept {
    auto started = start_launcher(request);
    if (!started) return started.error();
    // The wait has no time limit. The process handle closes when started goes out of scope, after
    // the code has been read.
    return started->wait();
}

Expected<std::wstring> autostart_command() noexcept {
    auto launcher = installed_launcher_path();
    if (!launcher) return launcher.error();
    return L"\"" + *launcher + L"\" " + minimized_argument;
}

Status enable_autostart() noexcept {
    const auto launcher = installed_launcher_path();
    if (!launcher) return launcher.error();
    // Checked before writing, so that the value never names a launcher that was absent at this
    // moment.
    if (::GetFileAttributesW(launcher->c_str()) == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        // No installation folder at all is the same answer as no launcher in it.
        return Error{error == ERROR_PATH_NOT_FOUND ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND) : error,
                     "GetFileAttributesW"};
    }
    const std::wstring command = L"\"" + *launcher + L"\" " + minimized_argument;
    // REG_SZ data counts bytes and includes the terminator: a command of 52 characters is stored
    // as 53 * 2 = 106 bytes.
    const auto bytes = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
    const LSTATUS status =
        ::RegSetKeyValueW(HKEY_CURRENT_USER, autostart_key, autostart_value_name, REG_SZ, command.c_str(), bytes);
    if (status != ERROR_SUCCESS) return status_error(status, "RegSetKeyValueW");
    return {};
}

Status disable_autostart() noexcept {
    const LSTATUS status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, autostart_key, autostart_value_name);
    // A missing value and a missing key both mean there is nothing to delete, so repeated calls
    // succeed.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND && status != ERROR_PATH_NOT_FOUND) {
        return status_error(status, "RegDeleteKeyValueW");
    }
    return {};
}

Expected<bool> autostart_enabled() noexcept {
    const auto expected = autostart_command();
    if (!expected) return expected.error();
    DWORD bytes = 0;
    LSTATUS status =
        ::RegGetValueW(HKEY_CURRENT_USER, autostart_key, autostart_value_name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return false;
    if (status != ERROR_SUCCESS) return status_error(status, "RegGetValueW");
    // Rounds an odd byte count up and leaves room for one more terminator: 106 bytes give 107 / 2
    // + 1 = 54 characters. A value that outgrows this before the second read comes back as an
    // error, not cut short.
    std::wstring value((bytes + 1) / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    status = ::RegGetValueW(HKEY_CURRENT_USER, autostart_key, autostart_value_name, RRF_RT_REG_SZ, nullptr, &value[0],
                            &bytes);
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return false;
    if (status != ERROR_SUCCESS) return status_error(status, "RegGetValueW");
    // Cuts at the first null, since the buffer is longer than the text and the size comparison
    // would otherwise fail.
    value.resize(value.find(L'\0') == std::wstring::npos ? value.size() : value.find(L'\0'));
    return same_ignoring_ascii_case(value, *expected);
}

}  // namespace toravine::app_kit
