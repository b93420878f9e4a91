// Test helper: runs one dialog operation of the Windows Desktop, in the
// language the user's UI language selects, and ends with its answer.
//
//   desktop_probe.exe confirm_close_app       exit 1 (Yes) or 0
//   desktop_probe.exe ask_uninstall           exit 0 RemoveData, 1 KeepData, 2 Cancel
//   desktop_probe.exe confirm_delete_data     exit 1 (Yes) or 0
//   desktop_probe.exe show_uninstalled 0|1    exit 0 (1: a restart is pending)
//   desktop_probe.exe show_uninstall_error N  exit 0 (N: a decimal result code)
//   desktop_probe.exe show_close_failed       exit 0
//   desktop_probe.exe ui_language             exit 0 Portuguese, 1 English
//
// Exit 100 for an operation or argument it does not know.
#include <cstdint>
#include <cwchar>
#include <string_view>

#include "messages.h"
#include "win/desktop.h"

namespace {

constexpr int bad_arguments = 100;

bool parse_code(const wchar_t* text, std::uint32_t& code) {
    if (*text == L'\0') return false;
    std::uint64_t value = 0;
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
        if (*p < L'0' || *p > L'9') return false;
        value = value * 10 + static_cast<std::uint64_t>(*p - L'0');
        if (value > 0xFFFFFFFFu) return false;
    }
    code = static_cast<std::uint32_t>(value);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    using toravine::UninstallAnswer;
    if (argc < 2) return bad_arguments;
    const std::wstring_view operation = argv[1];
    const wchar_t* argument = argc > 2 ? argv[2] : nullptr;
    const toravine::win::WinDesktop desktop;
    const auto& texts = toravine::uninstall_texts(desktop.ui_language());

    if (operation == L"ui_language") return desktop.ui_language() == toravine::Language::Portuguese ? 0 : 1;
    if (operation == L"confirm_close_app") return desktop.confirm_close_app(texts) ? 1 : 0;
    if (operation == L"ask_uninstall") return static_cast<int>(desktop.ask_uninstall(texts));
    if (operation == L"confirm_delete_data") return desktop.confirm_delete_data(texts) ? 1 : 0;
    if (operation == L"show_close_failed") {
        desktop.show_close_failed(texts);
        return 0;
    }
    if (operation == L"show_uninstalled" && argument != nullptr) {
        const std::wstring_view pending = argument;
        if (pending != L"0" && pending != L"1") return bad_arguments;
        desktop.show_uninstalled(texts, pending == L"1");
        return 0;
    }
    std::uint32_t code = 0;
    if (operation == L"show_uninstall_error" && argument != nullptr && parse_code(argument, code)) {
        desktop.show_uninstall_error(texts, code);
        return 0;
    }
    return bad_arguments;
}
