// The app kit on a real Win32 system, judged by the launcher's own code: the
// names it uses are the launcher's constants, the mutexes it holds are the
// ones the launcher finds, the quit message is the one the launcher posts,
// the launcher it starts gets exactly the request's argument, and the
// autostart value it writes is the one the uninstall removes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_start_win.h"
#include "base/names.h"
#include "desktop.h"
#include "fs/winpath.h"
#include "installed_copy.h"
#include "machine/machine_rules.h"
#include "toravine/app_kit.h"
#include "run_value_fixture.h"
#include "uninstall_dialog.h"
#include "win/desktop.h"
#include "win/handles.h"
#include "win/wide.h"
#include "win/windows_api.h"

namespace toravine {
namespace {

namespace kit = app_kit;

std::string narrow(std::wstring_view text) {
    return win::from_wide(text);
}

std::wstring wide(std::string_view text) {
    return win::to_wide(text).value();
}

std::string this_folder() {
    std::wstring buffer(32768, L'\0');
    // The buffer holds the longest path Windows allows, so nothing is cut; the returned length
    // leaves out the NUL, and resize drops the unused rest.
    buffer.resize(::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return *winpath::parent(win::from_wide(buffer));
}

bool exists(const std::string& path) {
    return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Sets (or with none removes) a variable of this process for the scope and
// puts back what was there before.
class ScopedVariable {
public:
    ScopedVariable(const wchar_t* name, std::optional<std::string_view> value) : name_(name) {
        // With no buffer the call counts the NUL as well and gives 0 for an absent variable. A
        // value "abc" gives 4 here and 3 in the second call; an empty value gives 1, then 0, and
        // is saved as an empty string instead of none.
        const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
        if (size > 0) {
            std::wstring old(size, L'\0');
            old.resize(::GetEnvironmentVariableW(name, old.data(), size));
            saved_ = old;
        }
        ::SetEnvironmentVariableW(name_, value ? wide(*value).c_str() : nullptr);
    }
    // A null value deletes the variable, so one that was absent before is absent again.
    ~ScopedVariable() { ::SetEnvironmentVariableW(name_, saved_ ? saved_->c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // Kept as a pointer and used again in the destructor, so the name has to outlive the object;
    // the tests pass literals.
    const wchar_t* name_;
    std::optional<std::wstring> saved_;
};

TEST(AppKitNames, AreTheLaunchersOwn) {
    EXPECT_EQ(narrow(kit::app_mutex_name), app_mutex_name);
    EXPECT_EQ(narrow(kit::window_class_name), app_window_class);
    EXPECT_EQ(narrow(kit::quit_message_name), app_quit_message);
    EXPECT_EQ(narrow(kit::running_marker_prefix) + "7", running_marker_name(7));
    EXPECT_EQ(narrow(kit::launcher_variable), win::launcher_variable);
    EXPECT_EQ(narrow(kit::runner_name), win::runner_file_name);
    EXPECT_EQ(narrow(kit::installed_launcher_name), installed_exe_name);
    EXPECT_EQ(narrow(kit::installation_folder_name), installation_folder_name);
}

// ------------------------------------------------------------ running app

TEST(AppKitRunningApp, UserCopyHoldsTheAppMutexOnlyAndReleasesItWithTheObject) {
    const win::WinDesktop desktop;
    {
        // The inner scope ends the object before the last check below. A copy of the app already
        // running under the same mutex would make these checks fail.
        const auto held = kit::hold_running_app(kit::Placement::UserCopy);
        ASSERT_TRUE(held) << held.error().call << " " << held.error().system_error;
        EXPECT_TRUE(desktop.app_running());
        EXPECT_FALSE(held->holds_running_marker());
        EXPECT_FALSE(held->another_copy_runs());
    }
    EXPECT_FALSE(desktop.app_running());
}

TEST(AppKitRunningApp, MachineInstallationAlsoHoldsTheMarkerOfItsSession) {
    DWORD session = 0;
    ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &session));
    const std::wstring marker = wide(running_marker_name(session));
    // A named mutex exists as long as one handle to it is open, so opening it by name tells
    // whether somebody holds one. The probe's own handle closes on return; kept open, it would
    // keep the marker alive and spoil the check after the scope.
    const auto marker_exists = [&] {
        const win::UniqueHandle open(::OpenMutexW(SYNCHRONIZE, FALSE, marker.c_str()));
        return static_cast<bool>(open);
    };
    const win::WinDesktop desktop;
    {
        const auto first = kit::hold_running_app(kit::Placement::MachineInstallation);
        ASSERT_TRUE(first) << first.error().call << " " << first.error().system_error;
        EXPECT_TRUE(first->holds_running_marker());
        EXPECT_TRUE(marker_exists());
        EXPECT_TRUE(desktop.app_running());
        // A second copy holds them too and learns that it is not alone.
        auto second = kit::hold_running_app(kit::Placement::MachineInstallation);
        ASSERT_TRUE(second);
        EXPECT_TRUE(second->another_copy_runs());
        // Moved, the mutexes stay held by the new owner only.
        kit::RunningApp moved = std::move(*second);
        EXPECT_TRUE(moved.holds_running_marker());
    }
    // The moved-to object, the emptied one and the first have ended by now. A handle left open by
    // the move would keep the mutex alive and show up here.
    EXPECT_FALSE(marker_exists());
    EXPECT_FALSE(desktop.app_running());
}

TEST(AppKitRunningApp, PlacementFollowsTheLauncherVariable) {
    {
        const ScopedVariable set(L"TORAVINE_LAUNCHER", "C:\\x\\Toravine.exe");
        EXPECT_EQ(kit::current_placement(), kit::Placement::UserCopy);
        EXPECT_EQ(kit::launcher_from_environment(), std::optional<std::wstring>(L"C:\\x\\Toravine.exe"));
    }
    using Value = std::optional<std::string_view>;
    // Value() removes the variable and Value("") sets it to nothing; both have to count as having
    // no launcher.
    for (const Value value : {Value(), Value("")}) {
        const ScopedVariable unset(L"TORAVINE_LAUNCHER", value);
        EXPECT_EQ(kit::current_placement(), kit::Placement::MachineInstallation);
        EXPECT_FALSE(kit::launcher_from_environment().has_value());
    }
}

TEST(AppKitQuit, OnlyTheRegisteredQuitMessageIsTheRequest) {
    // Windows gives the same number to each registration of the same text within a session, so
    // registering it here yields the number that the kit has to report.
    const UINT registered = ::RegisterWindowMessageW(L"Toravine.Quit");
    ASSERT_NE(registered, 0u);
    const auto quit = kit::quit_message();
    ASSERT_TRUE(quit);
    EXPECT_EQ(*quit, registered);
    EXPECT_TRUE(kit::is_quit_request(registered));
    // WM_CLOSE and WM_QUIT also end things but are not the request; the neighbouring number would
    // catch a comparison by range.
    for (const UINT other : {0u, static_cast<UINT>(WM_CLOSE), static_cast<UINT>(WM_QUIT), registered + 1}) {
        EXPECT_FALSE(kit::is_quit_request(other)) << other;
    }
}

// A window of the kit's class that ends when the kit says the message is the
// quit request: the launcher's own post reaches it and closes it.
LRESULT CALLBACK quitting_window(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (kit::is_quit_request(message)) {
        ::DestroyWindow(window);
        // No PostQuitMessage here: the test loop watches whether the window still exists, not for
        // WM_QUIT.
        return 0;
    }
    // The other messages need their default answers. Returning 0 for WM_NCCREATE, for example,
    // would make CreateWindowExW fail.
    return ::DefWindowProcW(window, message, wparam, lparam);
}

TEST(AppKitQuit, TheQuitRequestClosesAWindowOfTheKitsClass) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = quitting_window;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = kit::window_class_name;
    ASSERT_NE(::RegisterClassExW(&window_class), 0);
    HWND window = ::CreateWindowExW(0, kit::window_class_name, L"test", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                                    nullptr, window_class.hInstance, nullptr);
    const bool top_level = window != nullptr;
    if (top_level) {
        // The launcher finds a top-level window by its class and posts to it.
        EXPECT_TRUE(win::WinDesktop().post_quit_to_app());
    } else {
        // No desktop to put a window on: a message-only window of the class
        // still gets the message, posted as the launcher posts it.
        window = ::CreateWindowExW(0, kit::window_class_name, L"test", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   window_class.hInstance, nullptr);
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(::PostMessageW(window, ::RegisterWindowMessageW(L"Toravine.Quit"), 0, 0));
    }
    MSG message;
    // Posted messages wait in the queue of the thread that made the window, so this thread has to
    // fetch them itself. With 100 rounds of 10 ms the wait ends after about a second.
    for (int i = 0; i < 100 && ::IsWindow(window); ++i) {
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
        if (::IsWindow(window)) ::Sleep(10);
    }
    EXPECT_FALSE(::IsWindow(window)) << (top_level ? "top-level" : "message-only");
    // A class cannot be unregistered while a window of it exists, so a leftover window goes first.
    if (::IsWindow(window)) ::DestroyWindow(window);
    ::UnregisterClassW(kit::window_class_name, window_class.hInstance);
}

// ------------------------------------------------------------ launcher requests

TEST(AppKitRequests, LauncherComesFromTheVariableOrForAnUninstallFromBesideTheApp) {
    {
        const ScopedVariable set(L"TORAVINE_LAUNCHER", "C:\\u\\Toravine.exe");
        for (const auto request : {kit::Request::Install, kit::Request::Uninstall}) {
            const auto launcher = kit::launcher_for(request);
            ASSERT_TRUE(launcher);
            EXPECT_EQ(*launcher, L"C:\\u\\Toravine.exe");
        }
    }
    // From here the requests part: an install has nothing to fall back on, while an uninstall
    // takes Toravine.exe beside the running program, which is this test binary.
    const ScopedVariable unset(L"TORAVINE_LAUNCHER", std::nullopt);
    const auto install = kit::launcher_for(kit::Request::Install);
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error().system_error, static_cast<unsigned long>(ERROR_ENVVAR_NOT_FOUND));
    const auto uninstall = kit::launcher_for(kit::Request::Uninstall);
    ASSERT_TRUE(uninstall);
    EXPECT_EQ(narrow(*uninstall), winpath::join(this_folder(), "Toravine.exe"));
}

TEST(AppKitRequests, TheLauncherGetsTheRequestsArgumentInTheSystemFolderAndItsCodeComesBack) {
    const std::string probe = winpath::join(this_folder(), "env_probe.exe");
    ASSERT_TRUE(exists(probe)) << probe;
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(length, 0u);
    const std::string report =
        winpath::join(win::from_wide(std::wstring_view(temp, length)), "toravine-kit-" + random_suffix() + ".txt");
    wchar_t system[MAX_PATH + 1];
    const UINT system_length = ::GetSystemDirectoryW(system, MAX_PATH + 1);
    ASSERT_GT(system_length, 0u);

    const struct {
        kit::Request request;
        const char* argument;
    } cases[] = {{kit::Request::Install, "--install"}, {kit::Request::Uninstall, "--uninstall"}};
    for (const auto& c : cases) {
        {
            // The child inherits both variables: env_probe reads where to write its report from
            // the first, and run_launcher takes the program to start from the second.
            const ScopedVariable out(L"TORAVINE_PROBE_OUT", report);
            const ScopedVariable launcher(L"TORAVINE_LAUNCHER", probe);
            EXPECT_EQ(kit::launcher_command(c.request, wide(probe)), L"\"" + wide(probe) + L"\" " + wide(c.argument));
            const auto result = kit::run_launcher(c.request);
            ASSERT_TRUE(result) << result.error().call << " " << result.error().system_error;
            EXPECT_EQ(result->code, 0u);
            EXPECT_TRUE(result->succeeded());
        }
        std::string text;
        {
            // The handle has to be closed before the DeleteFileW below, since it does not share
            // deletion. Deleting the report each round also keeps the second case from reading the
            // first one's.
            const win::UniqueFile file(
                ::CreateFileW(wide(report).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
            ASSERT_TRUE(file) << "the probe wrote no report";
            char chunk[4096];
            DWORD count = 0;
            while (::ReadFile(file.get(), chunk, sizeof chunk, &count, nullptr) && count > 0) text.append(chunk, count);
        }
        ::DeleteFileW(wide(report).c_str());
        // The newline in front keeps a match to the start of a line, and the one behind makes it
        // cover the whole argument.
        EXPECT_NE(text.find("\narg=" + std::string(c.argument) + "\n"), std::string::npos) << text;
        // Looks for a second match one character past the first: with the first at 40, from 41. If
        // there is no match, npos + 1 wraps to 0 and the search still finds nothing.
        EXPECT_EQ(text.find("\narg=", text.find("\narg=") + 1), std::string::npos) << "one argument only: " << text;
        const std::string cwd = "\ncwd=" + win::from_wide(std::wstring_view(system, system_length));
        // A child started without a folder of its own inherits its parent's, so unless the tests
        // run from the system folder, finding it in the report shows that the kit chose it.
        EXPECT_NE(text.find(cwd), std::string::npos) << text;
    }

    // Without its report file the probe ends with its own code 2, which no
    // launcher gives: its meaning is the catch-all.
    auto started = kit::start_launcher(kit::Request::Install, wide(probe));
    ASSERT_TRUE(started);
    kit::LauncherProcess process = std::move(*started);
    const auto ended = process.wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 2u);
    EXPECT_FALSE(ended->succeeded());
    EXPECT_STREQ(ended->meaning(), L"any other failure");
}

TEST(AppKitRequests, PathsThatAreNoProgramAreRefused) {
    const std::string missing = winpath::join(this_folder(), "no-such-" + random_suffix() + ".exe");
    const auto not_there = kit::start_launcher(kit::Request::Uninstall, wide(missing));
    ASSERT_FALSE(not_there);
    EXPECT_EQ(not_there.error().system_error, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    // A quote inside the path would end the quoted part early: the command line would read "C:\a"
    // --install-machine "b.exe" --install and hand over an argument nobody asked for.
    for (const std::wstring& odd : {std::wstring(), std::wstring(L"C:\\a\" --install-machine \"b.exe")}) {
        const auto refused = kit::start_launcher(kit::Request::Install, odd);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().system_error, static_cast<unsigned long>(ERROR_INVALID_NAME));
    }
    kit::LauncherProcess none;
    EXPECT_FALSE(none.wait());
}

TEST(AppKitRequests, MeaningsNameEveryCodeTheRequestsGive) {
    const struct {
        unsigned long code;
        const wchar_t* meaning;
    } cases[] = {
        {0, L"success"},
        {1, L"success; some files are deleted at the next restart"},
        {24, L"the user said no, or refused the elevation prompt"},
        {27, L"others may change the executable or a folder above it"},
        {99, L"any other failure"},
        {5, L"any other failure"},
    };
    // STREQ compares the text; EXPECT_EQ would compare the two pointers.
    for (const auto& c : cases) EXPECT_STREQ(kit::result_meaning(c.code), c.meaning) << c.code;
    EXPECT_TRUE(kit::LauncherResult{24}.declined());
    EXPECT_FALSE(kit::LauncherResult{24}.succeeded());
    EXPECT_TRUE(kit::LauncherResult{1}.succeeded());
}

// ------------------------------------------------------------ autostart

// Each test starts without the value and leaves the user's own as it was.
class AppKitAutostart : public testing_support::RunValueFixture {
protected:
    const win::WinDesktop desktop;
};

TEST_F(AppKitAutostart, TheValueIsTheOneTheUninstallRemoves) {
    const auto program_files = desktop.program_files_dir();
    ASSERT_TRUE(program_files);
    const auto command = kit::autostart_command();
    ASSERT_TRUE(command);
    EXPECT_EQ(narrow(*command), expected_autostart_value(*program_files));

    // The outer result tells whether the question could be answered, the inner one whether
    // autostart is on; an absent value is a plain no, not an error.
    const auto absent = kit::autostart_enabled();
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    // Written through the fixture because enable_autostart refuses when the installed launcher is
    // missing, and this test has to work without an installation.
    put_text(*command);
    const auto enabled = kit::autostart_enabled();
    ASSERT_TRUE(enabled);
    EXPECT_TRUE(*enabled);
    const auto stored = desktop.read_autostart();
    ASSERT_TRUE(stored && *stored);
    EXPECT_TRUE(autostart_value_matches(**stored, expected_autostart_value(*program_files)));

    // Another value of that name is not the kit's.
    put_text(*command + L" --other");
    EXPECT_FALSE(*kit::autostart_enabled());

    // The value still holds the " --other" text at this point, so it is removed by name even
    // though the kit does not count it as its own.
    EXPECT_TRUE(kit::disable_autostart());
    EXPECT_FALSE(*desktop.read_autostart());
    EXPECT_TRUE(kit::disable_autostart()) << "an absent value is success";
}

TEST_F(AppKitAutostart, EnablingWritesTheValueOnlyWhereTheInstalledLauncherIs) {
    const auto command = kit::autostart_command();
    ASSERT_TRUE(command);
    // Takes the path between the first two quotes. For "C:\P\T.exe" with the closing quote at
    // index 11, substr(1, 10) gives the 10 characters C:\P\T.exe.
    const std::string installed = narrow(command->substr(1, command->find(L'"', 1) - 1));
    const auto enabled = kit::enable_autostart();
    // The machine decides which half runs: with the launcher installed the value has to be
    // written, without it the call has to be refused.
    if (exists(installed)) {
        ASSERT_TRUE(enabled) << enabled.error().call << " " << enabled.error().system_error;
        const auto stored = desktop.read_autostart();
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ(**stored, narrow(*command));
    } else {
        ASSERT_FALSE(enabled);
        EXPECT_EQ(enabled.error().system_error, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
        // The fixture starts without the value, so finding none shows that the refused call wrote
        // nothing.
        EXPECT_FALSE(*desktop.read_autostart());
    }
}

}  // namespace
}  // namespace toravine
