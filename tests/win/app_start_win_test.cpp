// Starting the runner and recognising files and the machine installation on
// a real Win32 system. Each test works in its own folder under the temporary
// folder. The runner is played by env_probe.exe, built beside this test
// binary, which writes down its arguments, working folder and environment.
// Junctions and the installation on the system volume need what this system
// may lack (reparse points made through Win32, the system-root device path,
// stored security descriptors): those tests probe first and skip with the
// reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/acl.h"
#include "app_start_win.h"
#include "base/names.h"
#include "win/fsops.h"
#include "win/handles.h"
#include "win/process_error_mode.h"
#include "win/process_info.h"
#include "win/wide.h"
#include "win/windows_api.h"
#include "fs/winpath.h"

#include <aclapi.h>
#include <knownfolders.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>
#include <winioctl.h>

namespace toravine {
namespace {

using win::launcher_variable;
using win::runner_file_name;
using win::UniqueFile;
using win::UniqueHandle;
using win::UniqueLocal;

// Text for environment checks with letters outside ASCII, one of them
// outside the Basic Multilingual Plane.
constexpr std::string_view non_ascii_text = "ção-€ \xF0\x9D\x84\x9E";

std::wstring wide(std::string_view text) {
    return win::to_wide(text).value();
}

bool exists(const std::string& path) {
    return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string upper_case(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return upper_case(a) == upper_case(b);
}

// This test binary, found without the code under test.
std::string this_exe() {
    std::wstring buffer(32768, L'\0');
    buffer.resize(::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return win::from_wide(buffer);
}

std::string program_files() {
    PWSTR raw = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_ProgramFilesX64, 0, nullptr, &raw);
    const std::string path = SUCCEEDED(hr) && raw ? win::from_wide(raw) : std::string();
    ::CoTaskMemFree(raw);
    return path;
}

void put_file(const std::string& path, std::string_view content = "x") {
    const UniqueFile file(
        ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file) << path << " error " << ::GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
}

void make_folder(const std::string& path) {
    ASSERT_TRUE(::CreateDirectoryW(wide(path).c_str(), nullptr)) << path << " error " << ::GetLastError();
}

void copy_file(const std::string& from, const std::string& to) {
    ASSERT_TRUE(::CopyFileW(wide(from).c_str(), wide(to).c_str(), TRUE)) << to << " error " << ::GetLastError();
}

std::optional<std::string> read_text(const std::string& path) {
    // Shared every way: a writer that has just renamed the file into place
    // may still hold its handle for a moment.
    const UniqueFile file(::CreateFileW(wide(path).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        0, nullptr));
    if (!file) return std::nullopt;
    std::string out;
    char chunk[4096];
    DWORD count = 0;
    while (::ReadFile(file.get(), chunk, sizeof chunk, &count, nullptr) && count > 0) out.append(chunk, count);
    return out;
}

// The path as the system takes it literally: no trimming of trailing dots
// and spaces, no MAX_PATH limit. Written out here so that the tests do not
// lean on the helper under test.
std::string literal(const std::string& absolute_dos_path) {
    return "\\\\?\\" + absolute_dos_path;
}

// Removes what the tests made under names that only the literal form
// reaches, deepest first.
class LiteralCleanup {
public:
    void file(std::string path) { entries_.push_back({std::move(path), false}); }
    void folder(std::string path) { entries_.push_back({std::move(path), true}); }
    ~LiteralCleanup() {
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            const std::wstring path = wide(literal(it->first));
            if (it->second) {
                ::RemoveDirectoryW(path.c_str());
            } else {
                ::DeleteFileW(path.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, bool>> entries_;
};

// The name of one "NAME=value" environment entry ("=C:=C:\x" keeps its '=').
std::string_view entry_name(std::string_view entry) {
    const auto eq = entry.find('=', 1);
    return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::vector<std::string> own_environment() {
    std::vector<std::string> out;
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* p = block; p != nullptr && *p != L'\0'; p += std::wcslen(p) + 1) {
        out.push_back(win::from_wide(p));
    }
    ::FreeEnvironmentStringsW(block);
    return out;
}

std::vector<std::string> entries_named(const std::vector<std::string>& environment, std::string_view name) {
    std::vector<std::string> out;
    for (const std::string& entry : environment) {
        if (equal_ignoring_ascii_case(entry_name(entry), name)) out.push_back(entry);
    }
    return out;
}

// Sets (or, with none, removes) a variable of this process for the scope and
// puts the previous value back afterwards. The old entry is removed first, so
// a new value is stored under exactly the spelling given here.
class ScopedVariable {
public:
    ScopedVariable(std::string name, std::optional<std::string_view> value) : name_(wide(name)) {
        const DWORD size = ::GetEnvironmentVariableW(name_.c_str(), nullptr, 0);
        if (size > 0) {
            std::wstring old(size, L'\0');
            old.resize(::GetEnvironmentVariableW(name_.c_str(), old.data(), size));
            old_ = std::move(old);
        }
        ::SetEnvironmentVariableW(name_.c_str(), nullptr);
        if (value) ::SetEnvironmentVariableW(name_.c_str(), wide(*value).c_str());
    }
    ~ScopedVariable() {
        ::SetEnvironmentVariableW(name_.c_str(), nullptr);
        if (old_) ::SetEnvironmentVariableW(name_.c_str(), old_->c_str());
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

// What env_probe.exe wrote about itself.
struct ProbeReport {
    DWORD pid = 0;
    std::string gate;
    std::string command_line;
    std::vector<std::string> arguments;
    std::string working_folder;
    std::optional<UINT> error_mode;
    std::vector<std::string> environment;
};

ProbeReport parse_report(std::string_view text) {
    ProbeReport report;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq);
        const std::string value(line.substr(eq + 1));
        if (key == "pid")
            report.pid = static_cast<DWORD>(std::stoul(value));
        else if (key == "gate")
            report.gate = value;
        else if (key == "cmdline")
            report.command_line = value;
        else if (key == "arg")
            report.arguments.push_back(value);
        else if (key == "cwd")
            report.working_folder = value;
        else if (key == "errormode")
            report.error_mode = static_cast<UINT>(std::stoul(value));
        else if (key == "env")
            report.environment.push_back(value);
    }
    return report;
}

// Waits (generously) for the probe's report, then for the probe to end so
// that its working folder can be removed.
std::optional<ProbeReport> wait_for_report(const std::string& path) {
    for (int i = 0; i < 6000 && !exists(path); ++i) ::Sleep(20);
    const auto text = read_text(path);
    if (!text) return std::nullopt;
    ProbeReport report = parse_report(*text);
    const UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, report.pid));
    if (process) ::WaitForSingleObject(process.get(), 30'000);
    return report;
}

// A junction at `link` (created here as a folder) to the folder `target`.
// Returns 0 or the system's error code; a failed attempt leaves nothing.
DWORD make_junction(const std::string& link, const std::string& target) {
    if (!::CreateDirectoryW(wide(link).c_str(), nullptr)) return ::GetLastError();
    const std::wstring substitute = L"\\??\\" + wide(target);
    const std::wstring print = wide(target);
    // REPARSE_DATA_BUFFER, mount-point form: tag, data length, reserved, then
    // substitute offset/length, print offset/length and both names with NULs.
    const std::size_t names_bytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::vector<BYTE> buffer(8 + 8 + names_bytes, 0);
    auto put16 = [&](std::size_t at, std::size_t value) {
        const auto v = static_cast<USHORT>(value);
        std::memcpy(buffer.data() + at, &v, sizeof v);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, sizeof tag);
    put16(4, 8 + names_bytes);
    put16(8, 0);
    put16(10, substitute.size() * sizeof(wchar_t));
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));
    put16(14, print.size() * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));

    DWORD error = 0;
    {
        const UniqueFile folder(::CreateFileW(wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        DWORD returned = 0;
        if (!folder || !::DeviceIoControl(folder.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                                          static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr)) {
            error = ::GetLastError();
        }
    }
    // A junction that reads back as an ordinary folder was not made.
    if (error == 0 && (::GetFileAttributesW(wide(link).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        error = ERROR_NOT_A_REPARSE_POINT;
    }
    if (error != 0) ::RemoveDirectoryW(wide(link).c_str());
    return error;
}

// Removes a junction as itself (never what it points to) when the scope ends.
class JunctionGuard {
public:
    explicit JunctionGuard(std::string path) : path_(std::move(path)) {}
    ~JunctionGuard() { ::RemoveDirectoryW(wide(path_).c_str()); }
    JunctionGuard(const JunctionGuard&) = delete;
    JunctionGuard& operator=(const JunctionGuard&) = delete;

private:
    std::string path_;
};

class AppStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1] = {};
        const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
        ASSERT_GT(length, 0u);
        root_ = winpath::join(win::from_wide(std::wstring_view(temp, length)), "toravine-appstart-" + random_suffix());
        make_folder(root_);
    }
    void TearDown() override {
        if (!root_.empty()) win::WinFsOps().remove_tree(root_);
    }

    std::string at(std::string_view relative) const { return winpath::join(root_, relative); }

    std::string root_;
};

// ---------------------------------------------------------------- start_runner

// The runner is a copy of env_probe.exe under the runner's name in a folder
// whose name has spaces and letters outside ASCII; the working folder is a
// different folder, so the child cannot get it from its own location.
class AppStartRunner : public AppStartTest {
protected:
    void SetUp() override {
        AppStartTest::SetUp();
        if (HasFatalFailure()) return;
        const std::string probe = winpath::join(*winpath::parent(this_exe()), "env_probe.exe");
        ASSERT_TRUE(exists(probe)) << probe << " is missing: build the env_probe target beside win_tests";
        make_folder(at("app ção"));
        runner_ = winpath::join(at("app ção"), runner_file_name);
        copy_file(probe, runner_);
        work_ = at("work € ção");
        make_folder(work_);
    }

    // Starts the runner and returns what it reported. The runner first waits
    // for an event that is set only after start_runner has returned: a
    // starter that waited for its child would leave the gate unopened.
    std::optional<ProbeReport> start(const std::string& name, bool minimized,
                                     std::optional<std::string_view> launcher_value,
                                     std::optional<std::string> runner = std::nullopt) {
        const std::string report_path = at(name + ".txt");
        const std::string gate_name = "Local\\toravine-probe-gate-" + random_suffix();
        const UniqueHandle gate(::CreateEventW(nullptr, TRUE, FALSE, wide(gate_name).c_str()));
        if (!gate) {
            ADD_FAILURE() << "CreateEventW error " << ::GetLastError();
            return std::nullopt;
        }
        const ScopedVariable out("TORAVINE_PROBE_OUT", report_path);
        const ScopedVariable gate_variable("TORAVINE_PROBE_GATE", gate_name);
        const auto started = win::start_runner(runner.value_or(runner_), work_, minimized, launcher_value);
        ::SetEvent(gate.get());
        if (!started) {
            ADD_FAILURE() << "start_runner: " << started.error().message << " " << started.error().code;
            return std::nullopt;
        }
        auto report = wait_for_report(report_path);
        if (!report) ADD_FAILURE() << "the runner wrote no report at " << report_path;
        return report;
    }

    // The error mode that the probe reports when this test creates it
    // directly, with nothing of the code under test, under `mode`.
    std::optional<UINT> child_mode_created_under(UINT mode) {
        const std::string report_path = at("mode-" + random_suffix() + ".txt");
        const ScopedVariable out("TORAVINE_PROBE_OUT", report_path);
        const UINT before = ::SetErrorMode(mode);
        std::wstring command_line = L"\"" + wide(runner_) + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        const BOOL created = ::CreateProcessW(wide(runner_).c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                                              nullptr, wide(work_).c_str(), &startup, &process);
        ::SetErrorMode(before);
        if (!created) {
            ADD_FAILURE() << "CreateProcessW error " << ::GetLastError();
            return std::nullopt;
        }
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        const auto report = wait_for_report(report_path);
        return report ? report->error_mode : std::nullopt;
    }

    std::string runner_;
    std::string work_;
};

TEST_F(AppStartRunner, ChildGetsItsArgumentFolderAndLauncherVariable) {
    struct Case {
        const char* name;
        bool minimized;
        std::optional<std::string_view> inherited;  // this process's own toravine_launcher
        std::optional<std::string_view> value;      // the launcher value passed
    };
    const Case cases[] = {
        {"minimized-replaces-inherited", true, "stale value", "C:\\Users\\Zé\\Toravine € 1.exe"},
        {"plain-removes-inherited", false, "stale value", std::nullopt},
        {"plain-sets-value", false, std::nullopt, "C:\\Toravine\\Toravine.exe"},
        {"minimized-without-value", true, std::nullopt, std::nullopt},
    };
    const ScopedVariable text("TORAVINE_PROBE_TEXT", non_ascii_text);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set in lower case: the child's variable must replace it all the same.
        const ScopedVariable inherited("toravine_launcher", c.inherited);
        const auto own_before = own_environment();
        if (c.inherited) {
            ASSERT_EQ(entries_named(own_before, launcher_variable),
                      std::vector<std::string>{"toravine_launcher=" + std::string(*c.inherited)});
        }

        const auto report = start(c.name, c.minimized, c.value);
        ASSERT_TRUE(report.has_value());

        EXPECT_EQ(report->gate, "open") << "the runner did not run on after start_runner returned";
        const std::vector<std::string> expected_arguments =
            c.minimized ? std::vector<std::string>{"--minimized"} : std::vector<std::string>{};
        EXPECT_EQ(report->arguments, expected_arguments) << report->command_line;
        EXPECT_EQ(report->working_folder, work_);

        const std::vector<std::string> expected_launcher =
            c.value ? std::vector<std::string>{std::string(launcher_variable) + "=" + std::string(*c.value)}
                    : std::vector<std::string>{};
        EXPECT_EQ(entries_named(report->environment, launcher_variable), expected_launcher);
        EXPECT_EQ(entries_named(report->environment, "TORAVINE_PROBE_TEXT"),
                  std::vector<std::string>{"TORAVINE_PROBE_TEXT=" + std::string(non_ascii_text)});

        // Everything else this process has reaches the child unchanged, and
        // this process's own environment is left as it was.
        for (const std::string& entry : own_before) {
            if (entry.starts_with("=") || equal_ignoring_ascii_case(entry_name(entry), launcher_variable)) continue;
            if (entry.starts_with("TORAVINE_PROBE_")) continue;  // set for this start only
            EXPECT_NE(std::find(report->environment.begin(), report->environment.end(), entry),
                      report->environment.end())
                << entry;
        }
        EXPECT_EQ(entries_named(own_environment(), launcher_variable), entries_named(own_before, launcher_variable));
    }
}

// The launcher silences error boxes for itself at entry; the app must still
// run with the error mode the launcher was started with, and the launcher
// stays silent after the start. Each case plays the launcher's parent
// handing on one mode.
TEST_F(AppStartRunner, ChildGetsTheErrorModeTheLauncherWasGiven) {
    const UINT own_mode = ::GetErrorMode();
    const DWORD own_thread_mode = ::GetThreadErrorMode();
    struct Restore {
        UINT mode;
        ~Restore() { ::SetErrorMode(mode); }
    } restore{own_mode};

    if (const auto reported = child_mode_created_under(SEM_NOOPENFILEERRORBOX | SEM_FAILCRITICALERRORS);
        reported != std::optional<UINT>(SEM_NOOPENFILEERRORBOX | SEM_FAILCRITICALERRORS)) {
        GTEST_SKIP() << "this system does not hand a process's error mode on to the processes it creates (a child "
                        "created under mode "
                     << (SEM_NOOPENFILEERRORBOX | SEM_FAILCRITICALERRORS) << " reported "
                     << (reported ? std::to_string(*reported) : std::string("nothing"))
                     << "), so the mode the app inherits cannot be seen here";
    }

    const std::pair<const char*, UINT> cases[] = {
        {"nothing silenced", 0},
        {"critical errors failed", SEM_FAILCRITICALERRORS},
        {"no open-file box", SEM_NOOPENFILEERRORBOX},
        {"no fault box", SEM_NOGPFAULTERRORBOX},
    };
    for (const auto& [name, given] : cases) {
        SCOPED_TRACE(name);
        ::SetErrorMode(given);
        if (::GetErrorMode() != given) {
            GTEST_SKIP() << "this system does not keep the error mode " << given << " (it reads back as "
                         << ::GetErrorMode() << ")";
        }
        win::launcher_error_mode().silence();
        const UINT silent = ::GetErrorMode();
        ASSERT_NE(silent, given);
        EXPECT_EQ(win::launcher_error_mode().inherited(), given);

        const auto report = start(std::string("error-mode-") + std::to_string(given), false, std::nullopt);
        ASSERT_TRUE(report.has_value());
        ASSERT_TRUE(report->error_mode.has_value()) << "the probe did not report its error mode";
        EXPECT_EQ(*report->error_mode, given);
        EXPECT_EQ(::GetErrorMode(), silent) << "the launcher must stay silent after the start";
        EXPECT_EQ(::GetThreadErrorMode(), own_thread_mode);
    }
}

// The runner's image is opened by the path as written: a folder whose name
// ends in a dot is that folder, not its trimmed sibling.
TEST_F(AppStartRunner, RunnerInAFolderNamedWithATrailingDotStarts) {
    LiteralCleanup cleanup;
    const std::string folder = at("app.");
    ASSERT_TRUE(::CreateDirectoryW(wide(literal(folder)).c_str(), nullptr)) << ::GetLastError();
    cleanup.folder(folder);
    const std::string runner = folder + "\\" + std::string(runner_file_name);
    ASSERT_TRUE(::CopyFileW(wide(runner_).c_str(), wide(literal(runner)).c_str(), TRUE)) << ::GetLastError();
    cleanup.file(runner);
    ASSERT_FALSE(exists(at("app"))) << "the trimmed name must name nothing";
    {
        // Whether this system can start a program from there at all, asked
        // with nothing of the code under test.
        std::wstring command_line = L"\"" + wide(runner) + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        const ScopedVariable out("TORAVINE_PROBE_OUT", at("can-start.txt"));
        if (!::CreateProcessW(wide(literal(runner)).c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              wide(work_).c_str(), &startup, &process)) {
            GTEST_SKIP() << "this system cannot start a program from a folder whose name ends in a dot, even by "
                            "its \\\\?\\ path (CreateProcessW error "
                         << ::GetLastError() << ")";
        }
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        ASSERT_TRUE(wait_for_report(at("can-start.txt")).has_value());
    }

    const auto report = start("trailing-dot", true, std::nullopt, runner);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->arguments, std::vector<std::string>{"--minimized"});
    EXPECT_EQ(report->working_folder, work_);
}

TEST_F(AppStartRunner, FailureToStartReportsTheSystemError) {
    struct Case {
        const char* name;
        std::string runner;
        std::string folder;
        ErrorKind kind;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"missing runner", at("app ção\\missing.exe"), work_, ErrorKind::Win32, ERROR_FILE_NOT_FOUND},
        {"missing runner folder", at("nowhere\\toravine_app.exe"), work_, ErrorKind::Win32, ERROR_PATH_NOT_FOUND},
        {"missing working folder", runner_, at("nowhere"), ErrorKind::Win32, ERROR_DIRECTORY},
        {"runner path not UTF-8", at("\xFF.exe"), work_, ErrorKind::Other, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = win::start_runner(c.runner, c.folder, false, "C:\\Toravine.exe");
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().kind, c.kind) << started.error().message;
        EXPECT_EQ(started.error().code, c.code) << started.error().message;
    }
}

