#include "app_start_win.h"

#include <cstring>
#include <memory>
#include <vector>

#include "acl.h"
#include "win/acl_readers.h"
#include "win/handles.h"
#include "win/process_info.h"
#include "win/wide.h"
#include "win/windows_api.h"
#include "winpath.h"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

namespace toravine::win {

namespace {

constexpr std::string_view system_root_path = "\\\\?\\GLOBALROOT\\SystemRoot";

Error last_error(std::string message = {}) { return Error::win32(::GetLastError(), std::move(message)); }

// CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN, as Windows orders and
// matches environment names.
int compare_names(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE);
}

// The name of one "NAME=value" entry. Entries such as "=C:=C:\x" keep their
// leading '=' as part of the name.
std::wstring_view entry_name(std::wstring_view entry) {
    const auto eq = entry.find(L'=', 1);
    return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

// The launcher's own environment with TORAVINE_LAUNCHER removed and, when
// given, set again to value; kept in the system's case-insensitive order.
Result<std::vector<wchar_t>> child_environment(std::optional<std::string_view> value) {
    const std::wstring name(launcher_variable.begin(), launcher_variable.end());
    std::optional<std::wstring> assignment;
    if (value) {
        auto wide_value = to_wide(*value);
        if (!wide_value) return fail(Error::other("runner start: text is not valid Unicode"));
        assignment = name + L"=" + *wide_value;
    }

    struct FreeStrings {
        void operator()(wchar_t* p) const { ::FreeEnvironmentStringsW(p); }
    };
    // Without its own block the child would start with an environment of
    // one variable, not the launcher's: that is a failure, not a start.
    std::unique_ptr<wchar_t, FreeStrings> block(::GetEnvironmentStringsW());
    if (!block) return fail(last_error("GetEnvironmentStringsW"));
    std::vector<wchar_t> out;
    bool placed = !assignment;
    auto place = [&] {
        out.insert(out.end(), assignment->begin(), assignment->end());
        out.push_back(L'\0');
        placed = true;
    };
    for (const wchar_t* p = block.get(); *p != L'\0'; p += std::wcslen(p) + 1) {
        const std::wstring_view entry(p);
        const std::wstring_view entry_key = entry_name(entry);
        const int order = compare_names(entry_key, name);
        if (order == CSTR_EQUAL) continue;
        if (!placed && entry_key.front() != L'=' && order == CSTR_GREATER_THAN) place();
        out.insert(out.end(), entry.begin(), entry.end());
        out.push_back(L'\0');
    }
    if (!placed) place();
    if (out.empty()) out.push_back(L'\0');
    out.push_back(L'\0');
    return out;
}


bool is_exe_in(std::string_view exe, std::string_view folder, std::string_view name) {
    const auto exe_folder = winpath::parent(exe);
    if (!exe_folder) return false;
    return same_file(exe, winpath::join(folder, name)) && same_file(*exe_folder, folder);
}

}  // namespace

Status start_runner(std::string_view runner_path, std::string_view working_folder, bool minimized,
                    std::optional<std::string_view> launcher_value) {
    auto application = to_wide(runner_path);
    auto folder = to_wide(working_folder);
    if (!application || !folder) return fail(Error::other("runner start: text is not valid Unicode"));
    auto environment = child_environment(launcher_value);
    if (!environment) return fail(environment.error());

    // A Windows path cannot contain '"', so plain quoting is exact.
    std::wstring command_line = L"\"" + *application + L"\"";
    if (minimized) command_line += L" --minimized";

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(application->c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT, environment->data(), folder->c_str(), &startup, &process)) {
        return fail(last_error("CreateProcessW"));
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return {};
}

Result<FileIdentity> file_identity(std::string_view path) {
    auto wide = to_wide(path);
    if (!wide) return fail(Error::other("path is not valid Unicode"));
    UniqueFile file(::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
    if (!file) return fail(last_error("open"));
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof(basic))) {
        return fail(last_error("attributes"));
    }
    if (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(Error::other("reparse point"));
    FILE_ID_INFO id{};
    if (!::GetFileInformationByHandleEx(file.get(), FileIdInfo, &id, sizeof(id))) return fail(last_error("file id"));
    FileIdentity identity;
    identity.volume_serial = id.VolumeSerialNumber;
    static_assert(sizeof(id.FileId) == 16);
    std::memcpy(identity.file_id.data(), &id.FileId, identity.file_id.size());
    return identity;
}

bool no_link_in_path(std::string_view path) {
    // "C:\a\b\" names b just as "C:\a\b" does: separators at the end belong
    // to no component, unless they are part of a root such as "C:\".
    std::string_view trimmed = path;
    while (!trimmed.empty() && (trimmed.back() == '\\' || trimmed.back() == '/')) trimmed.remove_suffix(1);
    if (trimmed.size() < path.size() && winpath::file_name(trimmed)) path = trimmed;

    std::optional<std::string> current{std::string(path)};
    while (current) {
        if (winpath::file_name(*current)) {
            auto wide = to_wide(*current);
            if (!wide) return false;
            const DWORD attributes = ::GetFileAttributesW(wide->c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
        }
        current = winpath::parent(*current);
    }
    return true;
}

bool same_file(std::string_view a, std::string_view b) {
    if (!no_link_in_path(a) || !no_link_in_path(b)) return false;
    const auto first = file_identity(a);
    const auto second = file_identity(b);
    return first && second && *first == *second;
}

std::optional<std::string> installation_folder() {
    const auto program_files = known_folder_path(FOLDERID_ProgramFilesX64);
    if (!program_files) return std::nullopt;
    std::string candidate = winpath::join(*program_files, installation_folder_name);
    if (!no_link_in_path(candidate)) return std::nullopt;
    const auto folder_identity = file_identity(candidate);
    const auto system_identity = file_identity(system_root_path);
    if (!folder_identity || !system_identity || folder_identity->volume_serial != system_identity->volume_serial) {
        return std::nullopt;
    }
    if (!machine_folder_trusted(candidate)) return std::nullopt;
    return candidate;
}

bool is_installed_exe() {
    const auto exe = module_path();
    return exe && is_installed_exe(*exe);
}

bool is_installed_exe(std::string_view exe) {
    const auto folder = installation_folder();
    return folder && is_exe_in(exe, *folder, installed_exe_name);
}

std::optional<std::string> installed_exe_path() {
    const auto folder = installation_folder();
    if (!folder) return std::nullopt;
    std::string candidate = winpath::join(*folder, installed_exe_name);
    if (!file_identity(candidate)) return std::nullopt;
    return candidate;
}

bool is_exe_at(std::string_view path) {
    const auto exe = module_path();
    const auto folder = winpath::parent(path);
    const auto name = winpath::file_name(path);
    return exe && folder && name && is_exe_in(*exe, *folder, *name);
}

}  // namespace toravine::win
