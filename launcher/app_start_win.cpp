/*
 * Starts the runner as a separate process and asks Windows for the facts that identify files and
 * the installed copy. Starting converts the texts to UTF-16, builds an edited copy of the
 * environment block, and only then creates the process under the launcher's inherited error mode.
 * The reader class answers single questions, turning paths into their extended form before the
 * system sees them. The free functions at the end hand a temporary reader to the decision of the
 * same name in the outer namespace, and no state is kept here between calls.
 */
#include "app_start_win.h"

#include <cstring>
#include <memory>
#include <vector>

#include "fs/acl.h"
#include "runner_command.h"
#include "win/acl_readers.h"
#include "win/handles.h"
#include "win/process_error_mode.h"
#include "win/process_info.h"
#include "win/system_root.h"
#include "win/wide.h"
#include "win/windows_api.h"
#include "fs/winpath.h"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

namespace toravine::win {

namespace {

// Call this straight after the failing function, since a later Windows call may overwrite the
// thread's error code.
Error last_error(std::string message = {}) {
    return Error::win32(::GetLastError(), std::move(message));
}

// CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN, as Windows orders and
// matches environment names.
int compare_names(std::wstring_view a, std::wstring_view b) {
    // The lengths are passed because a view need not end in a null character; TRUE makes the
    // comparison ignore case.
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE);
}

// The name of one "NAME=value" entry. Entries such as "=C:=C:\x" keep their
// leading '=' as part of the name.
std::wstring_view entry_name(std::wstring_view entry) {
    // Searching from index 1 gives "=C:" for "=C:=C:\x" and "PATH" for "PATH=x". An entry with no
    // further '=' is all name.
    const auto eq = entry.find(L'=', 1);
    return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

// The launcher's own environment with TORAVINE_LAUNCHER removed and, when
// given, set again to value; kept in the system's case-insensitive order.
Result<std::vector<wchar_t>> child_environment(std::optional<std::string_view> value) {
    // Widening character by character is enough because the name is plain ASCII.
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
    // Starts true when there is nothing to set, so place() never runs on an empty assignment.
    bool placed = !assignment;
    auto place = [&] {
        out.insert(out.end(), assignment->begin(), assignment->end());
        out.push_back(L'\0');
        placed = true;
    };
    // The block is a run of null-terminated strings closed by an empty one; the extra 1 steps over
    // each terminator.
    for (const wchar_t* p = block.get(); *p != L'\0'; p += std::wcslen(p) + 1) {
        const std::wstring_view entry(p);
        const std::wstring_view entry_key = entry_name(entry);
        const int order = compare_names(entry_key, name);
        // Drops the inherited variable in any letter case, so the child cannot see an old value
        // beside the new one.
        if (order == CSTR_EQUAL) continue;
        // The new entry goes before the first ordinary name that sorts after it, for instance
        // between TEMP and USERNAME. Entries starting with '=' are copied without being considered
        // as that place.
        if (!placed && entry_key.front() != L'=' && order == CSTR_GREATER_THAN) place();
        out.insert(out.end(), entry.begin(), entry.end());
        out.push_back(L'\0');
    }
    // Reached when no remaining name sorts after the new one.
    if (!placed) place();
    // An empty block still needs two terminators: this one and the one that closes every block.
    if (out.empty()) out.push_back(L'\0');
    out.push_back(L'\0');
    return out;
}

// An absolute path as the system is to take it: in its extended form.
Result<std::wstring> system_path(std::string_view path) {
    auto wide = to_wide(winpath::extended_form(path));
    if (!wide) return fail(Error::other("path is not valid Unicode"));
    return std::move(*wide);
}

}  // namespace

// Every conversion and the environment are finished before the process is created, so a failure in
// them starts nothing. Success means that Windows created the process, not that the runner came up
// properly; both handles are closed at once, which leaves the runner running.
Status start_runner(std::string_view runner_path, std::string_view working_folder, bool minimized,
                    std::optional<std::string_view> launcher_value) {
    const RunnerCommand command = runner_command(runner_path, working_folder, minimized);
    auto application = to_wide(command.application);
    auto command_line = to_wide(command.command_line);
    auto folder = to_wide(command.working_folder);
    if (!application || !command_line || !folder) {
        return fail(Error::other("runner start: text is not valid Unicode"));
    }
    auto environment = child_environment(launcher_value);
    if (!environment) return fail(environment.error());

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    BOOL created = FALSE;
    DWORD error = 0;
    {
        // The app must not inherit the launcher's silenced error mode.
        const InheritedErrorModeScope inherited_mode(launcher_error_mode());
        // CreateProcessW may write to the command line, hence the mutable data(). The flag tells
        // it that the environment block is UTF-16. Inheritable handles of the launcher pass to the
        // child.
        created =
            ::CreateProcessW(application->c_str(), command_line->data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT, environment->data(), folder->c_str(), &startup, &process);
        // Saved inside the block, because the scope's destructor runs at its end and could change
        // the last error.
        if (!created) error = ::GetLastError();
    }
    if (!created) return fail(Error::win32(error, "CreateProcessW"));
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return {};
}

Result<ObjectFacts> read_object_facts(std::string_view path) {
    const auto wide = system_path(path);
    if (!wide) return fail(wide.error());
    // Asking only for attributes and sharing everything lets this open files that others are
    // using. Backup semantics are required to open a folder, and the reparse flag opens a link
    // itself instead of its target.
    UniqueFile file(::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return fail(last_error("open"));
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof(basic))) {
        return fail(last_error("attributes"));
    }
    FILE_ID_INFO id{};
    // The file ID is unique only within its volume, so the identity needs the volume serial as
    // well.
    if (!::GetFileInformationByHandleEx(file.get(), FileIdInfo, &id, sizeof(id))) return fail(last_error("file id"));
    ObjectFacts facts;
    facts.attributes = basic.FileAttributes;
    facts.identity.volume_serial = id.VolumeSerialNumber;
    // The copy below takes its length from the destination; this pins the size of the source.
    static_assert(sizeof(id.FileId) == 16);
    std::memcpy(facts.identity.file_id.data(), &id.FileId, facts.identity.file_id.size());
    return facts;
}