// ---------------------------------------------------------------- identities

// a.txt, its copy, a hard link to it in another folder, and a folder.
class AppStartFiles : public AppStartTest {
protected:
    void SetUp() override {
        AppStartTest::SetUp();
        if (HasFatalFailure()) return;
        file_ = at("a.txt");
        put_file(file_, "same bytes");
        copy_ = at("copy.txt");
        copy_file(file_, copy_);
        folder_ = at("folder");
        make_folder(folder_);
        link_ = at("folder\\link.txt");
        ASSERT_TRUE(::CreateHardLinkW(wide(link_).c_str(), wide(file_).c_str(), nullptr)) << ::GetLastError();
    }

    std::string file_, copy_, folder_, link_;
};

TEST_F(AppStartFiles, IdentityFollowsTheFileNotItsName) {
    const auto file = win::file_identity(file_);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    const auto folder = win::file_identity(folder_);
    ASSERT_TRUE(folder.has_value()) << folder.error().message;
    EXPECT_NE(*file, *folder);
    EXPECT_EQ(file->volume_serial, folder->volume_serial);

    EXPECT_EQ(win::file_identity(upper_case(file_)), file) << "the same file through another letter case";
    EXPECT_EQ(win::file_identity(link_), file) << "a hard link";
    EXPECT_NE(win::file_identity(copy_), file) << "a copy";
    EXPECT_EQ(win::file_identity(folder_ + "\\"), folder) << "a folder with a trailing separator";
}

