// A runner's main with the app kit: one window that honours the launcher's
// quit request, an "Install on this computer" command for the user's copy,
// and the running-app mutexes held for the whole life of the process.
#include <windows.h>

#include <string>
#include <thread>

#include "toravine/app_kit.h"

namespace kit = toravine::app_kit;

namespace {

constexpr UINT install_ended = WM_APP + 1;   // wparam: the launcher's code
constexpr UINT install_failed = WM_APP + 2;  // wparam: the Win32 error

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (kit::is_quit_request(message)) {
        // The uninstall asks the app to go: close as the user's close would.
        ::DestroyWindow(window);
        return 0;
    }
    switch (message) {
        case WM_KEYDOWN:
            if (wparam == 'I' && kit::current_placement() == kit::Placement::UserCopy) {
                // The install waits for the elevation prompt and the install
                // itself: wait on another thread, never in the message loop.
                std::thread([window] {
                    const auto result = kit::run_launcher(kit::Request::Install);
                    if (result) {
                        ::PostMessageW(window, install_ended, result->code, 0);
                    } else {
                        ::PostMessageW(window, install_failed, result.error().system_error, 0);
                    }
                }).detach();
            }
            return 0;
        case install_ended: {
            const kit::LauncherResult result{static_cast<unsigned long>(wparam)};
            if (result.succeeded()) {
                ::SetWindowTextW(window, L"Installed on this computer");
            } else if (!result.declined()) {
                const std::wstring text = L"Not installed (code " + std::to_wstring(result.code) + L"): ";
                ::SetWindowTextW(window, (text + result.meaning()).c_str());
            }
            return 0;
        }
        case install_failed:
            ::SetWindowTextW(window, L"The installer could not be started");
            return 0;
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        default:
            return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR command_line, int show) {
    // Held until wWinMain returns: the launcher sees the app running.
    const auto running = kit::hold_running_app();
    if (!running) return 1;

    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = instance;
    window_class.lpszClassName = kit::window_class_name;
    if (::RegisterClassExW(&window_class) == 0) return 2;
    HWND window = ::CreateWindowExW(0, kit::window_class_name, L"Toravine", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                    CW_USEDEFAULT, 800, 600, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return 2;
    // Started by the autostart value: come up minimized.
    const bool minimized = std::wstring(command_line) == kit::minimized_argument;
    ::ShowWindow(window, minimized ? SW_SHOWMINNOACTIVE : show);

    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return 0;
}
