// The fakes of Machine, Desktop and Elevation keep the promises flow tests
// rely on: a question without a prepared answer fails the test, the call log
// is complete and readable, planted faults hit the call they name, and the
// recorded state follows the changes.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_desktop.h"
#include "fake_elevation.h"
#include "fake_machine.h"

namespace toravine {
namespace {

using fakes::FakeDesktop;
using fakes::FakeElevation;
using fakes::FakeMachine;
using fakes::Shortcut;
using Strings = std::vector<std::string>;

// EXPECT_NONFATAL_FAILURE wants exactly one failure with the given text. The checks inside the
// blocks must therefore pass, and they pin what an unprepared question returns after reporting: no
// value, false or Cancel.
TEST(FakePlatform, UnpreparedQuestionsFailTheTest) {
    EXPECT_NONFATAL_FAILURE(
        {
            const FakeElevation elevation;
            EXPECT_FALSE(elevation.current_exe().has_value());
        },
        "current_exe called without a prepared answer");
    // Answers are kept per path: one prepared for C:\a does not serve C:\b, and the message names
    // the path that was asked about.
    EXPECT_NONFATAL_FAILURE(
        {
            FakeElevation elevation;
            elevation.set_security(R"(C:\a)", SecurityText{"O:SYD:", false});
            EXPECT_FALSE(elevation.read_security(R"(C:\b)").has_value());
        },
        R"(read_security(C:\b) called without a prepared answer)");
    EXPECT_NONFATAL_FAILURE(
        {
            FakeElevation elevation;
            elevation.set_fixed_drive(R"(C:\)", true);
            EXPECT_FALSE(elevation.is_on_fixed_drive(R"(D:\x.exe)"));
        },
        R"(is_on_fixed_drive(D:\x.exe) called without a prepared answer)");
    EXPECT_NONFATAL_FAILURE(
        {
            const FakeMachine machine;
            EXPECT_FALSE(machine.is_elevated());
        },
        "is_elevated called without a prepared answer");
    EXPECT_NONFATAL_FAILURE(
        {
            const FakeMachine machine;
            EXPECT_FALSE(machine.exe_version(R"(C:\x.exe)").has_value());
        },
        R"(exe_version(C:\x.exe) called without a prepared answer)");
    // Cancel is the fallback, so a flow that asks without a prepared answer does not go on to
    // uninstall.
    EXPECT_NONFATAL_FAILURE(
        {
            const FakeDesktop desktop;
            EXPECT_EQ(desktop.ask_uninstall(uninstall_texts(Language::English)), UninstallAnswer::Cancel);
        },
        "ask_uninstall called without a prepared answer");
}

TEST(FakePlatform, PreparedAnswersComeBackAndEveryCallIsLogged) {
    FakeElevation elevation;
    elevation.set_current_exe(std::string(R"(C:\A\Toravine.exe)"));
    elevation.set_security(R"(C:\A)", SecurityText{"O:BAD:", true});
    elevation.set_machine_install(ElevatedRun::exited(23));
    elevation.set_carries_payload(true);

    EXPECT_EQ(elevation.current_exe(), R"(C:\A\Toravine.exe)");
    EXPECT_EQ(elevation.read_security(R"(c:\a)")->is_link, true);  // paths compare without case
    EXPECT_EQ(elevation.run_machine_install(R"(C:\A\Toravine.exe)"), ElevatedRun::exited(23));
    EXPECT_TRUE(elevation.carries_payload());
    elevation.report_event("first");
    // The log keeps each path as the caller wrote it, here c:\a, although the answer was prepared
    // for C:\A. Tests that compare calls() must use the caller's spelling.
    EXPECT_EQ(elevation.calls(),
              (Strings{"current_exe", R"(read_security(c:\a))", R"(run_machine_install(C:\A\Toravine.exe))",
                       "carries_payload", "report_event(first)"}));
    EXPECT_EQ(elevation.events(), Strings{"first"});
}

TEST(FakePlatform, FaultsHitTheNumberedCallOrEveryCallOfAnOperation) {
    const Error denied = Error::win32(5, "access denied");
    FakeMachine machine;
    machine.set_program_files_dir(std::string(R"(C:\Program Files)"));
    machine.set_elevated(true);
    // Call numbers start at 0 and run across all operations of the fake, not per operation. The
    // is_elevated call takes number 1, so the fault hits the second program_files_dir and not the
    // third.
    machine.log().fail_call(2, denied);
    // Unlike a numbered fault, this one stays: both delete_at_reboot calls below fail, and neither
    // path is recorded.
    machine.log().fail_operation("delete_at_reboot", denied);

    EXPECT_TRUE(machine.program_files_dir().has_value());                       // call 0
    EXPECT_TRUE(machine.is_elevated());                                         // call 1
    EXPECT_EQ(machine.program_files_dir(), Result<std::string>(fail(denied)));  // call 2
    EXPECT_TRUE(machine.program_files_dir().has_value());                       // call 3
    EXPECT_EQ(machine.delete_at_reboot(R"(C:\x)"), Status(fail(denied)));
    EXPECT_EQ(machine.delete_at_reboot(R"(C:\y)"), Status(fail(denied)));
    EXPECT_TRUE(machine.reboot_deletions().empty());

    // A failing question answers as the system's failure does.
    FakeMachine questions;
    questions.set_elevated(true);
    // The prepared answer is true, but the planted fault wins and the question answers false,
    // since a bool has no room for an error.
    questions.log().fail_operation("is_elevated", denied);
    EXPECT_FALSE(questions.is_elevated());
    // is_elevated was call 0, so the report is call 1. It returns nothing the caller could check;
    // the fault shows only in the missing event.
    questions.log().fail_call(1, denied);
    questions.report_event("lost");
    EXPECT_TRUE(questions.events().empty());

    FakeDesktop desktop;
    desktop.set_uninstall_answer(UninstallAnswer::KeepData);
    desktop.set_machine_uninstall(ElevatedRun::exited(0));
    // Faults on calls 0 and 1 hit the question and then the elevated run, overriding both prepared
    // answers: KeepData becomes Cancel and an exit code of 0 becomes failed().
    desktop.log().fail_call(0, denied);
    desktop.log().fail_call(1, denied);
    EXPECT_EQ(desktop.ask_uninstall(uninstall_texts(Language::Portuguese)), UninstallAnswer::Cancel);
    EXPECT_EQ(desktop.run_machine_uninstall(R"(C:\x.exe)"), ElevatedRun::failed());
    // A box that failed to show is missing from boxes() but stays in calls(), so a test can tell
    // that it was tried.
    EXPECT_TRUE(desktop.boxes().empty());
    EXPECT_EQ(desktop.calls(), (Strings{"ask_uninstall(pt)", R"(run_machine_uninstall(C:\x.exe))"}));
}

TEST(FakePlatform, MachineRecordsTheUninstallKeyRulesShortcutsAndRestartDeletions) {
    FakeMachine machine;
    // There are two layers: the read itself succeeds, and the empty optional inside says that
    // there is no key. A failed read would give an error instead.
    EXPECT_EQ(machine.read_uninstall_entry().value(), std::optional<UninstallEntry>());

    // A key holding only the moved-aside note reads as an entry of empty values.
    ASSERT_TRUE(machine.record_moved_aside(R"(C:\Program Files\Toravine.untrusted-0123456789abcdef)"));
    EXPECT_EQ(machine.read_uninstall_entry().value(), std::optional<UninstallEntry>(UninstallEntry{}));

    UninstallEntry entry;
    entry.display_name = "Toravine";
    entry.estimated_size = 3;
    ASSERT_TRUE(machine.write_uninstall_entry(entry));
    EXPECT_EQ(machine.read_uninstall_entry().value(), std::optional<UninstallEntry>(entry));
    // Writing the entry leaves the moved-aside note in place, as both live under the same key.
    EXPECT_EQ(machine.uninstall_key()->moved_aside, R"(C:\Program Files\Toravine.untrusted-0123456789abcdef)");

    // A failed change leaves the state as it was.
    machine.log().fail_operation("delete_uninstall_entry", Error::win32(5));
    EXPECT_FALSE(machine.delete_uninstall_entry());
    EXPECT_TRUE(machine.uninstall_key().has_value());

    FakeMachine firewall;
    FirewallRule own;
    own.name = "Toravine-Session-UDP-38410";
    own.grouping = "Toravine";
    FirewallRule foreign = own;
    foreign.grouping = "Other";
    // The two rules share a name and differ only in grouping. Adding `own` again and then removing
    // by name once leaves just the foreign rule, so removal goes by grouping as well as name and
    // clears every matching rule of ours.
    firewall.set_firewall_rules({foreign, own});
    ASSERT_TRUE(firewall.add_firewall_rule(own));
    ASSERT_TRUE(firewall.remove_firewall_rule("Toravine-Session-UDP-38410"));
    EXPECT_EQ(firewall.list_firewall_rules().value(), std::vector{foreign});

    const std::string link = R"(C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Toravine.lnk)";
    // An older shortcut is placed first to show that create_shortcut replaces what is at the path
    // instead of failing or keeping it.
    machine.add_shortcut(link, Shortcut{"old", "old"});
    ASSERT_TRUE(
        machine.create_shortcut(link, R"(C:\Program Files\Toravine\Toravine.exe)", R"(C:\Program Files\Toravine)"));
    EXPECT_EQ(machine.shortcut(link),
              (Shortcut{R"(C:\Program Files\Toravine\Toravine.exe)", R"(C:\Program Files\Toravine)"}));
    ASSERT_TRUE(machine.remove_file_if_present(link));
    ASSERT_TRUE(machine.remove_file_if_present(link));  // already gone: still success
    EXPECT_EQ(machine.shortcut_count(), 0u);

    ASSERT_TRUE(machine.delete_at_reboot(R"(C:\a\f)"));
    ASSERT_TRUE(machine.delete_at_reboot(R"(C:\a)"));
    // The order of the requests is kept, with the file before its folder. Windows removes a folder
    // at restart only if it is empty by then, so tests need to see this order.
    EXPECT_EQ(machine.reboot_deletions(), (Strings{R"(C:\a\f)", R"(C:\a)"}));
}

TEST(FakePlatform, DesktopRecordsBoxesWithTheirLanguageAndKeepsTheAutostartValue) {
    FakeDesktop desktop;
    desktop.set_autostart(std::string("\"C:\\Program Files\\Toravine\\Toravine.exe\" --minimized"));
    desktop.set_current_exe(R"(C:\Program Files\Toravine\Toravine.exe)");

    EXPECT_TRUE(desktop.is_current_exe(R"(c:\program files\toravine\TORAVINE.EXE)"));
    EXPECT_FALSE(desktop.is_current_exe(R"(C:\Users\u\Toravine.exe)"));
    desktop.show_uninstall_error(uninstall_texts(Language::English), 22);
    desktop.show_uninstalled(uninstall_texts(Language::Portuguese), true);
    // The outer value says the read worked, the inner one that a value is stored. After the
    // deletion the read still works but gives nullopt, so an absent value is not an error.
    EXPECT_TRUE(desktop.read_autostart().value().has_value());
    ASSERT_TRUE(desktop.delete_autostart());
    EXPECT_EQ(desktop.read_autostart().value(), std::nullopt);
    desktop.set_app_exits(true);
    EXPECT_TRUE(desktop.wait_app_exit(Timeout{10, 0}));

    // Only the two boxes appear here, in the order shown and each with its own language; reads,
    // the deletion and the wait are found in calls() alone. The flag `true` is written out as
    // "restart pending".
    EXPECT_EQ(desktop.boxes(), (Strings{"show_uninstall_error(en, 22)", "show_uninstalled(pt, restart pending)"}));
    EXPECT_EQ(desktop.calls(), (Strings{R"(is_current_exe(c:\program files\toravine\TORAVINE.EXE))",
                                        R"(is_current_exe(C:\Users\u\Toravine.exe))", "show_uninstall_error(en, 22)",
                                        "show_uninstalled(pt, restart pending)", "read_autostart", "delete_autostart",
                                        "read_autostart", "wait_app_exit(10s)"}));
}

}  // namespace
}  // namespace toravine