TEST_F(AppStartFiles, IdentityOfAMissingPathIsTheSystemError) {
    const std::pair<std::string, std::uint32_t> cases[] = {
        {at("missing.txt"), ERROR_FILE_NOT_FOUND},
        {at("missing\\a.txt"), ERROR_PATH_NOT_FOUND},
    };
    for (const auto& [path, code] : cases) {
        SCOPED_TRACE(path);
        const auto identity = win::file_identity(path);
        ASSERT_FALSE(identity.has_value());
        EXPECT_EQ(identity.error().kind, ErrorKind::Win32);
        EXPECT_EQ(identity.error().code, code);
    }
}

// Names that the ordinary path form cannot reach as written: trailing dots
// and spaces (which it trims) and paths longer than MAX_PATH. Each is made
// beside a sibling that the trimmed form would name instead.
TEST_F(AppStartFiles, IdentityOfNamesOnlyTheLiteralFormReaches) {
    LiteralCleanup cleanup;
    make_folder(at("odd"));
    put_file(at("odd\\name"), "the sibling");
    for (const char* name : {"name.", "name ", "name. ."}) {
        put_file(literal(at(std::string("odd\\") + name)), name);
        cleanup.file(at(std::string("odd\\") + name));
    }
    ASSERT_TRUE(::CreateDirectoryW(wide(literal(at("dir."))).c_str(), nullptr)) << ::GetLastError();
    cleanup.folder(at("dir."));
    put_file(literal(at("dir.\\inner.txt")));
    cleanup.file(at("dir.\\inner.txt"));

    std::string deep = root_;
    while (deep.size() < 300) {
        deep += "\\" + std::string(40, 'd');
        ASSERT_TRUE(::CreateDirectoryW(wide(literal(deep)).c_str(), nullptr)) << ::GetLastError();
        cleanup.folder(deep);
    }
    const std::string deep_file = deep + "\\f.txt";
    put_file(literal(deep_file));
    cleanup.file(deep_file);

    const auto sibling = win::file_identity(at("odd\\name"));
    ASSERT_TRUE(sibling.has_value()) << sibling.error().message;
    const std::string cases[] = {
        at("odd\\name."), at("odd\\name "), at("odd\\name. ."), at("dir."), at("dir.\\inner.txt"), deep, deep_file};
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        const auto identity = win::file_identity(path);
        ASSERT_TRUE(identity.has_value()) << identity.error().message << " " << identity.error().code;
        EXPECT_NE(*identity, *sibling);
        EXPECT_TRUE(win::no_link_in_path(path));
        EXPECT_TRUE(win::same_file(path, path));
        EXPECT_FALSE(win::same_file(path, at("odd\\name")));
    }
}

