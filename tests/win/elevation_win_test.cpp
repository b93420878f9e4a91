// The Windows Elevation on a real Win32 system: its readers answer for this
// process and its own file, its drive rule is the machine install's, and the
// elevated machine install hands the child
// "--install-machine" and brings back its exit code. The child is played by
// env_probe.exe, built beside this test binary, which writes down its
// arguments. Under Wine the "runas" verb does not elevate: the child runs
// with this process's token, which is all these tests look at.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/names.h"
#include "win/acl_readers.h"
#include "win/elevation.h"
#include "win/handles.h"
#include "win/wide.h"
#include "win/windows_api.h"
#include "fs/winpath.h"

namespace toravine {
namespace {

std::wstring wide(std::string_view text) {
    return win::to_wide(text).value();
}

std::string this_exe() {
    std::wstring buffer(32768, L'\0');
    buffer.resize(::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return win::from_wide(buffer);
}

std::string temp_folder() {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    buffer.resize(::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data()));
    return win::from_wide(buffer);
}

std::optional<std::string> read_text(const std::string& path) {
    const win::UniqueFile file(
        ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return std::nullopt;
    std::string out;
    char chunk[4096];
    DWORD count = 0;
    while (::ReadFile(file.get(), chunk, sizeof chunk, &count, nullptr) && count > 0) out.append(chunk, count);
    return out;
}

// The "arg=" lines of the probe's report.
std::vector<std::string> reported_arguments(std::string_view report) {
    std::vector<std::string> out;
    while (!report.empty()) {
        const auto end = report.find('\n');
        const std::string_view line = report.substr(0, end);
        report = end == std::string_view::npos ? std::string_view() : report.substr(end + 1);
        if (line.starts_with("arg=")) out.emplace_back(line.substr(4));
    }
    return out;
}

TEST(WinElevation, ReadersAnswerForThisProcessAndItsFile) {
    const win::WinElevation elevation(false);
    const auto exe = elevation.current_exe();
    ASSERT_TRUE(exe.has_value());
    EXPECT_EQ(*exe, this_exe());
    EXPECT_FALSE(elevation.carries_payload());
    EXPECT_TRUE(win::WinElevation(true).carries_payload());

    const auto sid = elevation.user_sid();
    ASSERT_TRUE(sid.has_value());
    EXPECT_TRUE(sid->starts_with("S-1-5-")) << *sid;

    const auto security = elevation.read_security(*exe);
    ASSERT_TRUE(security.has_value()) << security.error().message;
    EXPECT_TRUE(security->sddl.starts_with("O:")) << security->sddl;
    EXPECT_FALSE(security->is_link);
    EXPECT_FALSE(elevation.read_security(*exe + ".missing").has_value());
}

// The same answers as the machine install's drive rule (FixedDriveWin) for
// every form the request may meet: a network or removable drive is left to
// the end-to-end tests, which can make one under Wine.
TEST(WinElevation, OnlyALocalFixedDriveIsOne) {
    wchar_t windows[MAX_PATH + 1] = {};
    ASSERT_GT(::GetSystemWindowsDirectoryW(windows, MAX_PATH + 1), 0u);
    const std::string system_exe = win::from_wide(windows) + "\\Toravine.exe";
    std::string unmapped;
    const DWORD drives = ::GetLogicalDrives();
    for (char letter = 'Y'; letter >= 'D' && unmapped.empty(); --letter) {
        if ((drives & (1u << (letter - 'A'))) == 0) unmapped = std::string(1, letter) + ":\\Toravine.exe";
    }
    ASSERT_FALSE(unmapped.empty());

    const struct {
        std::string path;
        bool fixed;
    } cases[] = {
        {system_exe, true},
        {"\\\\?\\" + system_exe, true},
        {"\\\\server\\share\\Toravine.exe", false},
        {"\\\\?\\UNC\\server\\share\\Toravine.exe", false},
        {unmapped, false},
    };
    const win::WinElevation elevation(true);
    for (const auto& c : cases) EXPECT_EQ(elevation.is_on_fixed_drive(c.path), c.fixed) << c.path;
}

TEST(WinElevation, MachineInstallRunsTheChildWithItsOptionAndReturnsItsCode) {
    const std::string probe = winpath::join(*winpath::parent(this_exe()), "env_probe.exe");
    ASSERT_NE(::GetFileAttributesW(wide(probe).c_str()), INVALID_FILE_ATTRIBUTES)
        << probe << " is missing: build the env_probe target beside win_tests";
    const std::string folder = winpath::join(temp_folder(), "toravine-elevation-" + random_suffix());
    ASSERT_TRUE(::CreateDirectoryW(wide(folder).c_str(), nullptr));
    const std::string child = winpath::join(folder, "Toravine.exe");
    ASSERT_TRUE(::CopyFileW(wide(probe).c_str(), wide(child).c_str(), TRUE));
    const std::string report_path = winpath::join(folder, "report.txt");
    ASSERT_TRUE(::SetEnvironmentVariableW(L"TORAVINE_PROBE_OUT", wide(report_path).c_str()));

    const ElevatedRun run = win::WinElevation(true).run_machine_install(child);
    ::SetEnvironmentVariableW(L"TORAVINE_PROBE_OUT", nullptr);

    // The run waits for the child: its report is complete when it returns.
    EXPECT_EQ(run, ElevatedRun::exited(0));
    const auto report = read_text(report_path);
    ASSERT_TRUE(report.has_value()) << "the child wrote no report";
    EXPECT_EQ(reported_arguments(*report), std::vector<std::string>{"--install-machine"});

    ::DeleteFileW(wide(report_path).c_str());
    ::DeleteFileW(wide(child).c_str());
    ::RemoveDirectoryW(wide(folder).c_str());
}

}  // namespace
}  // namespace toravine
