// The stand-in toravine_app.exe: a tiny application that honours the
// running-application contract the launcher relies on, for the demo and the
// end-to-end tests.
//
// While it runs it holds the mutexes "Local\Toravine.App" and
// "Global\Toravine.Running.<session id>", owns a window of class
// "Toravine.MainWindow" that shows where it runs from, and quits when that
// window receives the registered message "Toravine.Quit".
//
// Test controls (environment variables):
//   TORAVINE_RUNNER_RECORD             append one JSON line per start to this file:
//                                      {"args":[...],"cwd":"...","launcher":"..."|null,
//                                       "exe":"...","pid":N,"window":"top-level"|"message-only",
//                                       "folder_id":N|null}
//                                      (folder_id: the file index of the working folder, which
//                                      tells one copy of the app folder from another)
//   TORAVINE_RUNNER_EXIT_AFTER_RECORD  exit right after recording
//   TORAVINE_RUNNER_IGNORE_QUIT        ignore "Toravine.Quit" (a close that fails)
//
// Exit codes: 0 normal end, 2 no window could be created, 3 the record could
// not be written.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ascii.h"
#include "win/handles.h"
#include "win/wide.h"
#include "win/windows_api.h"

#include <shellapi.h>

namespace {

using toravine::hex_lower;
using toravine::win::from_wide;
using toravine::win::to_wide;
using toravine::win::UniqueFile;
using toravine::win::UniqueHandle;
using toravine::win::UniqueLocal;

constexpr wchar_t window_class[] = L"Toravine.MainWindow";

// Window state; the stand-in has one thread and one window.
UINT quit_message = 0;
bool ignore_quit = false;
std::wstring window_text;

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

std::string start_record(const std::vector<std::wstring>& args, const std::optional<std::wstring>& launcher,
                         const std::wstring& exe, bool top_level) {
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
    line += ",\"folder_id\":" + (folder_id ? std::to_string(*folder_id) : std::string("null")) + "}\n";
    return line;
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

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == quit_message && quit_message != 0) {
        if (!ignore_quit) ::DestroyWindow(window);
        return 0;
    }
    switch (message) {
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
    const std::wstring exe = module_path();
    const std::vector<std::wstring> args = arguments_after_program();
    ignore_quit = environment(L"TORAVINE_RUNNER_IGNORE_QUIT").has_value();
    quit_message = ::RegisterWindowMessageW(L"Toravine.Quit");

    // Held until the process ends: they tell the launcher the app runs.
    DWORD session = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    const auto running_name = to_wide("Global\\Toravine.Running." + std::to_string(session));
    UniqueHandle app_mutex(::CreateMutexW(nullptr, FALSE, L"Local\\Toravine.App"));
    UniqueHandle running_mutex(running_name ? ::CreateMutexW(nullptr, FALSE, running_name->c_str()) : nullptr);

    window_text = L"Toravine stand-in app\nRunning from: " + exe;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = window_class;
    ::RegisterClassExW(&wc);
    HWND window = ::CreateWindowExW(0, window_class, L"Toravine", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                    640, 160, nullptr, nullptr, instance, nullptr);
    const bool top_level = window != nullptr;
    if (!top_level) {
        // No desktop to put a window on (a display-less test run): a
        // message-only window of the same class still receives the quit message.
        window =
            ::CreateWindowExW(0, window_class, L"Toravine", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    }

    if (const auto record = environment(L"TORAVINE_RUNNER_RECORD"); record && !record->empty()) {
        if (!append_line(*record, start_record(args, environment(L"TORAVINE_LAUNCHER"), exe, top_level))) return 3;
    }
    if (window == nullptr) return 2;
    if (environment(L"TORAVINE_RUNNER_EXIT_AFTER_RECORD")) return 0;

    if (top_level) {
        const bool minimized = args.size() == 1 && args[0] == L"--minimized";
        ::ShowWindow(window, minimized ? SW_SHOWMINNOACTIVE : show);
        ::UpdateWindow(window);
    }
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return 0;
}