TEST_F(AppStartFiles, SameFileAndPlainPaths) {
    struct Case {
        std::string a, b;
        bool same;
    };
    const Case same_cases[] = {
        {file_, file_, true},
        {file_, upper_case(file_), true},
        {file_, link_, true},
        {folder_, folder_, true},
        {file_, copy_, false},
        {file_, folder_, false},
        {file_, at("missing.txt"), false},
        {at("missing\\a.txt"), at("missing\\a.txt"), false},
    };
    for (const Case& c : same_cases) {
        EXPECT_EQ(win::same_file(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(win::same_file(c.b, c.a), c.same) << c.b << " / " << c.a;
    }

    const std::string drive_root = root_.substr(0, 3);
    const std::pair<std::string, bool> plain_cases[] = {
        {root_, true},
        {root_ + "\\", true},
        {file_, true},
        {link_, true},
        {drive_root, true},
        {at("missing"), false},
        {at("missing\\a.txt"), false},
        // A separator at the end still names the missing folder.
        {at("missing") + "\\", false},
        {at("missing") + "\\\\", false},
    };
    for (const auto& [path, plain] : plain_cases) EXPECT_EQ(win::no_link_in_path(path), plain) << path;
}

// ---------------------------------------------------------------- the running executable

TEST(AppStartModule, ModulePathNamesThisTestBinary) {
    const auto path = win::module_path();
    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_TRUE(path->ends_with("\\win_tests.exe")) << *path;
    EXPECT_TRUE(winpath::is_absolute(*path)) << *path;
    EXPECT_TRUE(exists(*path)) << *path;
}

TEST_F(AppStartTest, ExeAtPathIsThisFileInThisFolder) {
    const std::string exe = this_exe();
    make_folder(at("copy"));
    const std::string copy = at("copy\\win_tests.exe");
    copy_file(exe, copy);
    const std::pair<std::string, bool> cases[] = {
        {exe, true},
        {upper_case(exe), true},
        {copy, false},
        {at("missing.exe"), false},
        {"win_tests.exe", false},
        {exe.substr(0, 3), false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(win::is_exe_at(path), expected) << path;
}

// A hard link to a running executable cannot be deleted while it runs, so
// this case runs a copy of this binary in a child process: the copy checks
// itself against its hard link in another folder (DISABLED_ below) and ends,
// and both names can then be removed. The copy and the link stay together on
// the temporary folder's volume.
constexpr std::string_view other_link_variable = "TORAVINE_TEST_OTHER_LINK";

TEST_F(AppStartTest, HardLinkToThisExeInAnotherFolderIsNotIt) {
    make_folder(at("exe"));
    make_folder(at("other"));
    const std::string copy = at("exe\\win_tests.exe");
    const std::string link = at("other\\win_tests.exe");
    copy_file(this_exe(), copy);
    ASSERT_TRUE(::CreateHardLinkW(wide(link).c_str(), wide(copy).c_str(), nullptr)) << ::GetLastError();

    const std::string output = at("child.txt");
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    UniqueFile output_file(::CreateFileW(wide(output).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(output_file) << ::GetLastError();
    const ScopedVariable variable(std::string(other_link_variable), link);
    std::wstring command_line =
        L"\"" + wide(copy) + L"\" --gtest_also_run_disabled_tests --gtest_filter=AppStartChild.DISABLED_*";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output_file.get();
    startup.hStdError = output_file.get();
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(::CreateProcessW(wide(copy).c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &startup, &process))
        << ::GetLastError();
    const UniqueHandle process_handle(process.hProcess);
    const UniqueHandle thread_handle(process.hThread);
    output_file.reset();
    ASSERT_EQ(::WaitForSingleObject(process.hProcess, 120'000), WAIT_OBJECT_0);
    DWORD exit_code = 1;
    ::GetExitCodeProcess(process.hProcess, &exit_code);
    const std::string report = read_text(output).value_or("(no output)");
    EXPECT_EQ(exit_code, 0u) << report;
    EXPECT_NE(report.find("[  PASSED  ] 1 test."), std::string::npos) << report;
}

// The child half of the case above, run from the copy.
TEST(AppStartChild, DISABLED_HardLinkInAnotherFolderIsNotThisExe) {
    const DWORD size = ::GetEnvironmentVariableW(wide(other_link_variable).c_str(), nullptr, 0);
    ASSERT_GT(size, 0u) << "runs only as the child of AppStartTest.HardLinkToThisExeInAnotherFolderIsNotIt";
    std::wstring link(size, L'\0');
    link.resize(::GetEnvironmentVariableW(wide(other_link_variable).c_str(), link.data(), size));
    const std::string other = win::from_wide(link);
    const std::string exe = this_exe();

    ASSERT_TRUE(win::same_file(other, exe)) << other << " / " << exe;
    EXPECT_TRUE(win::is_exe_at(exe)) << exe;
    EXPECT_FALSE(win::is_exe_at(other)) << other;
}

// ---------------------------------------------------------------- junctions

class AppStartLinks : public AppStartTest {
protected:
    // Makes at(name) a junction to target, or skips the test.
    void junction_or_skip(const std::string& name, const std::string& target) {
        const DWORD error = make_junction(at(name), target);
        if (error != 0) {
            GTEST_SKIP() << "this system cannot make a junction (FSCTL_SET_REPARSE_POINT error " << error
                         << "), so links in a path cannot be shown here";
        }
        guards_.emplace_back(std::make_unique<JunctionGuard>(at(name)));
    }

    void TearDown() override {
        guards_.clear();  // the junctions go first, as themselves
        AppStartTest::TearDown();
    }

    std::vector<std::unique_ptr<JunctionGuard>> guards_;
};

TEST_F(AppStartLinks, JunctionIsNeverTheSameFile) {
    make_folder(at("target"));
    put_file(at("target\\f.txt"));
    junction_or_skip("junction", at("target"));
    if (IsSkipped()) return;

    // At the object: refused as itself.
    const auto itself = win::file_identity(at("junction"));
    ASSERT_FALSE(itself.has_value());
    EXPECT_EQ(itself.error().message, "reparse point");
    EXPECT_FALSE(win::no_link_in_path(at("junction")));
    EXPECT_FALSE(win::no_link_in_path(at("junction") + "\\"));
    EXPECT_FALSE(win::same_file(at("junction"), at("target")));

    // In the path: the open follows it, so only the walk up the path tells.
    EXPECT_EQ(win::file_identity(at("junction\\f.txt")), win::file_identity(at("target\\f.txt")));
    EXPECT_FALSE(win::no_link_in_path(at("junction\\f.txt")));
    EXPECT_FALSE(win::same_file(at("junction\\f.txt"), at("target\\f.txt")));
    EXPECT_FALSE(win::same_file(at("junction\\f.txt"), at("junction\\f.txt")));
    EXPECT_TRUE(win::same_file(at("target\\f.txt"), at("target\\f.txt")));
}

TEST_F(AppStartLinks, ThisExeThroughAJunctionIsNotIt) {
    const std::string exe = this_exe();
    junction_or_skip("bin", *winpath::parent(exe));
    if (IsSkipped()) return;
    const std::string through = at("bin\\" + *winpath::file_name(exe));
    ASSERT_TRUE(exists(through));
    EXPECT_FALSE(win::is_exe_at(through));
    EXPECT_TRUE(win::is_exe_at(exe));
}

// ---------------------------------------------------------------- the machine installation

TEST(AppStartInstallation, NoProgramFilesFolderMeansNoInstallation) {
    const std::string base = program_files();
    ASSERT_FALSE(base.empty());
    if (exists(winpath::join(base, installation_folder_name))) {
        GTEST_SKIP() << "this machine has a " << installation_folder_name << " folder in " << base;
    }
    EXPECT_EQ(win::installation_folder(), std::nullopt);
    EXPECT_EQ(win::installed_exe_path(), std::nullopt);
    EXPECT_FALSE(win::is_installed_exe());
    EXPECT_FALSE(win::is_installed_exe(this_exe()));
}

// Needs the system-root device path, an elevated process, a descriptor that
// the system keeps as given and no installation on this machine.
TEST(AppStartInstallation, TrustedFolderOnTheSystemVolumeIsTheInstallation) {
    const UniqueFile system_root(::CreateFileW(L"\\\\?\\GLOBALROOT\\SystemRoot", FILE_READ_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!system_root) {
        GTEST_SKIP() << "this system cannot open \\\\?\\GLOBALROOT\\SystemRoot (error " << ::GetLastError()
                     << "), so no folder can be shown to lie on the system volume";
    }
    const std::string base = program_files();
    ASSERT_FALSE(base.empty());
    const std::string folder = winpath::join(base, installation_folder_name);
    if (exists(folder)) GTEST_SKIP() << "this machine already has " << folder << "; it is left alone";

    PSECURITY_DESCRIPTOR raw = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(machine_folder_sddl).c_str(),
                                                                       SDDL_REVISION_1, &raw, nullptr));
    const UniqueLocal descriptor(raw);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, raw, FALSE};
    if (!::CreateDirectoryW(wide(folder).c_str(), &attributes)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_INVALID_OWNER || error == ERROR_ACCESS_DENIED) {
            GTEST_SKIP() << "creating " << folder << " owned by Administrators needs an elevated process";
        }
        FAIL() << "CreateDirectoryW error " << error;
    }
    const std::string exe = winpath::join(folder, installed_exe_name);
    struct Cleanup {
        std::string folder, exe;
        ~Cleanup() {
            ::DeleteFileW(wide(exe).c_str());
            ::RemoveDirectoryW(wide(folder).c_str());
        }
    } cleanup{folder, exe};
    PSECURITY_DESCRIPTOR stored = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(wide(folder).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, nullptr,
                                      nullptr, nullptr, nullptr, &stored),
              static_cast<DWORD>(ERROR_SUCCESS));
    const UniqueLocal stored_descriptor(stored);
    LPWSTR owner_text = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        stored, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION, &owner_text, nullptr));
    const UniqueLocal owned_owner_text(owner_text);
    if (win::from_wide(owner_text) != "O:BA") {
        GTEST_SKIP() << "this system does not keep the owner " << folder << " was created with ("
                     << win::from_wide(owner_text) << ")";
    }

    EXPECT_EQ(win::installation_folder(), folder);
    EXPECT_EQ(win::installed_exe_path(), std::nullopt) << "no " << installed_exe_name << " yet";
    put_file(exe);
    EXPECT_EQ(win::installed_exe_path(), exe);
    EXPECT_FALSE(win::is_installed_exe()) << "this test binary is not the installed executable";
    EXPECT_TRUE(win::is_installed_exe(exe));
    EXPECT_TRUE(win::is_installed_exe(upper_case(exe))) << "the same file through another letter case";
    EXPECT_FALSE(win::is_installed_exe(this_exe()));
    EXPECT_FALSE(win::is_exe_at(exe));
}

}  // namespace
}  // namespace toravine