// Asks by path, without opening a handle, and so yields no identity. A missing path is an error
// carrying the Windows code, not an empty value.
Result<std::uint32_t> WinInstalledCopyReader::attributes(std::string_view path) const {
    const auto wide = system_path(path);
    if (!wide) return fail(wide.error());
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail(last_error("attributes"));
    return attributes;
}

Result<ObjectFacts> WinInstalledCopyReader::object(std::string_view path) const {
    return read_object_facts(path);
}

Result<ObjectFacts> WinInstalledCopyReader::system_root() const {
    return read_system_root();
}

// The 64-bit folder as a known folder, not the ProgramFiles environment variable, whose value a
// parent process can choose.
Result<std::string> WinInstalledCopyReader::program_files() const {
    return known_folder_path(FOLDERID_ProgramFilesX64);
}

bool WinInstalledCopyReader::machine_folder_trusted(std::string_view folder) const {
    // The qualification is needed: inside this member the bare name would find the member itself.
    return toravine::machine_folder_trusted(winpath::extended_form(folder));
}

Result<std::string> WinInstalledCopyReader::running_exe() const {
    return module_path();
}

// The temporary reader lives until the call returns. Paths are passed on as given; the reader
// converts them when it queries the system.
Result<FileIdentity> file_identity(std::string_view path) {
    return toravine::file_identity(WinInstalledCopyReader(), path);
}

bool no_link_in_path(std::string_view path) {
    return toravine::no_link_in_path(WinInstalledCopyReader(), path);
}

bool same_file(std::string_view a, std::string_view b) {
    return toravine::same_file(WinInstalledCopyReader(), a, b);
}

std::optional<std::string> installation_folder() {
    return toravine::installation_folder(WinInstalledCopyReader());
}

bool is_installed_exe() {
    return toravine::is_installed_exe(WinInstalledCopyReader());
}

bool is_exe_in(std::string_view exe, std::string_view folder, std::string_view name) {
    return toravine::is_exe_in(WinInstalledCopyReader(), exe, folder, name);
}

// Differs from the overload without arguments in that running_exe() need not supply the path.
bool is_installed_exe(std::string_view exe) {
    return toravine::is_installed_exe(WinInstalledCopyReader(), exe);
}

std::optional<std::string> installed_exe_path() {
    return toravine::installed_exe_path(WinInstalledCopyReader());
}

bool is_exe_at(std::string_view path) {
    return toravine::is_exe_at(WinInstalledCopyReader(), path);
}

}  // namespace toravine::win
