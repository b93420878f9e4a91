// Desktop on a real Win32 system: the running-app contract against the
// stand-in app (runner/toravine_app.exe), the autostart value, the known
// folders, the relaunch and the elevated run (played by env_probe.exe,
// built beside this test binary), and the message-box styles. The boxes
// themselves are shown and answered by the end-to-end tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialog_boxes.h"
#include "messages.h"
#include "base/names.h"
#include "win/desktop.h"
#include "win/handles.h"
#include "win/wide.h"
#include "win/windows_api.h"
#include "fs/winpath.h"
#include "run_value_fixture.h"

namespace toravine {
namespace {

using win::UniqueHandle;
using win::UniqueRegKey;
using win::WinDesktop;


// The cases drive WinDesktop against state they set up themselves: a child process or a bare named
// mutex for the running-app calls, registry values for autostart, and a probe program that reports
// through a text file. The helpers come first because the fixtures build on them, and
// this_folder() is where the search for the companion programs starts. Settings reach a child
// through this process's own environment, so a ScopedVariable must be alive when the child starts.
// The running-app cases look for fixed window and mutex names, so they need a session in which no
// other instance runs.
std::wstring wide(std::string_view text) {
    return win::to_wide(text).value();
}

// Any kind of item counts, a folder too, and any failure to read the attributes counts as absent.
bool exists(const std::string& path) {
    return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_folder(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit among them, so without the first
    // comparison a missing path would pass for a folder.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string this_folder() {
    // 32768 characters hold the longest path Windows can name with its NUL. The call returns the
    // length without the NUL, and the resize cuts the buffer down to that.
    std::wstring buffer(32768, L'\0');
    buffer.resize(::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return *winpath::parent(win::from_wide(buffer));
}

std::optional<std::wstring> variable(const wchar_t* name) {
    // Asked with no buffer, the call returns the size with the terminating NUL; the second call
    // returns the length without it. For the value "1" these are 2 and 1, so the last resize drops
    // the NUL. Zero here means the variable is not set.
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    value.resize(::GetEnvironmentVariableW(name, value.data(), size));
    return value;
}

// Sets a variable of this process (inherited by children started in the
// scope) and removes it afterwards.
class ScopedVariable {
public:
    ScopedVariable(const wchar_t* name, std::string_view value) : name_(name) {
        ::SetEnvironmentVariableW(name_, wide(value).c_str());
    }
    // The variable is deleted, not put back to an earlier value, so a scope must not reuse a name
    // that the process still needs afterwards.
    ~ScopedVariable() { ::SetEnvironmentVariableW(name_, nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const wchar_t* name_;
};

// A shell request for a missing file shows a modal error box wherever a
// desktop can show one; these cases run only without a display.
bool missing_file_shows_a_box() {
    // DISPLAY names the X11 display. Being set is enough; its value is not looked at.
    return variable(L"DISPLAY").has_value();
}

// ------------------------------------------------------------ message boxes

TEST(DesktopMessageBoxStyle, EveryBoxComesToTheForegroundWithItsButtonsIconAndDefault) {
    const UninstallTexts& texts = uninstall_texts(Language::English);
    const UINT question = MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND;
    const UINT information = MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND;
    const UINT error = MB_OK | MB_ICONERROR | MB_SETFOREGROUND;
    // In a yes/no box the second button is No, so the uninstall and delete-data questions default
    // to No and the other two questions to Yes. For "uninstall" the style is 0x4 | 0x30 | 0x10000
    // | 0x100 = 0x10134. MB_DEFBUTTON1 is zero and only spells out the default.
    const struct {
        const char* name;
        BoxDescription box;
        UINT style;
    } cases[] = {
        {"close app", close_app_question_box(texts), question | MB_DEFBUTTON1},
        {"uninstall", uninstall_question_box(texts), question | MB_DEFBUTTON2},
        {"keep data", keep_data_question_box(texts), question | MB_DEFBUTTON1},
        {"delete data", delete_data_question_box(texts), question | MB_DEFBUTTON2},
        {"done", uninstalled_box(texts, false), information},
        {"done, restart", uninstalled_box(texts, true), information},
        {"error", uninstall_error_box(texts, 23), error},
        {"close failed", close_failed_box(texts), error},
    };
    for (const auto& c : cases) EXPECT_EQ(win::message_box_style(c.box), c.style) << c.name;
}

// ------------------------------------------------------------ running app

// Starts the stand-in app and ends it, if still running, when the scope ends.
class StandInApp {
public:
    // The fatal ASSERT macros cannot be used in a constructor, so a failed start is recorded with
    // ADD_FAILURE and leaves process_ empty. ready() then returns false, which stops the test at
    // its own assertion.
    explicit StandInApp(bool ignore_quit) {
        // The app is looked for in a sibling of the tests folder: from build/windows/tests this
        // gives build/windows/runner/toravine_app.exe.
        const std::string exe = winpath::join(*winpath::parent(this_folder()), "runner\\toravine_app.exe");
        if (!exists(exe)) {
            ADD_FAILURE() << exe << " is missing: build the toravine_app target";
            return;
        }
        std::optional<ScopedVariable> ignore;
        if (ignore_quit) ignore.emplace(L"TORAVINE_RUNNER_IGNORE_QUIT", "1");
        // CreateProcessW may write into the command line, so it needs a modifiable buffer. The
        // quotes keep a path with spaces in one piece, since no separate application name is
        // passed.
        std::wstring command = L"\"" + wide(exe) + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
            ADD_FAILURE() << "CreateProcessW error " << ::GetLastError();
            return;
        }
        ::CloseHandle(info.hThread);
        process_.reset(info.hProcess);
    }
    ~StandInApp() {
        // A wait of zero only asks whether the process has ended. Termination is asynchronous, so
        // the destructor waits for it; otherwise the next test could still find this app's window
        // or mutex.
        if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
            ::TerminateProcess(process_.get(), 1);
            ::WaitForSingleObject(process_.get(), 30'000);
        }
    }
    StandInApp(const StandInApp&) = delete;
    StandInApp& operator=(const StandInApp&) = delete;

    // Generous: the window comes after the mutex, so a window means ready.
    bool ready() const {
        // Up to 3000 rounds of 10 ms, about 30 seconds. The wait on the process doubles as the
        // pause between looks and ends the loop at once if the app dies before showing its window.
        for (int i = 0; i < 3000 && process_; ++i) {
            if (::FindWindowW(L"Toravine.MainWindow", nullptr) != nullptr) return true;
            if (::WaitForSingleObject(process_.get(), 10) != WAIT_TIMEOUT) return false;
        }
        return false;
    }
    // This and still_running() are both false when the app never started, so neither can be used
    // as the negation of the other.
    bool ended_within_30s() const { return process_ && ::WaitForSingleObject(process_.get(), 30'000) == WAIT_OBJECT_0; }
    bool still_running() const { return process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
    DWORD exit_code() const {
        // If the call fails this value stays, so a failure cannot pass for exit code 0. Ask only
        // after the process has ended: a running one reads as 259, STILL_ACTIVE.
        DWORD code = 0xFFFFFFFF;
        ::GetExitCodeProcess(process_.get(), &code);
        return code;
    }

private:
    UniqueHandle process_;
};

TEST(DesktopRunningApp, NothingRunningNeedsNoWait) {
    const WinDesktop desktop;
    // A window left by another instance would turn each of the answers below around, so the test
    // stops here if there is one.
    ASSERT_EQ(::FindWindowW(L"Toravine.MainWindow", nullptr), nullptr);
    EXPECT_FALSE(desktop.app_running());
    EXPECT_FALSE(desktop.post_quit_to_app());
    EXPECT_TRUE(desktop.wait_app_exit(Timeout{10, 0}));
}

TEST(DesktopRunningApp, AppThatQuitsOnTheMessageIsSeenToEnd) {
    const WinDesktop desktop;
    const StandInApp app(false);
    ASSERT_TRUE(app.ready());
    EXPECT_TRUE(desktop.app_running());
    EXPECT_TRUE(desktop.post_quit_to_app());
    EXPECT_TRUE(desktop.wait_app_exit(Timeout{10, 0}));
    EXPECT_FALSE(desktop.app_running());
    // The process itself must have ended before its exit code means anything, and this is checked
    // on the process handle, apart from what WinDesktop reports.
    ASSERT_TRUE(app.ended_within_30s());
    EXPECT_EQ(app.exit_code(), 0u);
}

TEST(DesktopRunningApp, AppThatIgnoresTheMessageOutlastsTheTimeout) {
    const WinDesktop desktop;
    const StandInApp app(true);
    ASSERT_TRUE(app.ready());
    EXPECT_TRUE(desktop.post_quit_to_app());
    EXPECT_FALSE(desktop.wait_app_exit(Timeout{0, 700'000'000}));
    EXPECT_TRUE(desktop.app_running());
    EXPECT_TRUE(app.still_running());
}

TEST(DesktopRunningApp, MutexWithoutWindowRunsButCannotBeAskedToQuit) {
    const WinDesktop desktop;
    ASSERT_EQ(::FindWindowW(L"Toravine.MainWindow", nullptr), nullptr);
    {
        // Created without taking ownership: it is enough that the named object exists. The call
        // also succeeds when the mutex already exists, so the assertion below proves only that
        // there is a handle.
        const UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, L"Local\\Toravine.App"));
        ASSERT_TRUE(mutex) << ::GetLastError();
        EXPECT_TRUE(desktop.app_running());
        EXPECT_FALSE(desktop.post_quit_to_app());
        EXPECT_FALSE(desktop.wait_app_exit(Timeout{0, 300'000'000}));
    }
    // The test only looked: the mutex went with the one handle to it.
    EXPECT_FALSE(desktop.app_running());
}

// ------------------------------------------------------------ autostart

// Each test starts without the value; the neighbouring value a test adds
// goes with it.
class DesktopAutostart : public testing_support::RunValueFixture {
protected:
    void SetUp() override {
        // The base goes first because key_ is inherited from it. The neighbour is deleted here as
        // well as in TearDown, so a run that broke off midway leaves nothing behind for this one.
        RunValueFixture::SetUp();
        ::RegDeleteValueW(key_.get(), L"Toravine.Other");
    }
    void TearDown() override {
        ::RegDeleteValueW(key_.get(), L"Toravine.Other");
        RunValueFixture::TearDown();
    }

    const WinDesktop desktop;
};

TEST_F(DesktopAutostart, AbsentValueReadsAsNoneAndDeletesAsSuccess) {
    const auto read = desktop.read_autostart();
    ASSERT_TRUE(read.has_value()) << read.error().message << " " << read.error().code;
    // There are two layers: the outer result says whether the read worked, the inner optional
    // whether the value is there.
    EXPECT_FALSE(read->has_value());
    EXPECT_TRUE(desktop.delete_autostart().has_value());
    EXPECT_TRUE(desktop.delete_autostart().has_value());
}

TEST_F(DesktopAutostart, StringValuesReadBackAsStored) {
    const std::string installed = "\"C:\\Program Files\\Toravine\\Toravine.exe\" --minimized";
    // The registry stores exactly the bytes it is given, so text may lack its NUL or hold one
    // inside. The explicit length 12 is 5 + 1 + 6; without it the string would end at "first". The
    // lone surrogate 0xD800 reads back as U+FFFD, in UTF-8 EF BF BD, and that literal is split
    // because "b" would otherwise be read as another hex digit.
    const struct {
        const char* name;
        std::wstring data;
        bool with_nul;
        std::string expected;
    } cases[] = {
        {"installed form", wide(installed), true, installed},
        {"no terminating NUL", wide(installed), false, installed},
        {"non-ASCII", wide("\"C:\\Programas\\Toravine \u00e7\u00e3o\\Toravine.exe\""), true,
         "\"C:\\Programas\\Toravine \u00e7\u00e3o\\Toravine.exe\""},
        {"embedded NUL", std::wstring(L"first\0second", 12), true, "first"},
        {"empty", L"", true, ""},
        {"unpaired surrogate", std::wstring{L'a', wchar_t(0xD800), L'b'}, true,
         "a\xEF\xBF\xBD"
         "b"},
    };
    for (const auto& c : cases) {
        put_text(c.data, c.with_nul);
        const auto read = desktop.read_autostart();
        ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message << " " << read.error().code;
        ASSERT_TRUE(read->has_value()) << c.name;
        EXPECT_EQ(**read, c.expected) << c.name;
    }
}

TEST_F(DesktopAutostart, ValueOfAnotherTypeIsAnError) {
    const DWORD number = 1;
    put(run_value, REG_DWORD, &number, sizeof number);
    const auto read = desktop.read_autostart();
    // A value of the wrong type must not look like an absent one, which would be a success holding
    // an empty optional.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, ErrorKind::Registry);
    EXPECT_EQ(read.error().code, static_cast<std::uint32_t>(ERROR_UNSUPPORTED_TYPE));
}

TEST_F(DesktopAutostart, DeleteRemovesOnlyThisValue) {
    put_text(L"\"C:\\x\\Toravine.exe\" --minimized");
    // The size is in bytes and includes the NUL: five characters of two bytes, 10 in all.
    put(L"Toravine.Other", REG_SZ, L"keep", sizeof(L"keep"));
    ASSERT_TRUE(desktop.delete_autostart().has_value());
    EXPECT_FALSE(present(run_value));
    EXPECT_TRUE(present(L"Toravine.Other"));
    const auto read = desktop.read_autostart();
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->has_value());
}

// ------------------------------------------------------------ known folders

TEST(DesktopKnownFolders, NameTheUsersFoldersAndProgramFiles) {
    const WinDesktop desktop;
    const auto local = desktop.local_app_data_dir();
    const auto roaming = desktop.roaming_app_data_dir();
    const auto program_files = desktop.program_files_dir();
    ASSERT_TRUE(local.has_value()) << local.error().message;
    ASSERT_TRUE(roaming.has_value()) << roaming.error().message;
    ASSERT_TRUE(program_files.has_value()) << program_files.error().message;
    EXPECT_TRUE(winpath::same_components(*winpath::file_name(*local), "Local")) << *local;
    EXPECT_TRUE(winpath::same_components(*winpath::file_name(*roaming), "Roaming")) << *roaming;
    // A shared parent shows that both folders belong to the same profile.
    EXPECT_TRUE(winpath::same_components(*winpath::parent(*local), *winpath::parent(*roaming)))
        << *local << " " << *roaming;
    for (const auto* folder : {&*local, &*roaming, &*program_files}) EXPECT_TRUE(is_folder(*folder)) << *folder;
    EXPECT_FALSE(winpath::same_components(*program_files, *local));
}

// ------------------------------------------------------------ relaunch and elevated run

// env_probe.exe writes down its arguments and exits with 0.
class DesktopShellRun : public ::testing::Test {
protected:
    void SetUp() override {
        probe_ = winpath::join(this_folder(), "env_probe.exe");
        ASSERT_TRUE(exists(probe_)) << probe_ << " is missing: build the env_probe target beside win_tests";
        wchar_t temp[MAX_PATH + 1] = {};
        const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
        ASSERT_GT(length, 0u);
        // The random suffix keeps runs apart, so a report found at this path can only come from
        // this test's probe.
        report_ = winpath::join(win::from_wide(std::wstring_view(temp, length)),
                                "toravine-desktop-" + random_suffix() + ".txt");
    }
    void TearDown() override { ::DeleteFileW(wide(report_).c_str()); }

    // The probe's argument lines, once its report is complete (generous wait).
    std::vector<std::string> reported_arguments() const {
        // At most 3000 pauses of 20 ms, about a minute. If the file never appears, the open below
        // fails and reports it.
        for (int i = 0; i < 3000 && !exists(report_); ++i) ::Sleep(20);
        std::vector<std::string> arguments;
        const win::UniqueFile file(
            ::CreateFileW(wide(report_).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!file) {
            ADD_FAILURE() << "the probe wrote no report at " << report_;
            return arguments;
        }
        std::string text;
        char chunk[4096];
        DWORD count = 0;
        while (::ReadFile(file.get(), chunk, sizeof chunk, &count, nullptr) && count > 0) text.append(chunk, count);
        for (std::size_t from = 0; from < text.size();) {
            // A last line without a newline ends at the end of the text. With "arg=a\nx" the first
            // line ends at 5 and the second at 7, which moves from to 8 and ends the loop.
            const auto end = std::min(text.find('\n', from), text.size());
            const std::string_view line(text.data() + from, end - from);
            if (line.starts_with("arg=")) arguments.emplace_back(line.substr(4));
            from = end + 1;
        }
        return arguments;
    }

    std::string missing() const { return winpath::join(this_folder(), "no-such-" + random_suffix() + ".exe"); }

    const WinDesktop desktop;
    std::string probe_;
    std::string report_;
};

TEST_F(DesktopShellRun, OpenUninstallStartsTheExecutableWithUninstall) {
    // Must be set before the start, because the child inherits the report path from this process.
    const ScopedVariable out(L"TORAVINE_PROBE_OUT", report_);
    ASSERT_TRUE(desktop.open_uninstall(probe_));
    EXPECT_EQ(reported_arguments(), std::vector<std::string>{"--uninstall"});
}

TEST_F(DesktopShellRun, MachineUninstallRunsTheExecutableAndReturnsItsCode) {
    const ScopedVariable out(L"TORAVINE_PROBE_OUT", report_);
    EXPECT_EQ(desktop.run_machine_uninstall(probe_), ElevatedRun::exited(0));
    EXPECT_EQ(reported_arguments(), std::vector<std::string>{"--uninstall-machine"});
}

// A code other than zero shows that the child's own exit code is passed on and not merely a
// success. It relies on the other tests having removed TORAVINE_PROBE_OUT when their scope ended.
TEST_F(DesktopShellRun, ElevatedChildsOwnExitCodeComesBack) {
    // Without a report file the probe ends with its own code 2.
    EXPECT_EQ(desktop.run_machine_uninstall(probe_), ElevatedRun::exited(2));
}

TEST_F(DesktopShellRun, MissingExecutableIsRefused) {
    if (missing_file_shows_a_box()) GTEST_SKIP() << "a missing file shows a modal shell box on this display";
    EXPECT_FALSE(desktop.open_uninstall(missing()));
    // A program that could not be started gives failed(), which is distinct from any exit code a
    // child returns.
    EXPECT_EQ(desktop.run_machine_uninstall(missing()), ElevatedRun::failed());
}

}  // namespace
}  // namespace toravine
