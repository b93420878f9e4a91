/*
 * Starts a program elevated, waits for it and reports its exit code, or why there is none.
 */
#include "run_elevated.h"

#include "elevated_launch.h"
#include "win/handles.h"
#include "win/wide.h"
#include "win/windows_api.h"

#include <shellapi.h>

namespace toravine::win {

// unstarted_run receives the raw GetLastError value, so the shared constant must match the Windows
// one.
static_assert(error_cancelled == ERROR_CANCELLED);

ElevatedRun run_elevated(std::string_view exe, std::string_view parameters) {
    const auto file = to_wide(exe);
    const auto arguments = to_wide(parameters);
    if (!file || !arguments) return ElevatedRun::failed();

    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // Without SEE_MASK_NOCLOSEPROCESS the shell returns no process handle to wait on.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.hwnd = nullptr;
    info.lpVerb = L"runas";
    info.lpFile = file->c_str();
    info.lpParameters = arguments->c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) return unstarted_run(::GetLastError());
    // The shell can report success without handing over a process, and then there is no exit code
    // to read.
    if (info.hProcess == nullptr || info.hProcess == INVALID_HANDLE_VALUE) return ElevatedRun::failed();
    const UniqueHandle process(info.hProcess);
    if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return ElevatedRun::failed();
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) return ElevatedRun::failed();
    return ElevatedRun::exited(code);
}

}  // namespace toravine::win
