// Test helper: stands in for the application runner and records how it was
// started. It takes no arguments of its own (the runner takes none but
// --minimized); everything it needs comes from the environment:
//
//   TORAVINE_PROBE_OUT   the file to write (required)
//   TORAVINE_PROBE_GATE  the name of an event to wait for first (optional,
//                        at most 60 s), so the starter can show that it did
//                        not wait for this process
//
// The report is UTF-8, one "key=value" line each:
//   pid=<process id>
//   gate=open | timeout | missing | none
//   cmdline=<the raw command line>
//   arg=<argument>      one line per argument after the program name
//   cwd=<working folder>
//   errormode=<the process error mode, in decimal>
//   env=<NAME=value>    one line per entry of the environment block
// It is written under a temporary name and renamed into place, so a reader
// that sees the file sees all of it.
#include <cwchar>
#include <memory>
#include <string>
#include <string_view>

#include "win/handles.h"
#include "win/wide.h"
#include "win/windows_api.h"

namespace {

using toravine::win::from_wide;
using toravine::win::UniqueFile;
using toravine::win::UniqueHandle;

std::wstring variable(const wchar_t* name) {
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
    value.resize(length < size ? length : 0);
    return value;
}

const char* wait_for_gate() {
    const std::wstring name = variable(L"TORAVINE_PROBE_GATE");
    if (name.empty()) return "none";
    const UniqueHandle gate(::OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
    if (!gate) return "missing";
    return ::WaitForSingleObject(gate.get(), 60'000) == WAIT_OBJECT_0 ? "open" : "timeout";
}

void line(std::string& out, std::string_view key, std::wstring_view value) {
    out.append(key);
    out.push_back('=');
    out.append(from_wide(value));
    out.push_back('\n');
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring out_path = variable(L"TORAVINE_PROBE_OUT");
    if (out_path.empty()) {
        std::fwprintf(stderr, L"env_probe: TORAVINE_PROBE_OUT is not set\n");
        return 2;
    }

    std::string report = "pid=" + std::to_string(::GetCurrentProcessId()) + "\n";
    report += std::string("gate=") + wait_for_gate() + "\n";
    line(report, "cmdline", ::GetCommandLineW());
    for (int i = 1; i < argc; ++i) line(report, "arg", argv[i]);

    const DWORD cwd_size = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring cwd(cwd_size, L'\0');
    cwd.resize(::GetCurrentDirectoryW(cwd_size, cwd.data()));
    line(report, "cwd", cwd);
    report += "errormode=" + std::to_string(::GetErrorMode()) + "\n";

    struct FreeStrings {
        void operator()(wchar_t* p) const { ::FreeEnvironmentStringsW(p); }
    };
    const std::unique_ptr<wchar_t, FreeStrings> block(::GetEnvironmentStringsW());
    for (const wchar_t* p = block.get(); p != nullptr && *p != L'\0'; p += std::wcslen(p) + 1) line(report, "env", p);

    const std::wstring temporary = out_path + L".partial";
    {
        const UniqueFile file(
            ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        if (!file || !::WriteFile(file.get(), report.data(), static_cast<DWORD>(report.size()), &written, nullptr) ||
            written != report.size()) {
            std::fwprintf(stderr, L"env_probe: cannot write %ls (%lu)\n", temporary.c_str(), ::GetLastError());
            return 3;
        }
    }
    if (!::MoveFileExW(temporary.c_str(), out_path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        std::fwprintf(stderr, L"env_probe: cannot rename to %ls (%lu)\n", out_path.c_str(), ::GetLastError());
        return 4;
    }
    return 0;
}
