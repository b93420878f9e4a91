// The decisions of the Windows machine operations, fed with the facts the
// system would report: drive roots, marker opens, file sizes, registry text
// and restart-time rename lists.
#include "machine/machine_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machine/pending_renames.h"

namespace toravine {
namespace {

TEST(FixedDrive, OnlyADriveLetterColonAndBackslashIsClassified) {
    const struct {
        const char* path;
        std::optional<std::string> root;
    } cases[] = {
        {"C:\\Program Files\\Toravine", "C:\\"},
        {"c:\\x", "c:\\"},
        {"Z:\\", "Z:\\"},
        {"\\\\?\\D:\\Program Files\\Toravine", "D:\\"},
        {"\\\\?\\d:\\", "d:\\"},
        {"C:/Program Files/Toravine", std::nullopt},  // forward slash after the colon
        {"\\\\?\\C:/x", std::nullopt},
        {"\\\\server\\share\\Toravine", std::nullopt},  // UNC
        {"\\\\?\\UNC\\server\\share\\x", std::nullopt},
        {"\\\\.\\C:\\x", std::nullopt},  // device path
        {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\x", std::nullopt},
        {"C:", std::nullopt},
        {"C:x", std::nullopt},
        {"\\\\?\\C:", std::nullopt},
        {"Toravine\\x", std::nullopt},  // relative
        {"\\Program Files", std::nullopt},
        {"", std::nullopt},
        {"1:\\x", std::nullopt},
        {"@:\\x", std::nullopt},  // just below 'A'
        {"[:\\x", std::nullopt},  // just above 'Z'
        {"`:\\x", std::nullopt},  // just below 'a'
        {"{:\\x", std::nullopt},  // just above 'z'
        {"\xC3\xA9:\\x", std::nullopt},
        {"\\\\?\\\\\\?\\C:\\x", std::nullopt},  // the prefix is dropped once
    };
    for (const auto& c : cases) EXPECT_EQ(drive_root_to_classify(c.path), c.root) << c.path;
}

TEST(InstalledExeSize, ExactlyTheLimitIsAccepted) {
    EXPECT_EQ(installed_exe_size_limit, 536'870'912u);
    EXPECT_TRUE(installed_exe_size_acceptable(0));
    EXPECT_TRUE(installed_exe_size_acceptable(0x20000000));
    EXPECT_FALSE(installed_exe_size_acceptable(0x20000001));
    EXPECT_FALSE(installed_exe_size_acceptable(0xFFFFFFFFFFFFFFFFull));
    EXPECT_EQ(installed_exe_too_large, "installed exe too large");
}

TEST(MachineLock, OnlyAHolderMakesTheLockBusy) {
    const struct {
        std::uint32_t error;
        bool busy;
    } cases[] = {
        {32, true},    // ERROR_SHARING_VIOLATION: another run has it open
        {5, true},     // ERROR_ACCESS_DENIED: the last holder's file is going away
        {2, false},    // ERROR_FILE_NOT_FOUND
        {3, false},    // ERROR_PATH_NOT_FOUND: no Program Files folder
        {87, false},   // ERROR_INVALID_PARAMETER
        {123, false},  // ERROR_INVALID_NAME
        {0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(machine_lock_busy(c.error), c.busy) << c.error;
}

TEST(SessionRunStates, EachOpenResultGivesItsState) {
    const struct {
        MarkerOpenResult opened;
        RunState state;
    } cases[] = {
        {MarkerOpenResult{}, RunState::Running},
        {std::unexpected(2u), RunState::NotRunning},  // ERROR_FILE_NOT_FOUND
        {std::unexpected(5u), RunState::Unknown},     // ERROR_ACCESS_DENIED: another user's marker
        {std::unexpected(3u), RunState::Unknown},     // ERROR_PATH_NOT_FOUND is not "no marker"
        {std::unexpected(6u), RunState::Unknown},     // ERROR_INVALID_HANDLE: a section, not a mutex
        {std::unexpected(0u), RunState::Unknown},     // a failure without a code
        {std::unexpected(123u), RunState::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_state_for(c.opened), c.state) << (c.opened ? 0 : c.opened.error());
    }
}

TEST(SessionRunStates, OneStatePerSessionInTheSystemsOrder) {
    // Session 2's marker belongs to another user who denies us; session 7
    // runs a copy; 0 and 4294967295 have none.
    const std::map<std::string, MarkerOpenResult> markers{
        {"Global\\Toravine.Running.2", std::unexpected(5u)},
        {"Global\\Toravine.Running.7", MarkerOpenResult{}},
    };
    std::vector<std::string> asked;
    const MarkerOpener open = [&](std::string_view name) -> MarkerOpenResult {
        asked.emplace_back(name);
        const auto found = markers.find(std::string(name));
        return found != markers.end() ? found->second : std::unexpected(2u);
    };
    const std::vector<std::uint32_t> sessions{7, 0, 2, 4294967295u};
    EXPECT_EQ(
        run_states_for_sessions(sessions, open),
        (std::vector<RunState>{RunState::Running, RunState::NotRunning, RunState::Unknown, RunState::NotRunning}));
    EXPECT_EQ(asked, (std::vector<std::string>{"Global\\Toravine.Running.7", "Global\\Toravine.Running.0",
                                               "Global\\Toravine.Running.2", "Global\\Toravine.Running.4294967295"}));
    EXPECT_TRUE(run_states_for_sessions({}, open).empty());
}

TEST(PendingRenames, ListsSourcesAndTargetsWithoutMarks) {
    using namespace std::string_literals;
    const struct {
        const char* what;
        std::u16string units;
        std::vector<std::string> paths;
    } cases[] = {
        {"empty value", u""s, {}},
        {"only NULs", u"\0\0"s, {}},
        {"rename with replace", u"\\??\\C:\\a\\src\0!\\??\\C:\\a\\dst\0\0"s, {"C:\\a\\src", "C:\\a\\dst"}},
        {"deletion", u"\\??\\C:\\a\\old\0\0\0"s, {"C:\\a\\old"}},
        {"several marks", u"!!\\??\\C:\\x\0"s, {"C:\\x"}},
        {"prefix stripped once", u"\\??\\\\??\\C:\\x\0"s, {"\\??\\C:\\x"}},
        {"mark after the prefix stays", u"\\??\\!C:\\x\0"s, {"!C:\\x"}},
        {"no prefix", u"C:\\x\0D:\\y\0"s, {"C:\\x", "D:\\y"}},
        {"no final NUL", u"\\??\\C:\\x\0\\??\\C:\\y"s, {"C:\\x", "C:\\y"}},
        {"nothing after the marks", u"!\0\\??\\\0!!\\??\\\0"s, {}},
        {"two pairs", u"\\??\\C:\\1\0\0\\??\\C:\\2\0!\\??\\C:\\3\0"s, {"C:\\1", "C:\\2", "C:\\3"}},
        {"unpaired surrogate", u"\\??\\C:\\\xDC00\0"s, {"C:\\\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) EXPECT_EQ(pending_rename_paths(c.units), c.paths) << c.what;
}

}  // namespace
}  // namespace toravine
