// The stand-in toravine_app.exe: a tiny application that honours the
// running-application contract the launcher relies on, for the demo and the
// end-to-end tests.
//
// While it runs it holds the mutex "Local\Toravine.App", owns a window of
// class "Toravine.MainWindow" that shows where it runs from, and quits when
// that window receives the registered message "Toravine.Quit". Run from the
// machine installation (started without TORAVINE_LAUNCHER) it also holds
// "Global\Toravine.Running.<session id>", the marker that keeps the machine
// install and uninstall away while the installed app runs; a copy in the
// user's own folder does not, so that it can ask for the machine install.
//
// All of that, and the talk with the launcher, goes through the app kit
// (app-kit/), as a real app's runner does.
//
// Its window offers what the app offers a user there:
//   "Install on this computer"  runs TORAVINE_LAUNCHER --install and shows the
//                               code it ends with; only in a copy started by a
//                               launcher (the installed app has nothing to install)
//   "Uninstall"                 runs TORAVINE_LAUNCHER --uninstall, or, without a
//                               launcher, the Toravine.exe next to the app; it does
//                               not wait: the uninstall asks the app to quit
//   Both start the launcher in the system folder (see start_launcher).
//
// Test controls (environment variables):
//   TORAVINE_RUNNER_RECORD             append one JSON line per start to this file:
//                                      {"args":[...],"cwd":"...","launcher":"..."|null,
//                                       "exe":"...","pid":N,"window":"top-level"|"message-only",
//                                       "folder_id":N|null,"running_marker":true|false}
//                                      (folder_id: the file index of the working folder, which
//                                      tells one copy of the app folder from another),
//                                      one once the window shows, with the screen point at the
//                                      middle of each button, for pressing it with the mouse:
//                                      {"shown":"top-level","controls":{"install":[x,y],
//                                       "uninstall":[x,y]},"pid":N}
//                                      and one per button pressed and per launcher ended:
//                                      {"pressed":"install"|"uninstall","command":"..."|null,
//                                       "started":true|false,"pid":N}
//                                      {"ended":"install"|"uninstall","code":N|null,"pid":N}
//                                      (an uninstall that closes the app first ends unrecorded)
//   TORAVINE_RUNNER_EXIT_AFTER_RECORD  exit right after recording the start
//   TORAVINE_RUNNER_IGNORE_QUIT        ignore "Toravine.Quit" (a close that fails)
//
// Exit codes: 0 normal end, 2 no window could be created, 3 the record could
// not be written, 4 the running-app mutexes could not be created.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "toravine/app_kit.h"
#include "win/handles.h"
#include "win/wide.h"
#include "win/windows_api.h"

#include <shellapi.h>

namespace {

namespace kit = toravine::app_kit;

using toravine::hex_lower;
using toravine::win::from_wide;
using toravine::win::UniqueFile;
using toravine::win::UniqueHandle;
using toravine::win::UniqueLocal;

constexpr int install_button_id = 101;
constexpr int uninstall_button_id = 102;
// Posted by a launcher waiter; lparam is the LauncherEnded it hands over.
constexpr UINT launcher_ended_message = WM_APP + 1;

// Window state; the stand-in has one UI thread and one window.
bool ignore_quit = false;
std::wstring window_text;
std::optional<std::wstring> launcher;     // TORAVINE_LAUNCHER as the app was started with it
std::optional<std::wstring> record_file;  // TORAVINE_RUNNER_RECORD
std::wstring exe_path;
HWND install_button = nullptr;

std::optional<std::wstring> environment(const wchar_t* name) {
    const DWORD needed = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) return std::nullopt;
    std::wstring value(needed, L'\0');
    // An empty value also reads back as 0: only a fresh error code tells the
    // two apart, not one left over from an earlier lookup.
    ::SetLastError(ERROR_SUCCESS);
    const DWORD written = ::GetEnvironmentVariableW(name, value.data(), needed);
    if (written == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    value.resize(written < needed ? written : 0);
    return value;
}

std::wstring module_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::wstring current_folder() {
    const DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
    if (needed == 0) return {};
    std::wstring path(needed, L'\0');
    const DWORD n = ::GetCurrentDirectoryW(needed, path.data());
    path.resize(n < needed ? n : 0);
    return path;
}

// The file index of the working folder, or none when it cannot be read.
std::optional<std::uint64_t> current_folder_id() {
    UniqueFile folder(::CreateFileW(L".", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(folder.get(), &info)) return std::nullopt;
    return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

std::vector<std::wstring> arguments_after_program() {
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (argv == nullptr) return {};
    UniqueLocal owner(reinterpret_cast<HLOCAL>(argv));
    std::vector<std::wstring> args;
    for (int i = 1; i < count; ++i) args.emplace_back(argv[i]);
    return args;
}

void append_json_string(std::string& out, std::wstring_view text) {
    out += '"';
    for (char c : from_wide(text)) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            out += hex_lower(std::span<const std::uint8_t>(&u, 1));
        } else {
            out += c;
        }
    }
    out += '"';
}

std::string pid_field() {
    return ",\"pid\":" + std::to_string(::GetCurrentProcessId()) + "}\n";
}

struct Controls {
    POINT install;
    POINT uninstall;
};

std::string start_record(const std::vector<std::wstring>& args, const std::wstring& exe, bool top_level,
                         bool running_marker) {
    std::string line = "{\"args\":[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) line += ',';
        append_json_string(line, args[i]);
    }
    line += "],\"cwd\":";
    append_json_string(line, current_folder());
    line += ",\"launcher\":";
    if (launcher) {
        append_json_string(line, *launcher);
    } else {
        line += "null";
    }
    line += ",\"exe\":";
    append_json_string(line, exe);
    line += ",\"pid\":" + std::to_string(::GetCurrentProcessId());
    line += top_level ? ",\"window\":\"top-level\"" : ",\"window\":\"message-only\"";
    const auto folder_id = current_folder_id();
    line += ",\"folder_id\":" + (folder_id ? std::to_string(*folder_id) : std::string("null"));
    line += running_marker ? ",\"running_marker\":true" : ",\"running_marker\":false";
    return line + "}\n";
}

