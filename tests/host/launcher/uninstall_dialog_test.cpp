// The uninstall dialog over a scripted Desktop and an in-memory file system:
// the boxes it shows, the calls it makes, the code it ends with and what it
// leaves of the user's autostart value and data folders.
#include "uninstall_dialog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_desktop.h"
#include "fake_fsops.h"

namespace toravine {
namespace {

using fakes::FakeDesktop;
using fakes::FakeFsOps;
using fakes::FsCall;
using Strings = std::vector<std::string>;

const std::string program_files = R"(C:\Program Files)";
// Must stay program_files plus \Toravine\Toravine.exe: the default autostart value quotes this
// path, and the flow compares it with one built from the Program Files folder.
const std::string installed = R"(C:\Program Files\Toravine\Toravine.exe)";
// Lies inside local_data, where World also puts a file of this name. Only the hand-over test makes
// it the running copy.
const std::string per_user_copy = R"(C:\Users\u\AppData\Local\Toravine\app\0.4.0\Toravine.exe)";
const std::string local = R"(C:\Users\u\AppData\Local)";
const std::string roaming = R"(C:\Users\u\AppData\Roaming)";
// Built from the strings above. Constants in one file are initialised in the order they are
// defined, so local and roaming have to stay above the paths derived from them.
const std::string local_data = local + R"(\Toravine)";
// The parent of roaming_data, kept as its own name because the flow opens this folder and removes
// only the Toravine entry inside it.
const std::string company = roaming + R"(\pt.toravine)";
const std::string roaming_data = company + R"(\Toravine)";
const std::string our_autostart = R"("C:\Program Files\Toravine\Toravine.exe" --minimized)";
const Error denied = Error::win32(5, "access denied");

// A user with the installation, the app's autostart value and both data
// folders (each with something beside it that is not ours), running the
// installed copy with the app closed; the user keeps the data and the
// machine uninstall succeeds. Tests change what their case needs.
struct World {
    FakeDesktop desktop;
    FakeFsOps fs{{local, roaming}};

    // Prepares the answers for the plain path with the app closed. Answers needed only on other
    // branches, such as confirm_close_app, confirm_delete_data and open_uninstall, stay
    // unprepared, so a test that strays into one of them fails instead of passing on a default.
    World() {
        desktop.set_language(Language::English);
        desktop.set_installed_exe(installed);
        desktop.set_current_exe(installed);
        desktop.set_app_running(false);
        desktop.set_uninstall_answer(UninstallAnswer::KeepData);
        desktop.set_machine_uninstall(ElevatedRun::exited(0));
        desktop.set_program_files_dir(program_files);
        desktop.set_local_app_data_dir(local);
        desktop.set_roaming_app_data_dir(roaming);
        desktop.set_autostart(our_autostart);

        fs.add_file(local_data + R"(\app\0.4.0\Toravine.exe)", "exe");
        fs.add_file(local_data + R"(\device.id)", "id");
        fs.add_file(local + R"(\Other\keep.txt)", "other");
        fs.add_file(roaming_data + R"(\access.log)", "log");
        fs.add_file(company + R"(\Another\keep.txt)", "sibling");
    }

    // The app runs; whether it goes after the quit message is `exits`.
    void app_open(bool close_answer, bool exits = true) {
        // A running app leads to further questions, so their answers are prepared together here. A
        // test that needs another one, such as a quit message that cannot be posted, overrides it
        // after this call.
        desktop.set_app_running(true);
        desktop.set_confirm_close(close_answer);
        desktop.set_post_quit(true);
        desktop.set_app_exits(exits);
    }

    // Removing data takes two answers: RemoveData in the first box and `confirmed` in the second.
    // With `confirmed` false the user picks removal and then backs out, which ends the whole
    // uninstall.
    void remove_data(bool confirmed) {
        desktop.set_uninstall_answer(UninstallAnswer::RemoveData);
        desktop.set_confirm_delete(confirmed);
    }

