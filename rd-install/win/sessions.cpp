// Whether a copy of the application runs in any session of the machine:
// each session's running marker is looked for by name, never created.
#include "windows_api.h"
// These need <windows.h> first.
#include <wtsapi32.h>

#include <vector>

#include "machine/machine_rules.h"
#include "handles.h"
#include "machine.h"
#include "system_dll.h"
#include "wide.h"

namespace toravine::win {

namespace {

// wtsapi32 is not a KnownDLL: it is loaded from System32 when needed.
using EnumerateSessionsFn = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, PWTS_SESSION_INFOW*, DWORD*);
using FreeMemoryFn = void(WINAPI*)(PVOID);

Result<std::vector<std::uint32_t>> session_ids() {
    const auto enumerate = system_function<EnumerateSessionsFn>(L"wtsapi32.dll", "WTSEnumerateSessionsW");
    const auto free_memory = system_function<FreeMemoryFn>(L"wtsapi32.dll", "WTSFreeMemory");
    if (enumerate == nullptr || free_memory == nullptr) {
        return fail(Error::other("wtsapi32 is not available", ::GetLastError()));
    }

    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    if (!enumerate(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
        return fail(Error::other("WTSEnumerateSessionsW failed", ::GetLastError()));
    }
    // Every session the system lists, whatever its connection state.
    std::vector<std::uint32_t> ids;
    ids.reserve(count);
    for (DWORD i = 0; i < count; ++i) ids.push_back(sessions[i].SessionId);
    free_memory(sessions);
    return ids;
}

MarkerOpenResult open_marker(std::string_view name) {
    const auto wide = to_wide(name);
    if (!wide) return std::unexpected(static_cast<std::uint32_t>(ERROR_INVALID_NAME));
    const UniqueHandle marker(::OpenMutexW(SYNCHRONIZE, FALSE, wide->c_str()));
    if (!marker) return std::unexpected(static_cast<std::uint32_t>(::GetLastError()));
    return {};
}

}  // namespace

Result<std::vector<RunState>> WinMachine::session_run_states() const {
    const auto ids = session_ids();
    if (!ids) return fail(ids.error());
    return run_states_for_sessions(*ids, open_marker);
}

}  // namespace toravine::win