// Written once the window is on the screen, so its buttons can be pressed.
std::string shown_record(const Controls& controls) {
    const auto point = [](POINT p) { return "[" + std::to_string(p.x) + "," + std::to_string(p.y) + "]"; };
    return "{\"shown\":\"top-level\",\"controls\":{\"install\":" + point(controls.install) +
           ",\"uninstall\":" + point(controls.uninstall) + "}" + pid_field();
}

// The screen point at the middle of a child window.
POINT middle_on_screen(HWND child) {
    RECT area{};
    ::GetClientRect(child, &area);
    POINT point{(area.left + area.right) / 2, (area.top + area.bottom) / 2};
    ::ClientToScreen(child, &point);
    return point;
}

// One write with append access, so lines of concurrent starts never interleave.
bool append_line(const std::wstring& file, const std::string& line) {
    UniqueFile out(::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return false;
    DWORD written = 0;
    return ::WriteFile(out.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) != FALSE &&
           written == line.size();
}

void record(const std::string& line) {
    if (record_file) append_line(*record_file, line);
}

std::string pressed_record(const char* button, const std::optional<std::wstring>& command, bool started) {
    std::string line = "{\"pressed\":\"";
    line += button;
    line += "\",\"command\":";
    if (command) {
        append_json_string(line, *command);
    } else {
        line += "null";
    }
    line += started ? ",\"started\":true" : ",\"started\":false";
    return line + pid_field();
}

enum class Button : WPARAM { Install, Uninstall };

const char* button_name(Button button) {
    return button == Button::Install ? "install" : "uninstall";
}

struct LauncherWait {
    kit::LauncherProcess process;
    HWND window;
    Button button;
};

// Posted by a launcher waiter when the launcher a button started has ended.
struct LauncherEnded {
    Button button;
    std::optional<DWORD> code;  // none: the exit code could not be read
};

// Waits for the launcher a button started on its own thread, so that the
// window keeps answering meanwhile (the machine install may take a while, and
// the uninstall's quit message must still reach it), then hands the result to
// the window.
DWORD WINAPI wait_for_launcher(void* parameter) {
    const std::unique_ptr<LauncherWait> wait(static_cast<LauncherWait*>(parameter));
    const auto result = wait->process.wait();
    auto ended = std::make_unique<LauncherEnded>(wait->button,
                                                 result ? std::optional<DWORD>(result->code) : std::optional<DWORD>());
    if (::PostMessageW(wait->window, launcher_ended_message, 0, reinterpret_cast<LPARAM>(ended.get()))) {
        static_cast<void>(ended.release());  // the window owns it now
    }
    return 0;
}

void set_status(HWND window, const std::wstring& status) {
    const auto line = window_text.find(L"\n\n");
    if (line != std::wstring::npos) window_text.resize(line);
    window_text += L"\n\n" + status;
    ::InvalidateRect(window, nullptr, TRUE);
}

// Starts the launcher for a button and waits for it in the background.
// Answers whether it started.
bool run_launcher(HWND window, Button button) {
    const kit::Request request = button == Button::Install ? kit::Request::Install : kit::Request::Uninstall;
    const auto path = kit::launcher_for(request);
    if (!path) {
        record(pressed_record(button_name(button), std::nullopt, false));
        return false;
    }
    auto process = kit::start_launcher(request, *path);
    record(pressed_record(button_name(button), kit::launcher_command(request, *path), process.has_value()));
    if (!process) {
        set_status(window, L"Could not start " + *path);
        return false;
    }
    auto wait = std::make_unique<LauncherWait>(std::move(*process), window, button);
    const UniqueHandle waiter(::CreateThread(nullptr, 0, wait_for_launcher, wait.get(), 0, nullptr));
    if (waiter) static_cast<void>(wait.release());  // the waiter thread owns it now
    return true;
}

void press_install(HWND window) {
    if (!run_launcher(window, Button::Install)) return;
    ::EnableWindow(install_button, FALSE);
    set_status(window, L"Installing on this computer...");
}

void press_uninstall(HWND window) {
    // The uninstall asks this app to quit; until then the window stays as it is.
    run_launcher(window, Button::Uninstall);
}

void launcher_ended(HWND window, const LauncherEnded& ended) {
    std::string line = "{\"ended\":\"";
    line += button_name(ended.button);
    line += "\",\"code\":";
    line += ended.code ? std::to_string(*ended.code) : std::string("null");
    record(line + pid_field());
    if (ended.button != Button::Install) return;
    ::EnableWindow(install_button, TRUE);
    if (!ended.code) {
        set_status(window, L"The install ended; its code could not be read.");
    } else if (*ended.code == 0 || *ended.code == 1) {
        set_status(window, L"Installed on this computer.");
    } else {
        const kit::LauncherResult result{*ended.code};
        if (result.declined()) {
            set_status(window, L"Not installed.");
        } else {
            set_status(window, L"The install did not finish (code " + std::to_wstring(result.code) + L"): " +
                                   result.meaning() + L".");
        }
    }
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (kit::is_quit_request(message)) {
        if (!ignore_quit) ::DestroyWindow(window);
        return 0;
    }
    switch (message) {
        case WM_COMMAND:
            if (HIWORD(wparam) == BN_CLICKED && LOWORD(wparam) == install_button_id) press_install(window);
            if (HIWORD(wparam) == BN_CLICKED && LOWORD(wparam) == uninstall_button_id) press_uninstall(window);
            return 0;
        case launcher_ended_message: {
            const std::unique_ptr<LauncherEnded> ended(reinterpret_cast<LauncherEnded*>(lparam));
            launcher_ended(window, *ended);
            return 0;
        }
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = ::BeginPaint(window, &paint);
            RECT area;
            ::GetClientRect(window, &area);
            ::InflateRect(&area, -12, -12);
            ::DrawTextW(dc, window_text.c_str(), -1, &area, DT_LEFT | DT_WORDBREAK | DT_NOPREFIX);
            ::EndPaint(window, &paint);
            return 0;
        }
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        default:
            return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
    exe_path = module_path();
    const std::wstring& exe = exe_path;
    const std::vector<std::wstring> args = arguments_after_program();
    ignore_quit = environment(L"TORAVINE_RUNNER_IGNORE_QUIT").has_value();
    // Registered before any window exists, as the app's first step, so that
    // the window is ready for the request the moment the launcher can find it.
    static_cast<void>(kit::quit_message());
    launcher = kit::launcher_from_environment();
    if (auto file = environment(L"TORAVINE_RUNNER_RECORD"); file && !file->empty()) record_file = std::move(file);

    // Held until the process ends: they tell the launcher the app runs. The
    // per-session marker belongs to the installed app only (no launcher).
    const auto running =
        kit::hold_running_app(launcher ? kit::Placement::UserCopy : kit::Placement::MachineInstallation);
    if (!running) return 4;

    window_text = L"Toravine stand-in app\nRunning from: " + exe;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kit::window_class_name;
    ::RegisterClassExW(&wc);
    HWND window = ::CreateWindowExW(0, kit::window_class_name, L"Toravine", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                    CW_USEDEFAULT, 640, 220, nullptr, nullptr, instance, nullptr);
    const bool top_level = window != nullptr;
    std::optional<Controls> controls;
    if (top_level) {
        const auto button = [&](const wchar_t* text, int x, int width, int id) {
            return ::CreateWindowExW(0, L"BUTTON", text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, x, 120,
                                     width, 32, window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance,
                                     nullptr);
        };
        install_button = button(L"Install on this computer", 12, 220, install_button_id);
        HWND uninstall_button = button(L"Uninstall", 244, 120, uninstall_button_id);
        // The installed app has nothing to install.
        if (install_button != nullptr && !launcher) ::EnableWindow(install_button, FALSE);
        if (install_button != nullptr && uninstall_button != nullptr) {
            controls = Controls{middle_on_screen(install_button), middle_on_screen(uninstall_button)};
        }
    }
    if (!top_level) {
        // No desktop to put a window on (a display-less test run): a
        // message-only window of the same class still receives the quit message.
        window = ::CreateWindowExW(0, kit::window_class_name, L"Toravine", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   instance, nullptr);
    }

    if (record_file &&
        !append_line(*record_file, start_record(args, exe, top_level, running->holds_running_marker()))) {
        return 3;
    }
    if (window == nullptr) return 2;
    if (environment(L"TORAVINE_RUNNER_EXIT_AFTER_RECORD")) return 0;

    if (top_level) {
        const bool minimized = args.size() == 1 && args[0] == L"--minimized";
        ::ShowWindow(window, minimized ? SW_SHOWMINNOACTIVE : show);
        ::UpdateWindow(window);
        if (controls) record(shown_record(*controls));
    }
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return 0;
}