    // Checks the state and the calls. The state alone would miss a removal that was tried and
    // failed, so the list of changing calls must be empty as well. Holds only for tests that leave
    // the World's default autostart value in place.
    bool untouched() const {
        return desktop.autostart() == our_autostart && fs.exists(local_data) && fs.exists(roaming_data) &&
               fs.changing_calls().empty();
    }
};

// Compares the operation name alone, without its arguments and by full equality:
// "show_uninstalled" matches whatever the language or restart text, and does not match
// "show_uninstall_error".
bool called(const FakeDesktop& desktop, std::string_view op) {
    for (const auto& call : desktop.log().calls()) {
        if (call.op == op) return true;
    }
    return false;
}

// Pins the full order of the longest successful path. Every question comes before the machine
// uninstall, and the autostart value and the data are touched only after it, so a refusal or a
// failed run still finds them in place.
TEST(UninstallDialog, RemovesEverythingInOrderWhenTheUserLetsTheDataGo) {
    World w;
    w.app_open(true);
    w.remove_data(true);

    EXPECT_EQ(uninstall_dialog(w.desktop, w.fs), code::success);

    // calls() holds questions, actions and boxes in one sequence, while boxes() below holds only
    // what the user saw. A new call to Desktop in the flow has to be added here at its exact
    // place.
    EXPECT_EQ(w.desktop.calls(),
              (Strings{"ui_language", "installed_exe", "is_current_exe(" + installed + ")", "app_running",
                       "confirm_close_app(en)", "post_quit_to_app", "wait_app_exit(10s)", "ask_uninstall(en)",
                       "confirm_delete_data(en)", "run_machine_uninstall(" + installed + ")", "program_files_dir",
                       "read_autostart", "delete_autostart", "local_app_data_dir", "roaming_app_data_dir",
                       "show_uninstalled(en, no restart)"}));
    EXPECT_EQ(w.desktop.boxes(), (Strings{"confirm_close_app(en)", "ask_uninstall(en)", "confirm_delete_data(en)",
                                          "show_uninstalled(en, no restart)"}));
    // The local folder is removed by its full path, the roaming one as the name Toravine inside
    // its parent. The local one goes first.
    EXPECT_EQ(w.fs.calls(),
              (std::vector<FsCall>{{"remove_tree", local_data, ""}, {"remove_tree_inside", company, "Toravine"}}));
    EXPECT_EQ(w.desktop.autostart(), std::nullopt);
    EXPECT_FALSE(w.fs.exists(local_data));
    EXPECT_FALSE(w.fs.exists(roaming_data));
    // Only our folders go: pt.toravine and everything beside our folders stay.
    EXPECT_EQ(w.fs.contents(local + R"(\Other\keep.txt)"), "other");
    EXPECT_EQ(w.fs.kind_of(company), PathKind::Folder);
    EXPECT_EQ(w.fs.contents(company + R"(\Another\keep.txt)"), "sibling");
}

// Success: what the answer and the machine's code decide, in both languages.
TEST(UninstallDialog, SuccessShowsTheDoneBoxAndKeepsOrRemovesTheDataAsAnswered) {
    // machine_code is what the elevated child exits with and result what the dialog returns. Both
    // 0 and 1 count as success and pass through unchanged; 1 only turns "no restart" into "restart
    // pending" in the last box.
    const struct Case {
        const char* what;
        Language language;
        bool app_running;
        bool remove_data;
        std::uint32_t machine_code;
        ResultCode result;
        Strings boxes;
    } cases[] = {
        {"keep data", Language::English, false, false, 0, 0, {"ask_uninstall(en)", "show_uninstalled(en, no restart)"}},
        {"keep data, restart pending",
         Language::English,
         false,
         false,
         1,
         1,
         {"ask_uninstall(en)", "show_uninstalled(en, restart pending)"}},
        {"remove data, restart pending",
         Language::English,
         false,
         true,
         1,
         1,
         {"ask_uninstall(en)", "confirm_delete_data(en)", "show_uninstalled(en, restart pending)"}},
        {"Portuguese, app closed first, remove data",
         Language::Portuguese,
         true,
         true,
         0,
         0,
         {"confirm_close_app(pt)", "ask_uninstall(pt)", "confirm_delete_data(pt)", "show_uninstalled(pt, no restart)"}},
        {"Portuguese, keep data, restart pending",
         Language::Portuguese,
         false,
         false,
         1,
         1,
         {"ask_uninstall(pt)", "show_uninstalled(pt, restart pending)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        w.desktop.set_language(c.language);
        // Runs before the data choice but does not depend on it: the two helpers set different
        // answers, so a row can combine them freely.
        if (c.app_running) w.app_open(true);
        if (c.remove_data) w.remove_data(true);
        w.desktop.set_machine_uninstall(ElevatedRun::exited(c.machine_code));

        EXPECT_EQ(uninstall_dialog(w.desktop, w.fs), c.result);
        EXPECT_EQ(w.desktop.boxes(), c.boxes);
        // The autostart value goes in every row, also when the user keeps the data, because it
        // would otherwise start a program that is no longer installed.
        EXPECT_EQ(w.desktop.autostart(), std::nullopt);
        EXPECT_EQ(w.fs.exists(local_data), !c.remove_data);
        EXPECT_EQ(w.fs.exists(roaming_data), !c.remove_data);
        // Keeping the data does not even look for the data folders.
        EXPECT_EQ(called(w.desktop, "local_app_data_dir"), c.remove_data);
        EXPECT_EQ(called(w.desktop, "roaming_app_data_dir"), c.remove_data);
        // With the data kept, the file system log must be empty: neither a removal nor a failed
        // attempt at one. The exists() checks above add nothing to this log.
        EXPECT_EQ(w.fs.calls().empty(), !c.remove_data);
    }
}

// A copy that is not the installed one only starts the installed copy's uninstall and ends. Its
// own result says whether that start was accepted, not how the uninstall went.
TEST(UninstallDialog, AnotherCopyHandsOverToTheInstalledOneAndAsksNothing) {
    const struct Case {
        const char* what;
        bool accepted;
        ResultCode result;
        Strings boxes;
    } cases[] = {
        {"relaunch accepted", true, code::success, {}},
        {"relaunch refused", false, code::internal, {"show_uninstall_error(en, 99)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        // The app is made to run on purpose: the exact call list below has no app_running or
        // confirm_close_app, which shows that the question of closing it is left to the copy that
        // takes over.
        w.app_open(true);
        w.desktop.set_current_exe(per_user_copy);
        w.desktop.set_open_uninstall(c.accepted);

        EXPECT_EQ(uninstall_dialog(w.desktop, w.fs), c.result);
        Strings calls{"ui_language", "installed_exe", "is_current_exe(" + installed + ")",
                      "open_uninstall(" + installed + ")"};
        // A box is also a call, so the refused row expects its error box after the four fixed
        // calls, five in total; the accepted row expects just the four.
        calls.insert(calls.end(), c.boxes.begin(), c.boxes.end());
        EXPECT_EQ(w.desktop.calls(), calls);
        EXPECT_EQ(w.desktop.boxes(), c.boxes);
        EXPECT_TRUE(w.untouched());
        EXPECT_TRUE(w.fs.calls().empty());
    }
}

// Every way the flow ends before the installation is gone: its code, the
// boxes shown, how far it got, and nothing of the user's removed.
TEST(UninstallDialog, EveryFailureEndsWithItsCodeAndBoxAndRemovesNothing) {
    // prepare runs on a finished World, so each row states only how it departs from the successful
    // defaults. boxes shows how far the flow got, and machine_run tells a stop before the elevated
    // run from a stop because of it.
    const struct Case {
        const char* what;
        std::function<void(World&)> prepare;
        ResultCode result;
        Strings boxes;
        bool machine_run;  // whether the elevated uninstall was started
    } cases[] = {
        {"no trusted installation",
         [](World& w) { w.desktop.set_installed_exe(std::nullopt); },
         code::not_installed_copy,
         {"show_uninstall_error(en, 22)"},
         false},
        {"no trusted installation, Portuguese",
         [](World& w) {
             // The language is asked for before the installed copy is looked up, so even this
             // earliest failure can show its box in Portuguese.
             w.desktop.set_language(Language::Portuguese);
             w.desktop.set_installed_exe(std::nullopt);
         },
         code::not_installed_copy,
         {"show_uninstall_error(pt, 22)"},
         false},
        {"app open, closing it refused",
         [](World& w) { w.app_open(false); },
         code::user_declined,
         {"confirm_close_app(en)"},
         false},
        {"app open, it does not quit in time",
         [](World& w) { w.app_open(true, false); },
         code::app_running,
         {"confirm_close_app(en)", "show_close_failed(en)"},
         false},
        {"app open, the quit message cannot be posted and it stays",
         [](World& w) {
             // The message could not be posted and the app stays. The outcome equals that of a
             // posted message the app ignores: app_running and the close-failed box, not an
             // internal error.
             w.app_open(true, false);
             w.desktop.set_post_quit(false);
         },
         code::app_running,
         {"confirm_close_app(en)", "show_close_failed(en)"},
         false},
        {"uninstall cancelled",
         [](World& w) { w.desktop.set_uninstall_answer(UninstallAnswer::Cancel); },
         code::user_declined,
         {"ask_uninstall(en)"},
         false},
        {"app closed, then the uninstall cancelled",
         [](World& w) {
             // The app has already quit when the user cancels here. The result is still
             // user_declined, and the flow does not go on to the machine uninstall.
             w.app_open(true);
             w.desktop.set_uninstall_answer(UninstallAnswer::Cancel);
         },
         code::user_declined,
         {"confirm_close_app(en)", "ask_uninstall(en)"},
         false},
        {"data deletion refused abandons the whole uninstall",
         [](World& w) { w.remove_data(false); },
         code::user_declined,
         {"ask_uninstall(en)", "confirm_delete_data(en)"},
         false},
        {"elevation prompt refused",
         [](World& w) { w.desktop.set_machine_uninstall(ElevatedRun::cancelled()); },
         code::user_declined,
         {"ask_uninstall(en)"},
         true},
        {"elevated run failed",
         [](World& w) { w.desktop.set_machine_uninstall(ElevatedRun::failed()); },
         code::internal,
         {"ask_uninstall(en)", "show_uninstall_error(en, 99)"},
         true},
        {"elevated run failed, Portuguese, data to be removed",
         [](World& w) {
             // The user has already confirmed the deletion when the elevated run fails. The data
             // must survive all the same, because they are removed only after the machine
             // uninstall has succeeded.
             w.desktop.set_language(Language::Portuguese);
             w.remove_data(true);
             w.desktop.set_machine_uninstall(ElevatedRun::failed());
         },
         code::internal,
         {"ask_uninstall(pt)", "confirm_delete_data(pt)", "show_uninstall_error(pt, 99)"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        c.prepare(w);

        EXPECT_EQ(uninstall_dialog(w.desktop, w.fs), c.result);
        EXPECT_EQ(w.desktop.boxes(), c.boxes);
        // A refused elevation prompt counts as started: the call was made and came back as
        // cancelled. That is why its row says true although nothing was uninstalled.
        EXPECT_EQ(called(w.desktop, "run_machine_uninstall"), c.machine_run);
        // Reading the autostart value belongs to the clean-up, so its absence shows that the flow
        // stopped before any of the user's settings were looked at.
        EXPECT_FALSE(called(w.desktop, "read_autostart"));
        EXPECT_FALSE(called(w.desktop, "show_uninstalled"));
        EXPECT_TRUE(w.untouched());
        EXPECT_TRUE(w.fs.calls().empty());
    }
}

// The user is asked before the app is; a refusal leaves the app alone.
TEST(UninstallDialog, TheAppIsAskedToQuitAndGivenTenSeconds) {
    // The calls shared by both rows, up to and including the question about closing the app. Each
    // row adds what follows, so the refused row must end exactly here, with no quit message
    // posted.
    const Strings start{"ui_language", "installed_exe", "is_current_exe(" + installed + ")", "app_running",
                        "confirm_close_app(en)"};
    const struct Case {
        const char* what;
        bool close_answer;
        ResultCode result;
        Strings then;
    } cases[] = {
        {"closing refused", false, code::user_declined, {}},
        {"the app stays", true, code::app_running, {"post_quit_to_app", "wait_app_exit(10s)", "show_close_failed(en)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        // The app is set to stay in both rows. This decides only the second one, since after a
        // refusal the flow does not wait for the app.
        w.app_open(c.close_answer, false);
        EXPECT_EQ(uninstall_dialog(w.desktop, w.fs), c.result);
        Strings calls = start;
        calls.insert(calls.end(), c.then.begin(), c.then.end());
        EXPECT_EQ(w.desktop.calls(), calls);
    }
}

// The machine uninstall's code: the accepted ones pass through with their
// box, anything else is 99; only 0 and 1 go on to the clean-up.
TEST(UninstallDialog, TheMachineCodeIsNormalisedAndEveryFailureShown) {
    // Codes 0 and 1 are left out because they succeed. The rejected rows include near neighbours
    // of accepted codes, such as 9, 31, 98 and 100, and wide values: 0x0101 is 257, whose low byte
    // is 1, so code that kept only eight bits would take it for a success with a restart pending.
    const struct Case {
        std::uint32_t child;
        ResultCode result;
    } cases[] = {
        {10, 10}, {13, 13}, {16, 16}, {19, 19}, {20, 20}, {21, 21},  {22, 22},     {24, 24},         {30, 30},
        {99, 99}, {2, 99},  {9, 99},  {31, 99}, {98, 99}, {100, 99}, {0x0101, 99}, {0xC0000005, 99}, {0xFFFFFFFF, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.child);
        World w;
        // Confirms the deletion up front, so that untouched() below proves the failure code held
        // the removal back, rather than the user's answer.
        w.remove_data(true);
        w.desktop.set_machine_uninstall(ElevatedRun::exited(c.child));

        EXPECT_EQ(uninstall_dialog(w.desktop, w.fs), c.result);
        // The box carries the normalised code, the same one the dialog returns. A child that exits
        // with 2 gives "show_uninstall_error(en, 99)", while 13 is shown as 13.
        EXPECT_EQ(w.desktop.boxes(), (Strings{"ask_uninstall(en)", "confirm_delete_data(en)",
                                              "show_uninstall_error(en, " + std::to_string(c.result) + ")"}));
        EXPECT_FALSE(called(w.desktop, "read_autostart"));
        EXPECT_TRUE(w.untouched());
        EXPECT_TRUE(w.fs.calls().empty());
    }
}

TEST(UninstallDialog, TheExpectedAutostartValueQuotesTheInstalledExe) {
    const struct Case {
        const char* program_files;
        const char* value;
    } cases[] = {
        {R"(C:\Program Files)", R"("C:\Program Files\Toravine\Toravine.exe" --minimized)"},
        {R"(C:\Program Files\)", R"("C:\Program Files\Toravine\Toravine.exe" --minimized)"},
        {R"(C:\Program Files\\\)", R"("C:\Program Files\Toravine\Toravine.exe" --minimized)"},
        {R"(D:\Programas)", R"("D:\Programas\Toravine\Toravine.exe" --minimized)"},
        {"C:\\Programas \xE2\x82\xAC \xEF\xBF\xBD",
         "\"C:\\Programas \xE2\x82\xAC \xEF\xBF\xBD\\Toravine\\Toravine.exe\" --minimized"},
        {R"(C:\)", R"("C:\Toravine\Toravine.exe" --minimized)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program_files);
        EXPECT_EQ(expected_autostart_value(c.program_files), c.value);
    }
}

// After a successful machine uninstall: the stored autostart value goes only
// when it is the app's value for the installed copy, up to ASCII case.
TEST(UninstallDialog, OnlyOurAutostartValueIsDeleted) {
    // program_files feeds the expected value and stored is what the registry side of the fake
    // holds. An absent value and an empty one are separate rows, and neither leads to a deletion.
    const struct Case {
        const char* what;
        std::string program_files;
        std::optional<std::string> stored;
        bool deleted;
    } cases[] = {
        {"exactly ours", program_files, our_autostart, true},
        {"ours, letters in other case", program_files, R"("c:\PROGRAM FILES\toravine\TORAVINE.EXE" --MINIMIZED)", true},
        {"ours, Program Files with trailing separators", program_files + R"(\\)", our_autostart, true},
        {"another argument", program_files, R"("C:\Program Files\Toravine\Toravine.exe" --hidden)", false},
        {"without the argument", program_files, R"("C:\Program Files\Toravine\Toravine.exe")", false},
        {"an extra space", program_files, R"("C:\Program Files\Toravine\Toravine.exe"  --minimized)", false},
        {"a trailing space", program_files, our_autostart + " ", false},
        {"unquoted", program_files, R"(C:\Program Files\Toravine\Toravine.exe --minimized)", false},
        {"another copy", program_files, R"("C:\Users\u\Toravine\Toravine.exe" --minimized)", false},
        {"the same length, one character apart", program_files,
         R"("C:\Program Files\Toravine\Toravine.exe" --minimizes)", false},
        {"empty", program_files, std::string(), false},
        // Only ASCII letters compare without case: "ç" and "Ç" have the same
        // length in UTF-8 but are different text here.
        {"non-ASCII letters in other case", "C:\\Programas \xC3\xA7",
         "\"C:\\Programas \xC3\x87\\Toravine\\Toravine.exe\" --minimized", false},
        {"non-ASCII letters the same", "C:\\Programas \xC3\xA7",
         "\"c:\\programas \xC3\xA7\\toravine\\toravine.exe\" --minimized", true},
        {"absent", program_files, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        // The expected value follows this folder and not the installed exe's path: in the
        // non-ASCII rows the installed exe stays under C:\Program Files, yet the value below
        // C:\Programas is the one that is matched.
        w.desktop.set_program_files_dir(c.program_files);
        w.desktop.set_autostart(c.stored);

        EXPECT_EQ(uninstall_dialog(w.desktop, w.fs), code::success);
        EXPECT_EQ(called(w.desktop, "delete_autostart"), c.deleted);
        // A value that is not ours must still be there exactly as stored. For the row with a
        // trailing space, even that space has to remain.
        EXPECT_EQ(w.desktop.autostart(), c.deleted ? std::nullopt : c.stored);
        // The same two boxes whatever the value was: the user is not told that a foreign autostart
        // value was left alone.
        EXPECT_EQ(w.desktop.boxes(), (Strings{"ask_uninstall(en)", "show_uninstalled(en, no restart)"}));
    }
}

// Failures of the clean-up after the installation is gone change neither the
// code nor the done box, and one part failing does not stop the other.
TEST(UninstallDialog, CleanUpFailuresAreIgnored) {
    // Each row breaks one part of the clean-up and the three flags say which parts still finish.
    // In every row exactly one flag is false, which shows that autostart, local data and roaming
    // data do not depend on each other.
    const struct Case {
        const char* what;
        std::function<void(World&)> prepare;
        bool autostart_gone;
        bool local_gone;
        bool roaming_gone;
    } cases[] = {
        {"Program Files folder unknown: the value is not even read",
         [](World& w) { w.desktop.set_program_files_dir(fail(denied)); }, false, true, true},
        {"autostart unreadable", [](World& w) { w.desktop.log().fail_operation("read_autostart", denied); }, false,
         true, true},
        {"autostart not deletable", [](World& w) { w.desktop.log().fail_operation("delete_autostart", denied); }, false,
         true, true},
        {"local folder unknown", [](World& w) { w.desktop.set_local_app_data_dir(fail(denied)); }, true, false, true},
        {"roaming folder unknown", [](World& w) { w.desktop.set_roaming_app_data_dir(fail(denied)); }, true, true,
         false},
        {"pt.toravine unreadable", [](World& w) { w.fs.fail_read(company, denied); }, true, true, false},
        {"a local data file in use", [](World& w) { w.fs.set_in_use(local_data + R"(\device.id)"); }, true, false,
         true},
        {"a roaming data file in use", [](World& w) { w.fs.set_in_use(roaming_data + R"(\access.log)"); }, true, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        w.remove_data(true);
        // Uses exit code 1 rather than 0, so the test also shows that a clean-up failure does not
        // wipe out the pending restart in the result or in the box.
        w.desktop.set_machine_uninstall(ElevatedRun::exited(1));
        c.prepare(w);

        EXPECT_EQ(uninstall_dialog(w.desktop, w.fs), code::success_restart_pending);
        EXPECT_EQ(w.desktop.boxes(),
                  (Strings{"ask_uninstall(en)", "confirm_delete_data(en)", "show_uninstalled(en, restart pending)"}));
        EXPECT_EQ(w.desktop.autostart() == std::nullopt, c.autostart_gone);
        // Looks for device.id and not for the folder, since this is the file the in-use row holds.
        // Its presence shows that the local data were not fully removed.
        EXPECT_EQ(!w.fs.exists(local_data + R"(\device.id)"), c.local_gone);
        EXPECT_EQ(!w.fs.exists(roaming_data), c.roaming_gone);
    }
}

// The roaming data lie below pt.toravine, which the user's other programs
// may share: the folder is opened and checked once, and the data are
// removed inside the folder that was opened. A link there is never passed
// through; nothing at that name leaves nothing to remove; and pt.toravine
// itself always stays.
TEST(UninstallDialog, ALinkAtPtToravineKeepsTheRoamingDataAndOnlyThem) {
    // Holds a Toravine folder of its own, the very name the flow removes inside pt.toravine. If
    // the removal went through the junction, precious.txt would be lost.
    const std::string elsewhere = R"(C:\Users\u\AppData\Roaming\Elsewhere)";
    // Replaces pt.toravine by a link. The folder from World has to be erased first to free the
    // name, which also takes the original roaming data and the sibling file with it.
    const auto junction = [&](FakeFsOps& fs) {
        fs.erase(company);
        fs.add_file(elsewhere + R"(\Toravine\precious.txt)", "precious");
        fs.add_link(company, elsewhere, true);
    };
    // kind is what must stand at pt.toravine afterwards. In each row it equals what shape put
    // there, so the uninstall leaves a folder, a link, a file or nothing just as it found it.
    const struct Case {
        const char* what;
        std::function<void(FakeFsOps&)> shape;
        PathKind kind;
    } cases[] = {
        {"folder", [](FakeFsOps&) {}, PathKind::Folder},
        {"junction", junction, PathKind::Link},
        {"missing", [](FakeFsOps& fs) { fs.erase(company); }, PathKind::Missing},
        {"file",
         [](FakeFsOps& fs) {
             fs.erase(company);
             fs.add_file(company, "not a folder");
         },
         PathKind::File},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        w.remove_data(true);
        c.shape(w.fs);

        EXPECT_EQ(uninstall_dialog(w.desktop, w.fs), code::success);
        // One call for the roaming data, relative to pt.toravine: no look at
        // pt.toravine by name comes before it.
        EXPECT_EQ(w.fs.calls(),
                  (std::vector<FsCall>{{"remove_tree", local_data, ""}, {"remove_tree_inside", company, "Toravine"}}));
        EXPECT_EQ(w.fs.kind_of(company), c.kind);
        EXPECT_FALSE(w.fs.exists(local_data));
        // In the rows that erase pt.toravine this is already true before the uninstall, so only
        // the folder row proves a removal. What happens to the junction's target is checked in the
        // separate run below.
        EXPECT_FALSE(w.fs.exists(roaming_data));
        EXPECT_EQ(w.desktop.boxes().back(), "show_uninstalled(en, no restart)");
    }
    // The junction once more in a fresh World, for checks that only this shape allows: the file
    // behind the link is intact, and the link still points where it did.
    World w;
    w.remove_data(true);
    junction(w.fs);
    EXPECT_EQ(uninstall_dialog(w.desktop, w.fs), code::success);
    EXPECT_EQ(w.fs.contents(elsewhere + R"(\Toravine\precious.txt)"), "precious");
    EXPECT_EQ(w.fs.link_target(company), elsewhere);
}

// pt.toravine swapped for a junction once it has been opened: the removal
// goes on inside the folder that was opened and checked, and never reaches
// what the junction points at.
TEST(UninstallDialog, ThePtToravineThatWasCheckedIsTheOneActedIn) {
    const std::string elsewhere = R"(C:\Users\u\AppData\Roaming\Elsewhere)";
    const std::string moved = roaming + R"(\pt.toravine-moved)";
    World w;
    w.remove_data(true);
    w.fs.add_file(elsewhere + R"(\Toravine\precious.txt)", "precious");
    // The hook fires between opening the folder and removing inside it. It renames the opened
    // folder and puts a junction at the old name, so a removal that looked the name up again would
    // land in Elsewhere\Toravine.
    w.fs.after_folder_opened(company, [&] {
        w.fs.rename(company, moved);
        w.fs.add_link(company, elsewhere, true);
    });

    EXPECT_EQ(uninstall_dialog(w.desktop, w.fs), code::success);
    // The data are gone from the folder under its new name, which shows that the removal followed
    // the opened folder and not the path. Its sibling stays, as in the ordinary case.
    EXPECT_FALSE(w.fs.exists(moved + R"(\Toravine)"));
    EXPECT_EQ(w.fs.contents(moved + R"(\Another\keep.txt)"), "sibling");
    EXPECT_EQ(w.fs.contents(elsewhere + R"(\Toravine\precious.txt)"), "precious");
    EXPECT_FALSE(w.fs.exists(local_data));
}

// A link at LocalAppData\Toravine goes as itself: what it points at stays.
TEST(UninstallDialog, ALinkAsTheLocalDataFolderIsRemovedWithoutItsTarget) {
    const std::string elsewhere = R"(C:\Users\u\AppData\Local\Elsewhere)";
    World w;
    w.remove_data(true);
    // World has already put files here, so the tree must go before a link can take its name.
    w.fs.erase(local_data);
    w.fs.add_file(elsewhere + R"(\precious.txt)", "precious");
    w.fs.add_link(local_data, elsewhere, true);

    EXPECT_EQ(uninstall_dialog(w.desktop, w.fs), code::success);
    // The link itself is removed here, unlike one at pt.toravine, which stays. The local data
    // folder belongs to the app alone, while pt.toravine is only the parent of the app's data.
    EXPECT_EQ(w.fs.kind_of(local_data), PathKind::Missing);
    EXPECT_EQ(w.fs.contents(elsewhere + R"(\precious.txt)"), "precious");
}

}  // namespace
}  // namespace toravine
