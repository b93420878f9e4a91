// The restart-time rename lists the system keeps under the Session Manager
// key: both values, sources and targets alike.
#include <algorithm>
#include <vector>

#include "machine/pending_renames.h"
#include "machine.h"
#include "registry.h"

namespace toravine::win {

namespace {

constexpr const wchar_t* session_manager_key = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";

// Appends the paths of one value; a missing value (or key) adds nothing.
Status append_paths_of(const wchar_t* value, std::vector<std::string>& paths) {
    DWORD size = 0;
    LSTATUS status =
        ::RegGetValueW(HKEY_LOCAL_MACHINE, session_manager_key, value, RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return {};
    if (status != ERROR_SUCCESS) return fail(registry_error(status, "RegGetValueW(pending renames size)"));

    // Whole units plus two zero units, so that the list ends inside the
    // buffer even when the stored data lack their terminating NULs.
    std::vector<char16_t> buffer(size / 2 + size % 2 + 2, u'\0');
    DWORD returned = static_cast<DWORD>(buffer.size() * sizeof(char16_t));
    status = ::RegGetValueW(HKEY_LOCAL_MACHINE, session_manager_key, value, RRF_RT_REG_MULTI_SZ, nullptr, buffer.data(),
                            &returned);
    if (status != ERROR_SUCCESS) return fail(registry_error(status, "RegGetValueW(pending renames)"));

    const std::size_t units = std::min<std::size_t>(returned / 2 + returned % 2, buffer.size());
    for (auto& path : pending_rename_paths(std::u16string_view(buffer.data(), units))) {
        paths.push_back(std::move(path));
    }
    return {};
}

}  // namespace

Result<std::vector<std::string>> WinMachine::pending_file_renames() const {
    std::vector<std::string> paths;
    for (const wchar_t* value : {L"PendingFileRenameOperations", L"PendingFileRenameOperations2"}) {
        if (auto appended = append_paths_of(value, paths); !appended) return fail(appended.error());
    }
    return paths;
}

}  // namespace toravine::win
