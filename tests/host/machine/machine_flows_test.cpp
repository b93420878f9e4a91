// The machine-wide flows on the fakes: registration and its undo, removal of
// an installation, the elevated uninstall and the elevated install. Each flow
// runs once successfully to record its calls; then every recorded call is
// failed on its own, and the code and the state left behind are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_fsops.h"
#include "fake_lock_clock.h"
#include "fake_machine.h"
#include "fs/acl.h"
#include "fs/retrying_fsops.h"
#include "fs/winpath.h"
#include "machine/machine_install.h"
#include "machine/machine_lock.h"
#include "machine/machine_uninstall.h"
#include "machine/registration.h"
#include "machine/uninstall_entry.h"
#include "payload/extract.h"
#include "payload_fixture.h"

namespace toravine {
namespace {

using fakes::FakeFsOps;
using fakes::FakeMachine;
using fixtures::PayloadFixture;
using Strings = std::vector<std::string>;

// The fake file systems start with this one folder, and tree_of over it shows everything a flow
// left behind.
const std::string program_files = R"(C:\Program Files)";
const std::string installation = program_files + R"(\Toravine)";
// A fixed name with no random suffix, unlike the old, failed, removed and untrusted folders. A
// leftover of an earlier run or the work of another run can therefore sit at exactly this path,
// which several tests below rely on.
const std::string staging = program_files + R"(\Toravine.staging)";
const std::string programs = R"(C:\ProgramData\Microsoft\Windows\Start Menu\Programs)";
const std::string shortcut_path = programs + R"(\Toravine.lnk)";
// The fake reports this SID as the current user, and owned_by_user() names it as the owner, so the
// executable and its folders count as the user's own.
const std::string user = "S-1-5-21-1111-2222-3333-1001";
const std::string exe = R"(C:\Users\u\Downloads\Toravine.exe)";
const std::string exe_folder = R"(C:\Users\u\Downloads)";
// The descriptors as the system's SDDL texts, written out here rather than
// taken from the code's constants: the machine-wide folders (staging folder,
// removed folder) and the lock file.
const std::string machine_folder_sddl_text =
    "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;AC)";
// P keeps inherited entries out, and only SYSTEM and Administrators get access. A normal user
// cannot open the lock file and so cannot keep a run waiting by holding it.
const std::string machine_lock_sddl_text = "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
// The executable followed by each folder above it up to the drive's root. InstallWorld gives every
// element a descriptor by its index here, so the order matters.
const Strings exe_chain = {exe, exe_folder, R"(C:\Users\u)", R"(C:\Users)", R"(C:\)"};
// Used wherever a test needs some failure and its text is of no interest; 5 is the Windows code
// for access denied.
const Error refused = Error::win32(5, "refused");

// The app's files made small: the flows never look inside them, and the
// failure tables below run the whole install once per recorded call.
const PayloadFixture& small_payload() {
    // Built once on first use and shared by all worlds as a constant, since a new world is made
    // for every failure row. Files already shorter than 512 bytes keep their length, because
    // resize gets the smaller of the two sizes.
    static const PayloadFixture fixture(fixtures::PayloadKnobs{}, [] {
        std::vector<fixtures::FileSpec> files = fixtures::app_files();
        for (auto& file : files) file.content.resize(std::min<std::size_t>(file.content.size(), 512));
        return files;
    }());
    return fixture;
}

// All entries are inherited (ID): full access for SYSTEM and the user, reading and executing for
// everyone else. Nobody but the owner and the system can change the object, which is what the path
// check of the install accepts.
SecurityText owned_by_user() {
    return {"O:" + user + "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;" + user + ")(A;ID;0x1200a9;;;WD)", false};
}

// Carries the very name of our session rule, so that only the grouping tells the two apart. A flow
// that removed by name alone would take this rule too.
FirewallRule foreign_rule() {
    FirewallRule rule = our_firewall_rules(installation)[0];
    rule.grouping = "Someone else";
    rule.application = R"(C:\Other\other.exe)";
    return rule;
}

// Someone else's rule under our grouping, named as ours in another letter
// case: the firewall takes it for our name, the flows must not.
FirewallRule foreign_case_variant_rule() {
    FirewallRule rule = our_firewall_rules(installation)[1];
    rule.name = "toravine-discovery-udp-38411";
    rule.application = R"(C:\Other\other.exe)";
    return rule;
}

// Every path below root with its contents ("<folder>" for folders), so that
// two trees compare in one assertion.
std::map<std::string, std::string> tree_of(const FakeFsOps& fs, const std::string& root) {
    // The root itself gets no entry, only what is below it. Links are recorded as "<link>" and not
    // followed, so a link cannot bring another tree into the comparison.
    std::map<std::string, std::string> out;
    // A std::function held by reference in its own capture, because a lambda cannot call itself by
    // its name when declared with auto.
    std::function<void(const std::string&)> walk = [&](const std::string& folder) {
        for (const std::string& name : fs.children(folder)) {
            const std::string path = winpath::join(folder, name);
            if (const auto bytes = fs.contents(path)) {
                out[path] = *bytes;
            } else {
                out[path] = "<" + std::string(fs.kind_of(path) == PathKind::Folder ? "folder" : "link") + ">";
                if (fs.kind_of(path) == PathKind::Folder) walk(path);
            }
        }
    };
    walk(root);
    return out;
}

// Names directly in Program Files that start with prefix.
Strings siblings_starting(const FakeFsOps& fs, std::string_view prefix) {
    // Folders with a random suffix cannot be named in advance, so tests look them up by prefix and
    // then check how many there are.
    Strings out;
    for (const std::string& name : fs.children(program_files)) {
        if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
}

// Turns the fixture's slash-separated paths into the form tree_of gives. A file data/app.so below
// folder yields folder\data as "<folder>" and folder\data\app.so with its content. The folder
// passed in gets no entry, so a caller comparing a wider tree adds it.
std::map<std::string, std::string> payload_tree(const PayloadFixture& fixture, const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& file : fixture.files()) {
        std::string path = folder;
        std::string_view rest = file.path;
        // The position is looked up again after each step because it is relative to rest, which
        // remove_prefix has just shortened. What remains after the last slash is the file name.
        for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
            path = winpath::join(path, rest.substr(0, slash));
            // Files that share a folder write the same entry again, which changes nothing in a
            // map.
            out[path] = "<folder>";
            rest.remove_prefix(slash + 1);
        }
        out[winpath::join(path, rest)] = file.content;
    }
    return out;
}

// The machine-wide state a test compares as a whole.
struct MachineState {
    std::map<std::string, std::string> tree;
    std::optional<FakeMachine::UninstallKey> uninstall_key;
    std::vector<FirewallRule> rules;
    std::optional<fakes::Shortcut> shortcut;
    Strings reboot_deletions;
    Strings events;

    // Compares all members, so a field added above takes part in every whole-state check. state_of
    // and RemovalWorld::removed_state fill the members by position and must keep this order.
    bool operator==(const MachineState&) const = default;
};

// Rules in a canonical order: a restored registration adds its rules anew,
// after the ones that stayed.
std::vector<FirewallRule> sorted(std::vector<FirewallRule> rules) {
    // Ordered by name, then by grouping. Rules equal in both could come out in either order, so
    // the worlds must not hold two such rules when they are compared this way; our session rule
    // and foreign_rule() share a name but differ in grouping.
    std::sort(rules.begin(), rules.end(), [](const FirewallRule& a, const FirewallRule& b) {
        return std::tie(a.name, a.grouping) < std::tie(b.name, b.grouping);
    });
    return rules;
}

// The rules are sorted here, so an expected state has to hold them sorted as well. Restart
// deletions and events keep their recorded order, because for them the order is part of the
// result.
MachineState state_of(const FakeMachine& machine, const FakeFsOps& fs) {
    return {tree_of(fs, program_files),      machine.uninstall_key(),    sorted(machine.firewall_rules()),
            machine.shortcut(shortcut_path), machine.reboot_deletions(), machine.events()};
}

// Takes out of the state the reports of a folder check that failed, for the
// tests whose subject is the state a failure leaves; they check the reports
// themselves.
Strings take_check_reports(MachineState& state) {
    Strings taken;
    // The predicate also collects what it takes out; it is applied once to each event, in order,
    // so the returned reports keep their order. Other events, such as the notice of a folder moved
    // aside, stay in the state and are still compared.
    std::erase_if(state.events, [&](const std::string& event) {
        const bool check = event.starts_with("Toravine setup: the staged files were not installed: ") ||
                           event.starts_with("Toravine setup: the new installation was taken back: ");
        if (check) taken.push_back(event);
        return check;
    });
    return taken;
}

// Lets a failed comparison print a short summary. File contents are left out and only the
// "<folder>" and "<link>" marks are shown, as the payload would fill the output.
void PrintTo(const MachineState& state, std::ostream* os) {
    *os << "tree{";
    for (const auto& [path, what] : state.tree) *os << path << (what.starts_with("<") ? what : "") << "; ";
    *os << "} key " << (state.uninstall_key ? "present" : "absent") << ", " << state.rules.size() << " rules, shortcut "
        << (state.shortcut ? "present" : "absent") << ", " << state.reboot_deletions.size() << " restart deletions, "
        << state.events.size() << " events";
}

using fixtures::FakeLockClock;

// The calls before the lock may only find out where Program Files and the
// running executable are; everything after taking it runs under it, and the
// lock is let go as the flow returns.
void expect_lock_kept(const FakeMachine& machine) {
    EXPECT_FALSE(machine.machine_lock_held());
    const Strings calls = machine.calls();
    // When the lock was never taken, the whole log counts as the part before it. A run refused
    // early may thus have made none but the calls allowed below.
    const std::size_t taken = machine.lock_taken_at().value_or(calls.size());
    for (std::size_t i = 0; i < taken && i < calls.size(); ++i) {
        const std::string& call = calls[i];
        EXPECT_TRUE(call == "is_elevated" || call == "program_files_dir" || call == "current_exe" ||
                    call.starts_with("try_machine_lock("))
            << call << " ran before the machine lock was taken";
    }
    if (machine.lock_taken_at()) {
        // The release is recorded as the number of calls made by then; being equal to the total,
        // it proves that no machine call followed it.
        EXPECT_EQ(machine.lock_released_at(), calls.size());
    }
}

// ---------------------------------------------------------------------------
// Registration

struct RegistrationWorld {
    FakeMachine machine;
    const PayloadFixture& payload = small_payload();

    // The shortcut step needs this folder. Everything else starts empty: no uninstall entry, no
    // rules and no shortcut.
    RegistrationWorld() { machine.set_common_programs_dir(programs); }
};

// The whole call list is compared, so the order is fixed too: the uninstall entry first, then the
// rules, then the shortcut. restore_previous and the failure tables below depend on how far
// registration gets before it stops.
TEST(Registration, WritesTheEntryTheTwoRulesAndTheShortcutInOrder) {
    RegistrationWorld w;
    EXPECT_EQ(register_installation(w.machine, installation, w.payload.manifest()), code::success);
    EXPECT_EQ(w.machine.calls(),
              (Strings{"write_uninstall_entry", "list_firewall_rules", "add_firewall_rule(Toravine-Session-UDP-38410)",
                       "add_firewall_rule(Toravine-Discovery-UDP-38411)", "common_programs_dir",
                       "create_shortcut(" + shortcut_path + ", " + installation + R"(\Toravine.exe, )" + installation +
                           ")"}));
    // Both levels are optional, the key and its values, and both are dereferenced on the next
    // line. ASSERT ends the test here instead of reading an empty optional.
    ASSERT_TRUE(w.machine.uninstall_key() && w.machine.uninstall_key()->values);
    EXPECT_EQ(*w.machine.uninstall_key()->values, uninstall_entry_for(installation, w.payload.manifest()));
    const auto rules = our_firewall_rules(installation);
    EXPECT_EQ(w.machine.firewall_rules(), (std::vector<FirewallRule>{rules[0], rules[1]}));
    EXPECT_EQ(w.machine.shortcut(shortcut_path), (fakes::Shortcut{installation + R"(\Toravine.exe)", installation}));
}

TEST(Registration, TheRulesAreTheRunnersInboundUdpRules) {
    // The folder is passed with a trailing backslash, while the application path expected below
    // has a single one, so the separator must be taken off before joining.
    const auto rules = our_firewall_rules(installation + "\\");
    EXPECT_EQ(rules[0].name, "Toravine-Session-UDP-38410");
    EXPECT_EQ(rules[0].local_ports, "38410");
    EXPECT_EQ(rules[0].remote_addresses, "*");
    EXPECT_EQ(rules[1].name, "Toravine-Discovery-UDP-38411");
    EXPECT_EQ(rules[1].local_ports, "38411");
    EXPECT_EQ(rules[1].remote_addresses, "LocalSubnet");
    for (const auto& rule : rules) {
        EXPECT_EQ(rule.description, "Toravine");
        EXPECT_EQ(rule.grouping, "Toravine");
        EXPECT_EQ(rule.application, installation + R"(\toravine_app.exe)");
        EXPECT_EQ(rule.protocol, 17);
        EXPECT_EQ(rule.profiles, 3);
        EXPECT_TRUE(rule.inbound && rule.allow && rule.enabled);
        EXPECT_FALSE(rule.edge_traversal);
        EXPECT_TRUE(is_own_rule(rule));
    }
    // The two foreign rules fail for opposite reasons: the first has our exact name under another
    // grouping, the second our grouping under a name in another letter case.
    EXPECT_FALSE(is_own_rule(foreign_rule()));
    EXPECT_FALSE(is_own_rule(foreign_case_variant_rule()));
}

// The second registration has to remove the rules of the first before adding its own, or there
// would be four of ours. The foreign rules stay in front because they are never removed and added
// again, although the firewall takes their names for ours.
TEST(Registration, TwiceLeavesTwoRulesAndKeepsForeignRulesOfTheSameName) {
    RegistrationWorld w;
    w.machine.set_firewall_rules({foreign_rule(), foreign_case_variant_rule()});
    ASSERT_EQ(register_installation(w.machine, installation, w.payload.manifest()), code::success);
    ASSERT_EQ(register_installation(w.machine, installation, w.payload.manifest()), code::success);
    const auto rules = our_firewall_rules(installation);
    EXPECT_EQ(w.machine.firewall_rules(),
              (std::vector<FirewallRule>{foreign_rule(), foreign_case_variant_rule(), rules[0], rules[1]}));
}

// Each registration call fails on its own: the code is the step's, and
// nothing after the failing step is attempted.
TEST(Registration, EveryFailingCallEndsWithItsStepsCode) {
    Strings recorded;
    {
        RegistrationWorld w;
        ASSERT_EQ(register_installation(w.machine, installation, w.payload.manifest()), code::success);
        recorded = w.machine.calls();
    }
    // Keyed by the call's name up to its opening parenthesis. A call missing here makes at()
    // throw, so a step added to the registration must be given its code.
    const std::map<std::string, ResultCode> code_of = {{"write_uninstall_entry", code::uninstall_entry_failed},
                                                       {"list_firewall_rules", code::firewall_failed},
                                                       {"add_firewall_rule", code::firewall_failed},
                                                       {"common_programs_dir", code::shortcut_failed},
                                                       {"create_shortcut", code::shortcut_failed}};
    for (std::size_t k = 0; k < recorded.size(); ++k) {
        SCOPED_TRACE("failing " + recorded[k]);
        RegistrationWorld w;
        // The log of a new world is empty, since setting the programs folder records nothing, so
        // index k means the same call as in the recorded run.
        w.machine.log().fail_call(k, refused);
        const std::string op = w.machine.log().calls().empty() ? recorded[k].substr(0, recorded[k].find('(')) : "";
        EXPECT_EQ(register_installation(w.machine, installation, w.payload.manifest()), code_of.at(op));
        // The call that fails is recorded as well, hence k + 1 entries: with k = 2 the entry was
        // written, the rules were listed, and the first add_firewall_rule failed.
        EXPECT_EQ(w.machine.calls(), Strings(recorded.begin(), recorded.begin() + static_cast<std::ptrdiff_t>(k) + 1));
    }
}

// Two trailing backslashes are given, so all of them have to go and not just the last one.
TEST(Registration, ATrailingSeparatorChangesNoValue) {
    const PayloadFixture& payload = small_payload();
    EXPECT_EQ(uninstall_entry_for(installation + "\\\\", payload.manifest()),
              uninstall_entry_for(installation, payload.manifest()));
}

// Call 0 is the listing, so 1 and 2 are the two removals. The first failure does not stop the
// second removal, and its error replaces the earlier one. The foreign rule between them is not
// touched.
TEST(Registration, RemovingOurRulesTriesEveryRuleAndReportsTheLastFailure) {
    FakeMachine machine;
    const auto rules = our_firewall_rules(installation);
    machine.set_firewall_rules({rules[0], foreign_rule(), rules[1]});
    machine.log().fail_call(1, Error::other("first"));
    machine.log().fail_call(2, Error::other("second"));
    const Status removed = remove_our_firewall_rules(machine);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, "second");
    EXPECT_EQ(machine.calls(), (Strings{"list_firewall_rules", "remove_firewall_rule(Toravine-Session-UDP-38410)",
                                        "remove_firewall_rule(Toravine-Discovery-UDP-38411)"}));
}

// restore_previous: the new installation sits in the installation folder, the
// previous one in the old folder.
struct RestoreWorld {
    FakeMachine machine;
    FakeFsOps fs{{program_files}};
    const std::string old_folder = program_files + R"(\Toravine.old-0123456789abcdef)";
    UninstallEntry previous;

    // Stands for an install that failed after its swap. The key already describes the new version,
    // only foreign rules are present and no shortcut exists, so a restored registration can be
    // told from one that was just left alone. The two executables differ in content to show which
    // folder ended up where.
    RestoreWorld() {
        machine.set_common_programs_dir(programs);
        fs.add_file(installation + R"(\Toravine.exe)", "new");
        fs.add_file(old_folder + R"(\Toravine.exe)", "old");
        previous.display_name = "Toravine";
        previous.display_version = "0.3.0";
        machine.set_uninstall_key(
            FakeMachine::UninstallKey{uninstall_entry_for(installation, small_payload().manifest()), {}});
        machine.set_firewall_rules({foreign_rule(), foreign_case_variant_rule()});
    }
};

// The exact tree also shows that the new files are gone: no old folder and no Toravine.failed-
// folder is left. The key must equal the previous entry, not the new one the world started with.
TEST(Registration, RestorePutsThePreviousFolderAndRegistrationBack) {
    RestoreWorld w;
    restore_previous(w.machine, w.fs, program_files, installation, w.old_folder, w.previous);
    EXPECT_EQ(
        tree_of(w.fs, program_files),
        (std::map<std::string, std::string>{{installation, "<folder>"}, {installation + R"(\Toravine.exe)", "old"}}));
    EXPECT_EQ(w.machine.uninstall_key(), (FakeMachine::UninstallKey{w.previous, {}}));
    const auto rules = our_firewall_rules(installation);
    EXPECT_EQ(w.machine.firewall_rules(),
              (std::vector<FirewallRule>{foreign_rule(), foreign_case_variant_rule(), rules[0], rules[1]}));
    EXPECT_TRUE(w.machine.shortcut(shortcut_path));
    EXPECT_TRUE(w.machine.reboot_deletions().empty());
    EXPECT_TRUE(w.machine.events().empty());
}

// With no previous entry there is nothing to write back, and leaving the new entry would register
// an installation that has just been taken out again.
TEST(Registration, RestoreWithoutAPreviousEntryDeletesTheNewOne) {
    RestoreWorld w;
    restore_previous(w.machine, w.fs, program_files, installation, w.old_folder, std::nullopt);
    EXPECT_FALSE(w.machine.uninstall_key());
}

// The new files stay in place because their folder cannot be moved, and the old ones then have no
// place to return to. Entry and rules go back all the same; the four rules are the two foreign
// ones and our two.
TEST(Registration, RestoreWhenTheNewFolderCannotMoveStillRestoresTheRegistration) {
    RestoreWorld w;
    w.fs.fail_move(installation, refused);
    const auto before = tree_of(w.fs, program_files);
    restore_previous(w.machine, w.fs, program_files, installation, w.old_folder, w.previous);
    EXPECT_EQ(tree_of(w.fs, program_files), before);
    EXPECT_EQ(w.machine.uninstall_key(), (FakeMachine::UninstallKey{w.previous, {}}));
    EXPECT_EQ(w.machine.firewall_rules().size(), 4u);
    // The previous files stay in the old folder, and the event log says so.
    EXPECT_EQ(w.machine.events(), Strings{previous_left_aside_notice(installation, w.old_folder)});
}

// Three moves are involved: the new folder goes to a Toravine.failed- name, the old one fails to
// return, and the new one moves back. Without the last move the installation folder would be
// missing altogether.
TEST(Registration, RestoreMovesTheNewFilesBackWhenThePreviousOnesCannotReturn) {
    RestoreWorld w;
    w.fs.fail_move(w.old_folder, refused);
    restore_previous(w.machine, w.fs, program_files, installation, w.old_folder, w.previous);
    EXPECT_EQ(w.fs.contents(installation + R"(\Toravine.exe)"), "new");
    EXPECT_EQ(w.fs.contents(w.old_folder + R"(\Toravine.exe)"), "old");
    EXPECT_TRUE(siblings_starting(w.fs, "Toravine.failed-").empty());
    EXPECT_EQ(w.machine.events(), Strings{previous_left_aside_notice(installation, w.old_folder)});
}

// A file that cannot be deleted but did not stop its folder from being
// renamed (a loaded DLL): it becomes in use once its folder, moved to a name
// holding `folder_marker`, is removed.
class HeldAfterMoveFs : public FakeFsOps {
public:
    using FakeFsOps::FakeFsOps;
    std::string folder_marker;  // none when empty
    std::string relative_file;

    std::vector<std::string> remove_tree(std::string_view path) const override {
        // With no marker set this behaves like the plain fake, which is how InstallWorld uses it
        // unless a test sets the two fields.
        if (!folder_marker.empty() && path.find(folder_marker) != std::string_view::npos) {
            // remove_tree is const in the interface, while marking a file as in use changes the
            // fake. The cast is valid because the tests create these objects as non-const.
            const_cast<HeldAfterMoveFs*>(this)->set_in_use(winpath::join(path, relative_file));
        }
        return FakeFsOps::remove_tree(path);
    }
};

// A separate file system is used here in place of the world's own, with the same two folders. The
// file blocks nothing while its folder is renamed, and only the removal of the renamed folder
// finds it in use.
TEST(Registration, RestoreSchedulesWhatIsLeftOfTheFailedFolder) {
    RestoreWorld w;
    HeldAfterMoveFs fs{{program_files}};
    fs.folder_marker = "Toravine.failed-";
    fs.relative_file = "Toravine.exe";
    fs.add_file(installation + R"(\Toravine.exe)", "new");
    fs.add_file(w.old_folder + R"(\Toravine.exe)", "old");
    restore_previous(w.machine, fs, program_files, installation, w.old_folder, w.previous);
    const Strings failed = siblings_starting(fs, "Toravine.failed-");
    ASSERT_EQ(failed.size(), 1u);
    const std::string failed_folder = winpath::join(program_files, failed[0]);
    // The file is listed before its folder, as the restart works through the list in order and can
    // remove a folder only once it is empty.
    EXPECT_EQ(w.machine.reboot_deletions(), (Strings{failed_folder + R"(\Toravine.exe)", failed_folder}));
}

// ---------------------------------------------------------------------------
// Removal of an installation and the elevated uninstall

struct RemovalWorld {
    FakeMachine machine;
    FakeFsOps fs{{program_files}};
    FakeLockClock clock;

    // A complete installation as the uninstall finds it: elevated, started from the installed
    // executable, no session running the app, and both foreign rules mixed in between ours. The
    // entry also holds a moved-aside path, so the removal has to take the key away with everything
    // in it.
    RemovalWorld() {
        machine.set_common_programs_dir(programs);
        machine.set_program_files_dir(program_files);
        machine.set_elevated(true);
        machine.set_current_exe(installation + R"(\Toravine.exe)");
        machine.set_session_run_states(std::vector<RunState>{RunState::NotRunning, RunState::NotRunning});
        machine.set_uninstall_key(FakeMachine::UninstallKey{UninstallEntry{}, std::string("C:\\aside")});
        const auto rules = our_firewall_rules(installation);
        machine.set_firewall_rules({rules[0], foreign_rule(), foreign_case_variant_rule(), rules[1]});
        machine.create_shortcut(shortcut_path, installation + R"(\Toravine.exe)", installation);
        // Creating the shortcut is recorded like any call. Clearing the log makes index 0 the
        // first call of the flow, which fail_call and the recorded lists count on.
        machine.log().clear();
        fs.add_file(installation + R"(\Toravine.exe)", "exe");
        fs.add_file(installation + R"(\toravine_engine.dll)", "dll");
        fs.add_file(installation + R"(\data\app.so)", "so");
        // A folder that an earlier install moved aside is for an administrator to inspect. It must
        // survive every removal, so removed_state() lists it.
        fs.add_file(program_files + R"(\Toravine.untrusted-00000000000000aa\x)", "kept");
    }

    // What every removal should leave: the untrusted folder and the two foreign rules. Only the
    // restart list varies; tests with leftovers add their paths to the tree themselves.
    MachineState removed_state(Strings reboot = {}) const {
        return {{{program_files + R"(\Toravine.untrusted-00000000000000aa)", "<folder>"},
                 {program_files + R"(\Toravine.untrusted-00000000000000aa\x)", "kept"}},
                std::nullopt,
                sorted({foreign_rule(), foreign_case_variant_rule()}),
                std::nullopt,
                std::move(reboot),
                {}};
    }
};

TEST(MachineRemoval, RemovesRegistrationAndFolderButNothingElse) {
    RemovalWorld w;
    EXPECT_EQ(remove_installation(w.machine, w.fs, program_files), code::success);
    EXPECT_EQ(state_of(w.machine, w.fs), w.removed_state());
}

// The end of a removal that could delete everything but one file, which it
// moved out as count 0 of the first pass's leftovers: the removed folder
// holding that file (`content`), both listed for the restart. Returns the
// removed folder.
std::string expect_one_file_moved_out(const RemovalWorld& w, const std::string& content) {
    const Strings removed = siblings_starting(w.fs, "Toravine.removed-");
    // ASSERT_EQ returns without a value and cannot be used in a function that returns a string, so
    // the failure is added by hand and an empty path is returned.
    if (removed.size() != 1u) {
        ADD_FAILURE() << removed.size() << " removed folders";
        return {};
    }
    const std::string removed_folder = winpath::join(program_files, removed[0]);
    // The file loses its name and is called by its count, here 0. It stands before the removed
    // folder in the restart list, so the folder is empty by the time its turn comes.
    auto expected = w.removed_state({removed_folder + R"(\0)", removed_folder});
    expected.tree[removed_folder] = "<folder>";
    expected.tree[removed_folder + R"(\0)"] = content;
    EXPECT_EQ(state_of(w.machine, w.fs), expected);
    return removed_folder;
}

TEST(MachineRemoval, AFileInUseIsMovedOutUnderItsCountAndGoesAtRestart) {
    RemovalWorld w;
    w.fs.set_in_use(installation + R"(\toravine_engine.dll)");
    EXPECT_EQ(remove_installation(w.machine, w.fs, program_files), code::success_restart_pending);
    // The first pass left the DLL and then its folder: the DLL counts 0.
    const std::string removed_folder = expect_one_file_moved_out(w, "dll");
    // The removed folder is made anew in Program Files, so it needs the machine-wide descriptor
    // and must not rely on what it would inherit.
    EXPECT_EQ(w.fs.sddl_of(removed_folder), machine_folder_sddl_text);
}

// The uninstall runs from the installed Toravine.exe, which no wait can free:
// told so, the removal moves it out at once and waits only for what another
// process holds for a moment. Not told, it waits the whole limit for it.
TEST(MachineRemoval, TheRunsOwnExecutableIsMovedOutWithoutWaitingAndOtherHoldsAreWaitedOut) {
    // Answers yes to every question, so the check for the installed copy passes and the test is
    // about the waiting alone.
    const ExeInFolder exe_in_folder = [](std::string_view, std::string_view, std::string_view) { return true; };
    const struct {
        const char* what;
        bool told;
        bool scanner;  // another process holds the DLL for 1.5 s
        std::chrono::milliseconds waited;
    } cases[] = {
        {"told, nothing else held", true, false, std::chrono::milliseconds(0)},
        {"told, the DLL held for a moment", true, true, std::chrono::milliseconds(1500)},
        {"not told", false, false, std::chrono::milliseconds(5000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemovalWorld w;
        w.fs.set_in_use(installation + R"(\Toravine.exe)");
        // The empty sharing means that nothing is shared, so the DLL cannot be deleted while held.
        // The 0 stands in where there is no hold; it is never released, because the pause below
        // checks c.scanner first.
        const int scanner = c.scanner ? w.fs.hold(installation + R"(\toravine_engine.dll)", {}) : 0;
        RetryWait::Clock::time_point start{};
        RetryWait::Clock::time_point now = start;
        RetryWait wait;
        // The clock moves only inside a pause, so the time measured at the end is exactly the time
        // the flow spent waiting, and the test itself takes no real time.
        wait.now = [&] { return now; };
        wait.pause = [&](std::chrono::milliseconds d) {
            // The hold ends in the middle of the waiting, in the first pause that reaches 1.5 s.
            // The next attempt then succeeds.
            now += d;
            if (c.scanner && now - start >= std::chrono::milliseconds(1500)) w.fs.release(scanner);
        };
        // Only the told rows name the executable. In the row that is not told it looks like any
        // other held file, and the wait runs to its 5 s limit before the file is moved out.
        std::vector<std::string> own_exe;
        if (c.told) own_exe.push_back(installed_exe_path(program_files));
        const RetryingFsOps fs(w.fs, wait, own_exe);
        ASSERT_EQ(uninstall_machine(w.machine, fs, exe_in_folder, w.clock.wait()), code::success_restart_pending);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
        if (c.told) {
            // The pauses have a length of their own, so the wait may go past the release a little;
            // with the DLL held, anything from 1500 ms up to but not including 2200 ms passes.
            // With nothing else held, less than 700 ms may pass.
            EXPECT_GE(waited, c.waited);
            EXPECT_LT(waited, c.waited + std::chrono::milliseconds(700));
        } else {
            EXPECT_GE(waited, c.waited);
        }
        // Either way the same end: the running exe moved out under its count,
        // everything else gone.
        (void)expect_one_file_moved_out(w, "exe");
    }
}

// A removed folder that cannot be created, and a leftover that is a folder,
// leave the second pass to list everything for the restart.
class RemovalFs : public FakeFsOps {
public:
    using FakeFsOps::FakeFsOps;
    // Off by default. When set, only the creation of a Toravine.removed- folder fails, so the
    // removal reaches its second pass with its leftovers still in place.
    bool refuse_removed_folder = false;
    Status create_folder(std::string_view path, std::string_view sddl) const override {
        if (refuse_removed_folder && path.find("Toravine.removed-") != std::string_view::npos) {
            return fail(Error::win32(5, "refused"));
        }
        return FakeFsOps::create_folder(path, sddl);
    }
};

// remove_installation is called directly here, so the machine needs no elevation, lock or session
// state, only the programs folder. With no place to move the DLL to, it is listed where it is,
// followed by the folder in use, that folder's parent and the installation folder.
TEST(MachineRemoval, WithoutARemovedFolderEverythingLeftGoesAtRestart) {
    FakeMachine machine;
    machine.set_common_programs_dir(programs);
    RemovalFs fs{{program_files}};
    fs.refuse_removed_folder = true;
    fs.add_file(installation + R"(\toravine_engine.dll)", "dll");
    fs.add_file(installation + R"(\data\in-use\f)", "f");
    fs.set_in_use(installation + R"(\toravine_engine.dll)");
    fs.set_in_use(installation + R"(\data\in-use)");
    EXPECT_EQ(remove_installation(machine, fs, program_files), code::success_restart_pending);
    EXPECT_EQ(machine.reboot_deletions(),
              (Strings{installation + R"(\toravine_engine.dll)", installation + R"(\data\in-use)",
                       installation + R"(\data)", installation}));
    EXPECT_TRUE(siblings_starting(fs, "Toravine.removed-").empty());
}

// The restart deletes its list in order, so a folder must come after
// everything listed inside it, also when an entry of it cannot even be
// named: that entry keeps the folder, which is still listed after the
// leftovers found later inside it, and only once.
TEST(MachineRemoval, TheRestartListNamesEachFolderOnceAfterItsContents) {
    RemovalWorld w;
    w.fs.add_file(installation + R"(\data\unnamed)", "x");
    w.fs.add_file(installation + R"(\data\sub\f)", "f");
    // This entry can neither be deleted nor listed, so its path appears nowhere in the expected
    // list. It still keeps data from being removed, which is why data must be listed.
    w.fs.set_invalid_name(installation + R"(\data\unnamed)");
    w.fs.set_in_use(installation + R"(\data\sub)");
    w.fs.set_in_use(installation + R"(\toravine_engine.dll)");

    EXPECT_EQ(remove_installation(w.machine, w.fs, program_files), code::success_restart_pending);
    const Strings removed = siblings_starting(w.fs, "Toravine.removed-");
    ASSERT_EQ(removed.size(), 1u);
    const std::string removed_folder = winpath::join(program_files, removed[0]);
    // Handed to delete_at_reboot in this order: the DLL, the first leftover
    // (0), moved out; then what stays where it is, contents first.
    EXPECT_EQ(w.machine.reboot_deletions(),
              (Strings{removed_folder + R"(\0)", removed_folder, installation + R"(\data\sub)",
                       installation + R"(\data)", installation}));
}

// With a folder as the only leftover there is nothing to move, so no removed folder is made at
// all. The folder in use is listed before the installation folder that contains it; the files
// outside it are deleted at once.
TEST(MachineRemoval, AFolderLeftoverIsNeverMoved) {
    RemovalWorld w;
    w.fs.set_in_use(installation + R"(\data)");
    EXPECT_EQ(remove_installation(w.machine, w.fs, program_files), code::success_restart_pending);
    EXPECT_TRUE(siblings_starting(w.fs, "Toravine.removed-").empty());
    EXPECT_EQ(w.machine.reboot_deletions(), (Strings{installation + R"(\data)", installation}));
}

// A folder that is already gone counts as removed: the result is plain success, with nothing
// listed for the restart.
TEST(MachineRemoval, WithoutAnInstallationFolderOnlyTheRegistrationGoes) {
    RemovalWorld w;
    w.fs.erase(installation);
    EXPECT_EQ(remove_installation(w.machine, w.fs, program_files), code::success);
    EXPECT_EQ(state_of(w.machine, w.fs), w.removed_state());
}

// Two steps fail, and the code returned is that of the earlier one, the firewall. The later steps
// still run: the missing entry and the missing folder show that neither failure ended the removal.
TEST(MachineRemoval, FirewallBeforeShortcutBeforeEntryAndTheFolderGoesAnyway) {
    RemovalWorld w;
    w.machine.log().fail_operation("list_firewall_rules", refused);
    w.machine.log().fail_operation("remove_file_if_present", refused);
    EXPECT_EQ(remove_installation(w.machine, w.fs, program_files), code::firewall_failed);
    EXPECT_FALSE(w.fs.exists(installation));
    EXPECT_FALSE(w.machine.uninstall_key());
}

// The second call finds nothing left and still succeeds, so a removal that stopped halfway can
// simply be run again.
TEST(MachineRemoval, AMissingShortcutAndEntryAreNoFailure) {
    RemovalWorld w;
    ASSERT_EQ(remove_installation(w.machine, w.fs, program_files), code::success);
    EXPECT_EQ(remove_installation(w.machine, w.fs, program_files), code::success);
}

TEST(MachineRemoval, EveryFailingCallLeavesTheRestDone) {
    Strings machine_calls;
    std::vector<fakes::FsCall> fs_calls;
    {
        RemovalWorld w;
        // The DLL in use makes the recorded run include moving a file out and listing it for the
        // restart. Without it those calls would never get a failure row.
        w.fs.set_in_use(installation + R"(\toravine_engine.dll)");
        ASSERT_EQ(remove_installation(w.machine, w.fs, program_files), code::success_restart_pending);
        machine_calls = w.machine.calls();
        fs_calls = w.fs.calls();
    }
    // A failed delete_at_reboot still gives the restart code, because files are left. A new
    // machine call in the removal needs a code here, as at() throws for an unknown name.
    const std::map<std::string, ResultCode> machine_code = {
        {"list_firewall_rules", code::firewall_failed},           {"remove_firewall_rule", code::firewall_failed},
        {"common_programs_dir", code::shortcut_failed},           {"remove_file_if_present", code::shortcut_failed},
        {"delete_uninstall_entry", code::uninstall_entry_failed}, {"delete_at_reboot", code::success_restart_pending}};
    for (std::size_t k = 0; k < machine_calls.size(); ++k) {
        const std::string op = machine_calls[k].substr(0, machine_calls[k].find('('));
        SCOPED_TRACE("failing " + machine_calls[k]);
        RemovalWorld w;
        w.fs.set_in_use(installation + R"(\toravine_engine.dll)");
        w.machine.log().fail_call(k, refused);
        EXPECT_EQ(remove_installation(w.machine, w.fs, program_files), machine_code.at(op));
        // Whatever failed, the folder is gone from the installation's place.
        EXPECT_FALSE(w.fs.exists(installation));
        const bool rules_stay = op == "list_firewall_rules" || op == "remove_firewall_rule";
        // Four rules at the start, two of them ours. A failed listing leaves all four, a failed
        // removal leaves the one it was meant for and still removes the other, giving three, and
        // any other failure leaves the two foreign ones.
        EXPECT_EQ(w.machine.firewall_rules().size(), rules_stay ? (op == "list_firewall_rules" ? 4u : 3u) : 2u);
        EXPECT_EQ(w.machine.shortcut(shortcut_path).has_value(),
                  op == "common_programs_dir" || op == "remove_file_if_present");
        EXPECT_EQ(w.machine.uninstall_key().has_value(), op == "delete_uninstall_entry");
        // One deletion fewer is recorded when scheduling it failed.
        EXPECT_EQ(w.machine.reboot_deletions().size(), op == "delete_at_reboot" ? 1u : 2u);
    }
    for (std::size_t k = 0; k < fs_calls.size(); ++k) {
        SCOPED_TRACE("failing fs call " + std::to_string(k) + " " + fs_calls[k].op + " " + fs_calls[k].path);
        RemovalWorld w;
        w.fs.set_in_use(installation + R"(\toravine_engine.dll)");
        // A failing file-system call may leave more files, or leave them elsewhere, but it must
        // not reach the registration. The checks below therefore do not depend on which call
        // failed.
        w.fs.fail_call(k);
        const ResultCode result = remove_installation(w.machine, w.fs, program_files);
        // The registration is gone whatever the folder gave.
        EXPECT_FALSE(w.machine.uninstall_key());
        EXPECT_FALSE(w.machine.shortcut(shortcut_path));
        EXPECT_EQ(w.machine.firewall_rules(), (std::vector<FirewallRule>{foreign_rule(), foreign_case_variant_rule()}));
        // Every path still present of the installation is listed for the restart.
        for (const auto& [path, what] : tree_of(w.fs, program_files)) {
            // The untrusted folder is meant to stay and is the one thing that may remain unlisted.
            if (path.starts_with(program_files + R"(\Toravine.untrusted-)")) continue;
            EXPECT_NE(std::find(w.machine.reboot_deletions().begin(), w.machine.reboot_deletions().end(), path),
                      w.machine.reboot_deletions().end())
                << path << " is left and not listed";
        }
        // The code and the list have to agree: a restart is announced exactly when something was
        // handed to it.
        EXPECT_EQ(result, w.machine.reboot_deletions().empty() ? code::success : code::success_restart_pending);
    }
}

// The rows follow the course of the run: elevation, paths, lock, installed copy and sessions.
// Session states that are unknown or cannot be read refuse just as a running app does, since files
// must not be removed under a program that may be using them.
TEST(MachineUninstall, RefusesBeforeAnyChange) {
    struct Case {
        const char* name;
        std::function<void(FakeMachine&)> change;
        bool exe_in_folder;
        ResultCode expected;
    };
    // The lock is busy for 1 << 30 tries, far more than the fake clock's wait makes, so that row
    // ends by its time limit.
    const Case cases[] = {
        {"not elevated", [](FakeMachine& m) { m.set_elevated(false); }, true, code::not_elevated},
        {"no Program Files", [](FakeMachine& m) { m.set_program_files_dir(fail(refused)); }, true, code::internal},
        {"no exe path", [](FakeMachine& m) { m.set_current_exe(fail(refused)); }, true, code::internal},
        {"another install or uninstall keeps the lock",
         [](FakeMachine& m) { m.hold_machine_lock_elsewhere(1 << 30); }, true, code::another_machine_run},
        {"the lock cannot be taken", [](FakeMachine& m) { m.log().fail_operation("try_machine_lock", refused); },
         true, code::internal},
        {"not the installed copy", [](FakeMachine&) {}, false, code::not_installed_copy},
        {"sessions unknown", [](FakeMachine& m) { m.set_session_run_states(fail(refused)); }, true, code::app_running},
        {"running elsewhere",
         [](FakeMachine& m) {
             m.set_session_run_states(std::vector<RunState>{RunState::NotRunning, RunState::Running});
         },
         true, code::app_running},
        {"may be running", [](FakeMachine& m) { m.set_session_run_states(std::vector<RunState>{RunState::Unknown}); },
         true, code::app_running},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemovalWorld w;
        c.change(w.machine);
        const auto before = state_of(w.machine, w.fs);
        Strings asked;
        // Records the three arguments in one string. Rows that are refused before this check never
        // ask, so the record is looked at only when it is not empty.
        const ExeInFolder exe_in_folder = [&](std::string_view e, std::string_view folder, std::string_view name) {
            asked.push_back(std::string(e) + "|" + std::string(folder) + "|" + std::string(name));
            return c.exe_in_folder;
        };
        EXPECT_EQ(uninstall_machine(w.machine, w.fs, exe_in_folder, w.clock.wait()), c.expected);
        EXPECT_EQ(state_of(w.machine, w.fs), before);
        // Not even a read may reach the file system, since all these refusals can be decided from
        // what the machine reports.
        EXPECT_TRUE(w.fs.calls().empty());
        expect_lock_kept(w.machine);
        if (!asked.empty()) {
            EXPECT_EQ(asked[0], installation + R"(\Toravine.exe|)" + installation + "|Toravine.exe");
        }
    }
}

TEST(MachineUninstall, FromTheInstalledCopyRemovesTheInstallation) {
    RemovalWorld w;
    const ExeInFolder exe_in_folder = [](std::string_view, std::string_view, std::string_view) { return true; };
    // No lock wait is passed: the lock is free at the first try, so the default wait never has to
    // pause and the test does not slow down.
    EXPECT_EQ(uninstall_machine(w.machine, w.fs, exe_in_folder), code::success);
    EXPECT_EQ(state_of(w.machine, w.fs), w.removed_state());
    expect_lock_kept(w.machine);
    // Three calls come before the lock, the elevation check and the two path queries that
    // expect_lock_kept allows, so the lock attempt has index 3. The lock file lies beside the
    // installation folder and not in it, so removing that folder does not touch it.
    EXPECT_EQ(w.machine.calls()[3], R"(try_machine_lock(C:\Program Files\Toravine.lock))");
    // The Windows half makes the lock file with this descriptor.
    EXPECT_EQ(machine_lock_sddl, machine_lock_sddl_text);
}

// ---------------------------------------------------------------------------
// The elevated install

TEST(MachineInstall, PathIsWithinComparesTextOnly) {
    struct Case {
        const char* path;
        const char* folder;
        bool within;
    };
    const Case cases[] = {
        {R"(C:\Program Files\Toravine\Toravine.exe)", R"(C:\Program Files)", true},
        {R"(c:/program files/x)", R"(C:\PROGRAM FILES\)", true},
        {R"(\\?\C:\Program Files)", R"(C:\Program Files)", true},
        {R"(C:\Program Files\\)", R"(\\?\C:\Program Files)", true},
        {R"(C:\Program Files (x86)\X)", R"(C:\Program Files)", false},
        {R"(C:\Program)", R"(C:\Program Files)", false},
        {R"(C:\anything)", R"(\\\)", false},
        {R"(C:\anything)", "", false},
        {R"(C:\Çà\x)", R"(C:\çà)", false},
    };
    for (const Case& c : cases) EXPECT_EQ(path_is_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

// Trusted and Untrusted start from the same files and registration. They differ only in the answer
// the trust callback gives in InstallWorld::run, so any difference in outcome comes from that
// verdict.
enum class Existing { None, Trusted, Untrusted };

const char* name_of(Existing e) {
    switch (e) {
        case Existing::None:
            return "fresh";
        case Existing::Trusted:
            return "over a trusted installation";
        case Existing::Untrusted:
            return "over an untrusted folder";
    }
    // Reached only with a value that is none of the enumerators. The switch has no default, which
    // lets a compiler warn when an enumerator is added.
    return "?";
}

// One install run and everything around it. Tests change a member before run() and compare with
// installed_state() or removed_state() afterwards. The hook set in the constructor keeps the
// object's address, so a world must not be copied or moved.
struct InstallWorld {
    FakeMachine machine;
    HeldAfterMoveFs fs{{program_files}};
    const PayloadFixture& payload = small_payload();
    Existing existing;
    UninstallEntry previous_entry;
    FakeLockClock clock;
    // Runs at every file-system step of the flow, just before it is carried
    // out: the steps at which another process can change the folders.
    std::function<void()> at_each_step;
    // Whether the flow waits out holds, as the entry point has it do; the
    // wait's clock moves only in its pauses.
    bool waiting = false;
    RetryWait::Clock::time_point wait_now{};

    explicit InstallWorld(Existing e) : existing(e) {
        // Checks at each file-system call that the lock is held, so every test on this world also
        // proves that no folder is looked at or changed without it. at_each_step is read at the
        // time of the call, so a test can set it after construction.
        fs.on_each_call([this](const fakes::FsCall& call) {
            EXPECT_TRUE(machine.machine_lock_held()) << call.op << "(" << call.path << ") ran without the lock";
            if (at_each_step) at_each_step();
        });
        machine.set_elevated(true);
        machine.set_program_files_dir(program_files);
        machine.set_current_exe(exe);
        machine.set_on_fixed_drive(exe_folder, true);
        machine.set_user_sid(user);
        machine.set_security(exe, owned_by_user());
        machine.set_security(exe_chain[1], owned_by_user());
        machine.set_security(exe_chain[2], owned_by_user());
        // The two top folders belong to the system and get the machine-wide descriptor; the ones
        // below are the user's. The path check has to accept this mix, and tests that want a
        // refusal replace a single descriptor.
        machine.set_security(exe_chain[3], SecurityText{std::string(machine_folder_sddl), false});
        machine.set_security(exe_chain[4], SecurityText{std::string(machine_folder_sddl), false});
        machine.set_exe_path_acceptable(true);
        machine.set_session_run_states(std::vector<RunState>{RunState::NotRunning});
        // The second path begins with the staging folder's text but names a different folder. It
        // must not count as a pending rename of ours, so every successful run also checks that
        // whole names are compared.
        machine.set_pending_file_renames(Strings{R"(C:\Windows\Temp\x)", R"(C:\Program Files\Toravine.stagingX)"});
        machine.set_common_programs_dir(programs);
        machine.set_firewall_rules({foreign_rule()});
        if (e != Existing::None) {
            fs.add_file(installation + R"(\Toravine.exe)", "previous exe");
            fs.add_file(installation + R"(\data\old.dat)", "previous data");
            // The previous entry differs from the new one in its version alone. 0.3.9 is older
            // than the payload's 0.4.0, so neither the entry nor the executable's version blocks
            // the install.
            previous_entry = uninstall_entry_for(installation, payload.manifest());
            previous_entry.display_version = "0.3.9";
            machine.set_uninstall_key(FakeMachine::UninstallKey{previous_entry, {}});
            const auto rules = our_firewall_rules(installation);
            machine.set_firewall_rules({rules[0], foreign_rule(), rules[1]});
            machine.create_shortcut(shortcut_path, installation + R"(\Toravine.exe)", installation);
            machine.set_exe_version(installation + R"(\Toravine.exe)", std::optional<Version>(Version{0, 3, 9}));
            // Removes the shortcut's own record, so that indexes into the log start at the first
            // call of the flow in all three cases.
            machine.log().clear();
        }
    }

    ResultCode run() {
        const EmbeddedPayload carried = payload.payload();
        RetryWait wait;
        wait.now = [this] { return wait_now; };
        wait.pause = [this](std::chrono::milliseconds d) { wait_now += d; };
        const RetryingFsOps retrying(fs, wait);
        // The cast gives both branches the interface's type, so the chosen file system is passed
        // by reference and not copied. Unless waiting is set, a held file fails at the first
        // attempt.
        return install_machine(
            machine, waiting ? static_cast<const FsOps&>(retrying) : fs, &carried,
            [&](std::string_view folder) {
                // The verdict may be asked for the installation folder and no other. A fresh
                // install succeeds although the answer is false, as there is no folder to judge.
                EXPECT_TRUE(winpath::same_components(folder, installation));
                return existing == Existing::Trusted;
            },
            clock.wait());
    }

    // The state of a successful installation; the untrusted folder (when
    // there was one) is found by its prefix.
    MachineState installed_state() const {
        // Has to be called after the run, because the name of an untrusted folder is read from the
        // file system. Of the previous installation nothing is expected here: its files, entry and
        // own rules are replaced, and the foreign rule is kept.
        MachineState s;
        s.tree = payload_tree(payload, installation);
        s.tree[installation] = "<folder>";
        s.uninstall_key = FakeMachine::UninstallKey{uninstall_entry_for(installation, payload.manifest()), {}};
        const auto rules = our_firewall_rules(installation);
        s.rules = sorted({foreign_rule(), rules[0], rules[1]});
        s.shortcut = fakes::Shortcut{installation + R"(\Toravine.exe)", installation};
        if (existing == Existing::Untrusted) add_untrusted(s, /*recorded=*/true);
        return s;
    }

    // What a run that removes its new installation again leaves.
    MachineState removed_state() const {
        // Meant for the cases without a trusted installation, where there is nothing to put back.
        // Even over an untrusted folder the old entry and our old rules are not restored, so only
        // the foreign rule remains.
        MachineState s;
        s.rules = {foreign_rule()};
        if (existing == Existing::Untrusted) {
            add_untrusted(s, /*recorded=*/false);
            s.uninstall_key.reset();
        }
        return s;
    }

    void add_untrusted(MachineState& s, bool recorded) const {
        const Strings aside = siblings_starting(fs, "Toravine.untrusted-");
        // The random part of the name is known only from the file system. Without exactly one such
        // folder the expectation is left as it is.
        if (aside.size() != 1) return;
        const std::string folder = winpath::join(program_files, aside[0]);
        s.tree[folder] = "<folder>";
        s.tree[folder + R"(\Toravine.exe)"] = "previous exe";
        s.tree[folder + R"(\data)"] = "<folder>";
        s.tree[folder + R"(\data\old.dat)"] = "previous data";
        s.events = {"Toravine setup: the existing install folder " + installation +
                    " failed the trust checks and was moved aside, unread, to " + folder +
                    ". Inspect it, then delete it."};
        // The entry remembers where the folder went only when the run got as far as registering,
        // hence the separate flag; a run that was undone has no entry to hold it.
        if (recorded && s.uninstall_key) s.uninstall_key->moved_aside = folder;
    }
};

TEST(MachineInstall, InstallsFreshOverTrustedAndOverUntrusted) {
    for (Existing e : {Existing::None, Existing::Trusted, Existing::Untrusted}) {
        SCOPED_TRACE(name_of(e));
        InstallWorld w(e);
        EXPECT_EQ(w.run(), code::success);
        EXPECT_EQ(state_of(w.machine, w.fs), w.installed_state());
        // While the files are being prepared, staging is closed to normal users. The descriptor
        // checked here is the final one, which lets them read and run the app.
        EXPECT_EQ(w.fs.sddl_of(installation), machine_folder_sddl_text);
        EXPECT_EQ(siblings_starting(w.fs, "Toravine.untrusted-").size(), e == Existing::Untrusted ? 1u : 0u);
    }
}

// The files are written out one by one and made durable by one flush of the
// staging folder, after the last write and before the swap.
TEST(MachineInstall, TheOneFlushComesAfterEveryWriteAndBeforeTheSwap) {
    for (Existing e : {Existing::None, Existing::Trusted, Existing::Untrusted}) {
        SCOPED_TRACE(name_of(e));
        InstallWorld w(e);
        ASSERT_EQ(w.run(), code::success);
        const auto& calls = w.fs.calls();
        // -1 means not seen yet. Because the first comparison below asks for a last write above 0
        // and the others build on it, a missing write, flush or swap fails as well as a wrong
        // order.
        std::ptrdiff_t last_write = -1, flush = -1, swap = -1, flushes = 0;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const auto at = static_cast<std::ptrdiff_t>(i);
            if (calls[i].op == "write_file") last_write = at;
            if (calls[i].op == "flush_written_files") {
                ++flushes;
                flush = at;
                EXPECT_TRUE(winpath::same_components(calls[i].path, staging)) << calls[i].path;
            }
            // Only the first move out of the staging folder counts as the swap.
            if (calls[i].op == "move_path" && winpath::same_components(calls[i].path, staging) && swap < 0) swap = at;
        }
        EXPECT_EQ(flushes, 1);
        EXPECT_LT(0, last_write);
        EXPECT_LT(last_write, flush);
        EXPECT_LT(flush, swap);
    }
}

// One row per call of a successful run, failing exactly that call. The code
// follows from the operation (and, for the file system, the path); the state
// is one of three: unchanged, installed, or installed and undone again.
TEST(MachineInstall, EveryFailingCallEndsWithItsCodeAndState) {
    // Unchanged is the state before the run, also when a trusted installation was replaced and put
    // back. Installed is the full result, apart from steps that are only best effort. Undone means
    // the new installation was removed again with nothing to restore. StagingGone means an
    // untrusted folder was moved aside before the run failed, and nothing else changed.
    enum class After { Unchanged, Installed, Undone, StagingGone };
    struct Expect {
        ResultCode code;
        After after;
    };
    // Decides by the name of the call alone. Calls made before anything is changed refuse and
    // leave the state as it was; registration calls come after the swap, so they need the
    // installation taken back.
    const auto machine_expectation = [](const std::string& op, Existing e) -> Expect {
        static const std::map<std::string, ResultCode> checks = {{"is_elevated", code::not_elevated},
                                                                 {"program_files_dir", code::internal},
                                                                 {"current_exe", code::internal},
                                                                 {"final_path", code::internal},
                                                                 {"try_machine_lock", code::internal},
                                                                 {"is_on_fixed_drive", code::not_local_fixed_drive},
                                                                 {"user_sid", code::path_check_failed},
                                                                 {"read_security", code::path_check_failed},
                                                                 {"exe_path_acceptable", code::path_refused},
                                                                 {"session_run_states", code::app_running},
                                                                 {"pending_file_renames", code::uninstall_entry_failed},
                                                                 {"read_uninstall_entry", code::uninstall_entry_failed},
                                                                 {"exe_version", code::folder_untrusted}};
        static const std::map<std::string, ResultCode> registration = {
            {"write_uninstall_entry", code::uninstall_entry_failed}, {"list_firewall_rules", code::firewall_failed},
            {"remove_firewall_rule", code::firewall_failed},         {"add_firewall_rule", code::firewall_failed},
            {"common_programs_dir", code::shortcut_failed},          {"create_shortcut", code::shortcut_failed}};
        if (auto it = checks.find(op); it != checks.end()) return {it->second, After::Unchanged};
        if (auto it = registration.find(op); it != registration.end()) {
            // With a trusted installation the previous files and registration are restored, so the
            // end looks untouched. Otherwise only the new ones are taken out.
            return {it->second, e == Existing::Trusted ? After::Unchanged : After::Undone};
        }
        return {code::success, After::Installed};  // report_event, record_moved_aside: best effort
    };
    // `earlier` counts the calls of the same operation on the same path
    // before this one: the first look at a folder is a check that may refuse,
    // a later one is the check of what was extracted.
    const auto fs_expectation = [](const fakes::FsCall& call, std::size_t earlier, Existing e) -> Expect {
        const bool under_staging = path_is_within(call.path, staging);
        const bool under_installation = path_is_within(call.path, installation);
        // The files checked after the swap are taken out of place again; an
        // untrusted folder already moved aside stays moved.
        const Expect swapped_in_wrong = {code::folder_operation_failed,
                                         e == Existing::Untrusted ? After::StagingGone : After::Unchanged};
        // The same query means different things by place and time. The executable's kind only
        // decides whether its version is read; the first look at a folder is a precondition; a
        // later look under staging is the check before the swap, and one under the installation
        // folder is the check after it.
        if (call.op == "path_kind") {
            if (winpath::same_components(call.path, installation + R"(\Toravine.exe)")) {
                return {code::success, After::Installed};  // the version step is skipped
            }
            if (earlier == 0) return {code::folder_untrusted, After::Unchanged};
            if (under_staging) return {code::folder_operation_failed, After::Unchanged};
            return swapped_in_wrong;
        }
        // A listing or comparison outside both folders has no expectation and runs on to the
        // ADD_FAILURE at the end, so a new kind of check cannot pass unnoticed.
        if (call.op == "list_folder" || call.op == "file_matches") {
            if (under_staging) return {code::folder_operation_failed, After::Unchanged};
            if (under_installation) return swapped_in_wrong;
        }
        // A flush that fails leaves written files the disk may not keep:
        // they are never swapped in.
        if (call.op == "create_folder" || call.op == "write_file" || call.op == "flush_written_files")
            return {code::folder_operation_failed, After::Unchanged};
        // Only an untrusted folder is moved with this operation. It has a code of its own because
        // nothing has been touched when it fails.
        if (call.op == "rename_folder") return {code::untrusted_not_moved_aside, After::Unchanged};
        if (call.op == "move_path") {
            // Over an untrusted folder the moving aside has already happened by the time of the
            // swap and is not taken back; over a trusted one the old folder returns.
            return {code::folder_operation_failed, e == Existing::Untrusted ? After::StagingGone : After::Unchanged};
        }
        if (call.op == "remove_tree") return {code::success_restart_pending, After::Installed};  // the old folder
        // Everybody may read the files only once they are registered: a
        // failure takes the registration back, as a failed registration does.
        if (call.op == "set_folder_security") {
            return {code::folder_operation_failed, e == Existing::Trusted ? After::Unchanged : After::Undone};
        }
        ADD_FAILURE() << "no expectation for " << call.op << "(" << call.path << ")";
        return {};
    };

    for (Existing e : {Existing::None, Existing::Trusted, Existing::Untrusted}) {
        Strings machine_calls;
        std::vector<fakes::FsCall> fs_calls;
        MachineState initial;
        {
            // The successful run supplies the list of calls to fail. The starting state is taken
            // before it, and every later world for the same case starts out equal to it.
            InstallWorld w(e);
            initial = state_of(w.machine, w.fs);
            ASSERT_EQ(w.run(), code::success);
            machine_calls = w.machine.calls();
            fs_calls = w.fs.calls();
        }
        const auto check = [&](InstallWorld& w, ResultCode result, Expect expect) {
            EXPECT_EQ(result, expect.code);
            expect_lock_kept(w.machine);
            // A failed check says what it found: a folder that could not be
            // read, or one that is gone.
            MachineState reported = state_of(w.machine, w.fs);
            for (const std::string& report : take_check_reports(reported)) {
                EXPECT_TRUE(report.find(" could not be read (") != std::string::npos ||
                            report.ends_with(" differs from the manifest."))
                    << report;
            }
            switch (expect.after) {
                case After::Unchanged:
                    EXPECT_EQ(reported, initial);
                    break;
                case After::Installed: {
                    MachineState expected = w.installed_state();
                    if (expect.code == code::success_restart_pending) {
                        // The previous installation could not be removed: it waits for the restart.
                        const Strings old = siblings_starting(w.fs, "Toravine.old-");
                        // Inside the lambda, ASSERT leaves only the lambda; the loop goes on with
                        // the next call.
                        ASSERT_EQ(old.size(), 1u);
                        const std::string old_folder = winpath::join(program_files, old[0]);
                        expected.tree[old_folder] = "<folder>";
                        expected.tree[old_folder + R"(\Toravine.exe)"] = "previous exe";
                        expected.tree[old_folder + R"(\data)"] = "<folder>";
                        expected.tree[old_folder + R"(\data\old.dat)"] = "previous data";
                        expected.reboot_deletions = {old_folder};
                    }
                    MachineState actual = reported;
                    if (actual.events.empty()) expected.events.clear();  // the report itself failed
                    // The expectation is relaxed only where the run really lacks the event or the
                    // recorded path. Both calls are best effort, so their failure must not change
                    // the result, while any other difference still fails.
                    if (actual.uninstall_key && !actual.uninstall_key->moved_aside && expected.uninstall_key) {
                        expected.uninstall_key->moved_aside.reset();  // recording it failed
                    }
                    EXPECT_EQ(actual, expected);
                    break;
                }
                case After::Undone:
                    EXPECT_EQ(reported, w.removed_state());
                    break;
                case After::StagingGone: {
                    // The untrusted folder stays moved aside; nothing else changed.
                    MachineState expected = initial;
                    // The installation folder was the only thing in Program Files at the start, so
                    // the expected tree is emptied and then holds just the folder moved aside.
                    // Entry, rules and shortcut stay as they were.
                    expected.tree.clear();
                    w.add_untrusted(expected, false);
                    EXPECT_EQ(reported, expected);
                    break;
                }
            }
        };
        for (std::size_t k = 0; k < machine_calls.size(); ++k) {
            const std::string op = machine_calls[k].substr(0, machine_calls[k].find('('));
            SCOPED_TRACE(std::string(name_of(e)) + ", failing " + machine_calls[k]);
            InstallWorld w(e);
            // The flow makes the same calls up to the one that fails, so index k in this new world
            // is the call recorded as machine_calls[k].
            w.machine.log().fail_call(k, refused);
            const ResultCode result = w.run();
            check(w, result, machine_expectation(op, e));
        }
        for (std::size_t k = 0; k < fs_calls.size(); ++k) {
            SCOPED_TRACE(std::string(name_of(e)) + ", failing " + fs_calls[k].op + "(" + fs_calls[k].path + ")");
            const auto same = [&](const fakes::FsCall& call) {
                return call.op == fs_calls[k].op && winpath::same_components(call.path, fs_calls[k].path);
            };
            // Counted in the recorded run and only among the calls before k. The first query of a
            // path gets 0 and is the check that may refuse.
            const auto earlier = static_cast<std::size_t>(
                std::count_if(fs_calls.begin(), fs_calls.begin() + static_cast<long>(k), same));
            InstallWorld w(e);
            w.fs.fail_call(k);
            const ResultCode result = w.run();
            check(w, result, fs_expectation(fs_calls[k], earlier, e));
        }
    }
}

// Each row spoils one precondition of a fresh install. The refusals come with different codes, but
// all of them must leave files, registration, restart list and events exactly as they were.
TEST(MachineInstall, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(InstallWorld&)> change;
        ResultCode expected;
    };
    // The pending-rename row names a file below the staging folder in lower case, so the match
    // ignores letter case and covers everything inside. The damaged-payload row changes nothing in
    // the world, because its payload is exchanged in the loop below.
    const Case cases[] = {
        {"run from inside Program Files",
         [](InstallWorld& w) { w.machine.set_current_exe(R"(c:/program files/Toravine/Toravine.exe)"); },
         code::not_installed_copy},
        {"run from Program Files itself",
         [](InstallWorld& w) { w.machine.set_current_exe(R"(C:\PROGRAM FILES\Toravine.exe)"); },
         code::not_installed_copy},
        {"not on a fixed drive", [](InstallWorld& w) { w.machine.set_on_fixed_drive(exe_folder, false); },
         code::not_local_fixed_drive},
        {"exe folder changeable by others",
         [](InstallWorld& w) {
             w.machine.set_security(exe_folder, SecurityText{"O:" + user + "D:(A;;FA;;;WD)", false});
         },
         code::path_check_failed},
        {"a file at the installation folder's place", [](InstallWorld& w) { w.fs.add_file(installation, "x"); },
         code::folder_untrusted},
        {"a link at the installation folder's place",
         [](InstallWorld& w) { w.fs.add_link(installation, R"(C:\Program Files\elsewhere)", true); },
         code::folder_untrusted},
        {"the app runs in a session",
         [](InstallWorld& w) { w.machine.set_session_run_states(std::vector<RunState>{RunState::Running}); },
         code::app_running},
        {"a pending rename names the staging folder",
         [](InstallWorld& w) {
             w.machine.set_pending_file_renames(Strings{R"(c:\program files\toravine.staging\old.dll)"});
         },
         code::pending_rename_conflict},
        {"a pending deletion names the installation folder",
         [](InstallWorld& w) { w.machine.set_pending_file_renames(Strings{installation}); },
         code::pending_rename_conflict},
        {"a newer version is registered",
         [](InstallWorld& w) {
             UninstallEntry entry;
             entry.display_version = "0.5.0";
             w.machine.set_uninstall_key(FakeMachine::UninstallKey{entry, {}});
         },
         code::newer_installed},
        {"a damaged payload", [](InstallWorld&) {}, code::payload_damaged},
        {"a leftover staging folder that cannot be removed",
         [](InstallWorld& w) {
             w.fs.add_file(staging + R"(\held.dll)", "x");
             w.fs.set_in_use(staging + R"(\held.dll)");
         },
         code::folder_operation_failed},
        {"a link at the staging folder's place",
         [](InstallWorld& w) { w.fs.add_link(staging, R"(C:\Program Files\elsewhere)", true); },
         code::folder_untrusted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallWorld w(Existing::None);
        c.change(w);
        // Taken after the change, as some rows add a file or an entry themselves; the comparison
        // is about what the run does and not about the setup.
        const auto before = state_of(w.machine, w.fs);
        if (c.expected == code::payload_damaged) {
            // run() always carries the good payload, so this row calls the install directly with
            // one whose digest does not match.
            PayloadFixture damaged(fixtures::PayloadKnobs{.wrong_payload_digest = true});
            const EmbeddedPayload carried = damaged.payload();
            EXPECT_EQ(install_machine(w.machine, w.fs, &carried, [](std::string_view) { return false; }), c.expected);
        } else {
            EXPECT_EQ(w.run(), c.expected);
        }
        EXPECT_EQ(state_of(w.machine, w.fs), before);
    }
}

// A drive letter made by SUBST passes as a fixed drive whatever it stands
// for: the rules of place, drive and path also judge where the system finds
// the running executable really is.
TEST(MachineInstall, TheRulesJudgeWhereTheExecutableReallyIs) {
    const struct {
        const char* what;
        std::string real;
        ResultCode code;
    } cases[] = {
        {"a letter for a folder in Program Files", R"(C:\Program Files\Apps\Toravine.exe)", code::not_installed_copy},
        {"a letter for a share", R"(\\server\share\Toravine.exe)", code::not_local_fixed_drive},
        {"a letter for a folder others may change", R"(C:\Shared\Toravine.exe)", code::path_check_failed},
        {"a letter for the user's own folder", exe, code::success},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstallWorld w(Existing::None);
        const MachineState before = state_of(w.machine, w.fs);
        const std::string subst_exe = R"(S:\Toravine.exe)";
        w.machine.set_current_exe(subst_exe);
        // The S: path itself is made to pass every rule: fixed drive, user's descriptor,
        // acceptable path. A refusal can then come only from judging the real path that
        // set_final_path gives.
        w.machine.set_on_fixed_drive(R"(S:\)", true);
        w.machine.set_security(subst_exe, owned_by_user());
        w.machine.set_security(R"(S:\)", owned_by_user());
        w.machine.set_final_path(subst_exe, c.real);
        w.machine.set_on_fixed_drive(R"(\\server\share\)", false);
        w.machine.set_on_fixed_drive(R"(C:\Shared)", true);
        w.machine.set_security(R"(C:\Shared\Toravine.exe)", owned_by_user());
        // Adds an entry that lets Users change the folder, on top of the descriptor that is
        // accepted elsewhere. That single entry turns the row into a refusal.
        w.machine.set_security(R"(C:\Shared)", SecurityText{owned_by_user().sddl + "(A;OICI;0x1301bf;;;BU)", false});
        EXPECT_EQ(w.run(), c.code);
        if (c.code != code::success) {
            EXPECT_EQ(state_of(w.machine, w.fs), before);
            // Comparing the states would miss a change that was made and taken back; the list of
            // changing calls shows that none was tried.
            EXPECT_TRUE(w.fs.changing_calls().empty());
        }
    }
}

TEST(MachineInstall, RegisteredVersionsDecideOnlyWhenTheyParseAndAreNewer) {
    for (const char* version : {"0.4.0", "0.3.99", "0.4", "0.4.0.1", "", "x.y.z"}) {
        SCOPED_TRACE(version);
        InstallWorld w(Existing::None);
        UninstallEntry entry;
        entry.display_version = version;
        w.machine.set_uninstall_key(FakeMachine::UninstallKey{entry, {}});
        EXPECT_EQ(w.run(), code::success);
    }
}

TEST(MachineInstall, TheInstalledExecutableVersionDecidesOverATrustedFolder) {
    struct Case {
        const char* name;
        Result<std::optional<Version>> version;
        ResultCode expected;
    };
    // Here a version that is missing or unreadable refuses, unlike the registered one: a trusted
    // installation must have an executable that tells its version, or the folder is not taken for
    // ours.
    const Case cases[] = {
        {"newer", std::optional<Version>(Version{0, 4, 1}), code::newer_installed},
        {"same", std::optional<Version>(Version{0, 4, 0}), code::success},
        {"no version resource", std::optional<Version>(), code::folder_untrusted},
        {"unreadable", fail(Error::other("installed exe too large")), code::folder_untrusted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallWorld w(Existing::Trusted);
        w.machine.set_exe_version(installation + R"(\Toravine.exe)", c.version);
        EXPECT_EQ(w.run(), c.expected);
    }
    // Without an installed executable the version step does not run.
    InstallWorld w(Existing::Trusted);
    // Erasing the executable leaves the rest of the trusted folder in place, so the install goes
    // on as a normal replacement and exe_version must not appear in the log.
    w.fs.erase(installation + R"(\Toravine.exe)");
    EXPECT_EQ(w.run(), code::success);
    const Strings calls = w.machine.calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) { return call.starts_with("exe_version"); }),
              0);
}

// The old file becomes in use only when its renamed folder is removed, so the swap itself goes
// through. The new installation is complete, and what is left of the old one is listed from the
// inside out: file, data folder, old folder.
TEST(MachineInstall, AFileInUseInThePreviousInstallationGoesAtRestart) {
    InstallWorld w(Existing::Trusted);
    w.fs.folder_marker = "Toravine.old-";
    w.fs.relative_file = R"(data\old.dat)";
    EXPECT_EQ(w.run(), code::success_restart_pending);
    const Strings old = siblings_starting(w.fs, "Toravine.old-");
    ASSERT_EQ(old.size(), 1u);
    const std::string old_folder = winpath::join(program_files, old[0]);
    EXPECT_EQ(w.machine.reboot_deletions(),
              (Strings{old_folder + R"(\data\old.dat)", old_folder + R"(\data)", old_folder}));
}

// The stale file must not end up in the installation, which the exact comparison of the tree would
// show.
TEST(MachineInstall, ALeftoverStagingFolderIsClearedFirst) {
    InstallWorld w(Existing::None);
    w.fs.add_file(staging + R"(\stale.dll)", "stale");
    EXPECT_EQ(w.run(), code::success);
    EXPECT_EQ(state_of(w.machine, w.fs), w.installed_state());
}

// Elevation is asked before the payload is looked at, so the first call gives its code although
// the payload is missing as well. The log holds both runs, each with that single question and with
// no attempt at the lock.
TEST(MachineInstall, NoPayloadAndNoElevationAreRefusedFirst) {
    FakeMachine machine;
    FakeFsOps fs{{program_files}};
    machine.set_elevated(false);
    EXPECT_EQ(install_machine(machine, fs, nullptr, [](std::string_view) { return true; }), code::not_elevated);
    machine.set_elevated(true);
    EXPECT_EQ(install_machine(machine, fs, nullptr, [](std::string_view) { return true; }), code::no_payload);
    EXPECT_EQ(machine.calls(), (Strings{"is_elevated", "is_elevated"}));
    EXPECT_TRUE(fs.calls().empty());
}

TEST(MachineInstall, WaitsAMinuteForAnotherMachineRunThenEndsWith30ChangingNothing) {
    struct Case {
        const char* name;
        int busy_tries;
        ResultCode expected;
    };
    const LockWait defaults;
    // The first try is made at once and one more after each step, so a limit of n steps allows n +
    // 1 tries. With n busy tries the last one still succeeds; with n + 1 all of them are used up.
    const int tries_in_a_minute = static_cast<int>(defaults.limit / defaults.step);
    const Case cases[] = {
        {"freed after a few tries", 5, code::success},
        {"freed just within the minute", tries_in_a_minute, code::success},
        {"kept for the whole minute", tries_in_a_minute + 1, code::another_machine_run},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallWorld w(Existing::Trusted);
        w.machine.hold_machine_lock_elsewhere(c.busy_tries);
        const MachineState before = state_of(w.machine, w.fs);
        const auto start = w.clock.now;
        EXPECT_EQ(w.run(), c.expected);
        expect_lock_kept(w.machine);
        if (c.expected == code::another_machine_run) {
            // The fake clock moves only as the run waits, so the difference is the exact length of
            // the wait: the full limit and no more.
            EXPECT_EQ(w.clock.now - start, defaults.limit);
            EXPECT_EQ(state_of(w.machine, w.fs), before);
            EXPECT_TRUE(w.fs.calls().empty());
            const Strings calls = w.machine.calls();
            // Each busy try is one recorded call. Their number shows that the run kept asking
            // until the end of the limit, and then stopped.
            EXPECT_EQ(std::count(calls.begin(), calls.end(), R"(try_machine_lock(C:\Program Files\Toravine.lock))"),
                      c.busy_tries);
        } else {
            EXPECT_EQ(state_of(w.machine, w.fs), w.installed_state());
        }
    }
}

// What a second run that takes no lock (an older release, say) does to the
// fixed staging name while this one works.
enum class Meddling { Clear, Refill, ChangeAFile, AddAFile, AddAFolder };

const char* name_of(Meddling m) {
    switch (m) {
        case Meddling::Clear:
            return "cleared";
        case Meddling::Refill:
            return "cleared and refilled";
        case Meddling::ChangeAFile:
            return "a file changed";
        case Meddling::AddAFile:
            return "a file added";
        case Meddling::AddAFolder:
            return "a folder added";
    }
    return "?";
}

void meddle_with_staging(FakeFsOps& fs, Meddling how) {
    // The meddling can happen before the staging folder exists or after it was swapped in. All
    // kinds but Refill then do nothing; Refill creates the folder itself, so it can also put one
    // where none is expected.
    const bool there = fs.kind_of(staging) == PathKind::Folder;
    switch (how) {
        case Meddling::Clear:
            if (there) fs.erase(staging);
            break;
        case Meddling::Refill:
            if (there) fs.erase(staging);
            fs.add_file(staging + R"(\Toravine.exe)", "another release");
            break;
        case Meddling::ChangeAFile:
            // Replaces the first file found directly in the staging folder, by erasing and adding
            // it again. The inner break ends the search and the outer one the switch; when there
            // is no folder the loop runs over an empty list.
            for (const std::string& name : there ? fs.children(staging) : Strings{}) {
                const std::string path = winpath::join(staging, name);
                if (fs.kind_of(path) != PathKind::File) continue;
                fs.erase(path);
                fs.add_file(path, "another release");
                break;
            }
            break;
        case Meddling::AddAFile:
            if (there) fs.add_file(staging + R"(\other.dll)", "another release");
            break;
        case Meddling::AddAFolder:
            if (there) fs.add_folder(staging + R"(\other)");
            break;
    }
}

// Covers every pair of starting state and kind of change. Since the change comes after the
// extraction has finished, only a check of the folder against the manifest can notice it: missing,
// changed and additional entries must all be found.
TEST(MachineInstall, AStagingFolderThatDiffersFromTheManifestIsNeverSwappedIn) {
    for (Existing e : {Existing::None, Existing::Trusted, Existing::Untrusted}) {
        for (Meddling how : {Meddling::Clear, Meddling::Refill, Meddling::ChangeAFile, Meddling::AddAFile,
                             Meddling::AddAFolder}) {
            SCOPED_TRACE(std::string(name_of(e)) + ", staging " + name_of(how) + " after the extraction");
            InstallWorld w(e);
            const MachineState before = state_of(w.machine, w.fs);
            // The first listing of the staging folder is the check before the swap.
            w.fs.before_call("list_folder", staging, [&] { meddle_with_staging(w.fs, how); });
            EXPECT_EQ(w.run(), code::folder_operation_failed);
            MachineState after = state_of(w.machine, w.fs);
            // The report names what differs: nothing here was held, so
            // nothing counts as unreadable.
            const Strings reports = take_check_reports(after);
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_TRUE(reports[0].starts_with("Toravine setup: the staged files were not installed: " + staging))
                << reports[0];
            EXPECT_TRUE(reports[0].ends_with(" differs from the manifest.")) << reports[0];
            // Over an untrusted folder too the state is unchanged, so the staged files are checked
            // before that folder is moved aside.
            EXPECT_EQ(after, before);
            expect_lock_kept(w.machine);
            // Nothing was swapped: no folder was moved or renamed.
            for (const fakes::FsCall& call : w.fs.changing_calls()) {
                EXPECT_TRUE(call.op != "move_path" && call.op != "rename_folder") << call.op << "(" << call.path << ")";
            }
        }
    }
}

// A staged file that another program keeps open without read sharing is
// not a file that differs: the run waits for it, then ends with 18 and says
// that the file could not be read, and why.
TEST(MachineInstall, AStagedFileHeldForGoodIsReportedAsUnreadableNotAsDiffering) {
    InstallWorld w(Existing::None);
    // Makes the run go through the retrying file system, whose waiting is the subject here; its
    // clock is moved by the pauses, so holding the file for good costs no real time.
    w.waiting = true;
    const std::string held = join_manifest_path(staging, w.payload.manifest().entries.front().path);
    std::optional<int> hold;
    // The hold begins with the check and not earlier, so the extraction could still write the
    // file. It shares nothing, so reading the file to compare it fails for as long as the hold
    // lasts.
    w.fs.before_call("list_folder", staging, [&] { hold = w.fs.hold(held, {}); });
    EXPECT_EQ(w.run(), code::folder_operation_failed);
    MachineState after = state_of(w.machine, w.fs);
    EXPECT_EQ(take_check_reports(after),
              Strings{"Toravine setup: the staged files were not installed: " + held +
                      " could not be read (sharing violation, error 32)."});
    ASSERT_TRUE(hold.has_value());
    w.fs.release(*hold);
}

// A second run may clear or change the staging folder at any file-system
// step of this one: before, during or after the extraction, between the check and the
// swap, or later. This run then ends with 18 and leaves the previous
// installation and its registration as they were, or ends with success and
// the installation folder holds exactly the manifest's files.
TEST(MachineInstall, ASecondRunMeddlingAtAnyStepNeverGetsSuccessOverAWrongFolder) {
    // A fresh install takes the untrusted folder's path without its rename.
    for (Existing e : {Existing::Trusted, Existing::Untrusted}) {
        // Counted in a run without interference, so that the loop below can place the change
        // before each single file-system call.
        std::size_t steps = 0;
        {
            InstallWorld w(e);
            w.at_each_step = [&] { ++steps; };
            ASSERT_EQ(w.run(), code::success);
        }
        for (Meddling how : {Meddling::Clear, Meddling::Refill, Meddling::ChangeAFile, Meddling::AddAFile}) {
            for (std::size_t k = 0; k < steps; ++k) {
                SCOPED_TRACE(std::string(name_of(e)) + ", staging " + name_of(how) + " at step " + std::to_string(k));
                InstallWorld w(e);
                const MachineState before = state_of(w.machine, w.fs);
                const auto previous_files = tree_of(w.fs, installation);
                std::size_t step = 0;
                w.at_each_step = [&] {
                    // Acts once, at call k. A run that ends before that call is an undisturbed one
                    // and has to meet the same conditions.
                    if (step++ == k) meddle_with_staging(w.fs, how);
                };
                const ResultCode result = w.run();
                expect_lock_kept(w.machine);
                if (result == code::success || result == code::success_restart_pending) {
                    // Success alone is not enough: the folder must hold exactly the payload, with
                    // no file of the other release added or exchanged.
                    EXPECT_EQ(tree_of(w.fs, installation), payload_tree(w.payload, installation));
                    continue;
                }
                // The other refusals are excluded as well: the second run must not make this one
                // blame the trust check or the session check.
                ASSERT_EQ(result, code::folder_operation_failed);
                // An untrusted folder already moved aside stays where it went.
                const bool moved_aside = !siblings_starting(w.fs, "Toravine.untrusted-").empty();
                const std::map<std::string, std::string> nothing;
                // Once the untrusted folder has been moved aside the installation folder must be
                // absent, not filled with doubtful files. Before that, and always over a trusted
                // installation, the previous files are there.
                EXPECT_EQ(tree_of(w.fs, installation), moved_aside ? nothing : previous_files);
                EXPECT_EQ(w.machine.uninstall_key(), before.uninstall_key);
                EXPECT_EQ(sorted(w.machine.firewall_rules()), before.rules);
                EXPECT_EQ(w.machine.shortcut(shortcut_path), before.shortcut);
                // No folder of a half-finished swap may remain: the old one has returned and the
                // failed one has been removed.
                EXPECT_TRUE(siblings_starting(w.fs, "Toravine.old-").empty());
                EXPECT_TRUE(siblings_starting(w.fs, "Toravine.failed-").empty());
            }
        }
    }
}

TEST(MachineInstall, APreviousInstallationThatCannotMoveBackIsReported) {
    // The swap's index is found in a successful run, since it depends on how many calls the
    // extraction and the checks make.
    std::size_t swap = 0;
    {
        InstallWorld w(Existing::Trusted);
        ASSERT_EQ(w.run(), code::success);
        const auto& calls = w.fs.calls();
        const auto it = std::find_if(calls.begin(), calls.end(), [](const fakes::FsCall& call) {
            return call.op == "move_path" && winpath::same_components(call.path, staging);
        });
        ASSERT_NE(it, calls.end());
        swap = static_cast<std::size_t>(it - calls.begin());
    }
    // The new folder cannot go into place, and the previous one cannot return.
    InstallWorld w(Existing::Trusted);
    w.fs.fail_call(swap);
    // The next call after the failed swap is the move that brings the previous folder back. With
    // that failing as well the installation folder stays empty, so the event naming the old folder
    // is the only lead to the files.
    w.fs.fail_call(swap + 1);
    EXPECT_EQ(w.run(), code::folder_operation_failed);
    const Strings old = siblings_starting(w.fs, "Toravine.old-");
    ASSERT_EQ(old.size(), 1u);
    const std::string old_folder = winpath::join(program_files, old[0]);
    EXPECT_EQ(w.fs.contents(old_folder + R"(\Toravine.exe)"), "previous exe");
    EXPECT_EQ(w.machine.events(), Strings{previous_left_aside_notice(installation, old_folder)});
    EXPECT_FALSE(w.fs.exists(staging));
}

// ---------------------------------------------------------------------------
// A normal user holding files
//
// A normal user may open anything Users may read, with any sharing, at any
// moment, and keep it open as long as they like. One run per recorded step
// of a successful run that changes the tree (a hold taken before a step that
// only reads acts as one taken before the next change), object there that
// the user may open, sharing and moment of letting go: every run ends in a
// state the flows allow.

// Top-level names with a random suffix, so that a path recorded in one run
// can be found again in another.
constexpr std::string_view suffixed_prefixes[] = {"Toravine.old-", "Toravine.failed-", "Toravine.untrusted-",
                                                  "Toravine.removed-"};

// C:\Program Files\Toravine.old-0123\data becomes Toravine.old-*\data; a path without a random
// part just loses the Program Files prefix. The star cannot occur in a Windows file name, so it
// marks the replaced part without doubt. The path must lie below Program Files.
std::string recorded_form(const std::string& path) {
    const std::string rest = path.substr(program_files.size() + 1);
    for (const std::string_view prefix : suffixed_prefixes) {
        if (rest.starts_with(prefix)) {
            const std::size_t end = rest.find('\\');
            return std::string(prefix) + "*" + (end == std::string::npos ? "" : rest.substr(end));
        }
    }
    return rest;
}

// Reverses recorded_form in the run at hand, where the suffix is a different one. Without exactly
// one folder of that prefix there is no object to hold, and the caller gets nothing.
std::optional<std::string> resolved(const FakeFsOps& fs, const std::string& recorded) {
    const std::size_t star = recorded.find('*');
    if (star == std::string::npos) return winpath::join(program_files, recorded);
    const Strings found = siblings_starting(fs, recorded.substr(0, star));
    if (found.size() != 1) return std::nullopt;
    return winpath::join(program_files, found[0]) + recorded.substr(star + 1);
}

// One way for the user to get in the way. The object is kept as recorded_form and not as a path,
// because the plan is made from one run and played in another.
struct UserHold {
    std::size_t step = 0;  // the hold is taken just before this file-system call
    std::string object;    // recorded form
    FakeFsOps::Sharing sharing;
    std::optional<std::size_t> released_after;  // calls after the hold; never when none
};

// The steps at which a hold can make a difference: a hold changes nothing
// that only reads what Users may read.
bool changes_the_tree(const fakes::FsCall& call) {
    return call.op == "create_folder" || call.op == "move_path" || call.op == "rename_folder" ||
           call.op == "remove_tree" || call.op == "remove_tree_inside" || call.op == "set_folder_security";
}

// Without read sharing and with everything shared: the two ends, between
// which read sharing without delete sharing blocks what no sharing does
// (only reads differ, and Users never hold what the flows read).
const FakeFsOps::Sharing user_sharings[] = {{false, false}, {true, true}};
// Never let go, or let go a little later: within the flow's wait.
const std::optional<std::size_t> user_releases[] = {std::nullopt, 2};

// Goes into the trace, so that a failure among the many generated runs names the hold that caused
// it.
std::string describe(const UserHold& h) {
    return "holding " + h.object + " from step " + std::to_string(h.step) + " sharing" +
           (h.sharing.read ? " read" : "") + (h.sharing.remove ? " delete" : "") +
           (h.sharing.read || h.sharing.remove ? "" : " nothing") + ", released " +
           (h.released_after ? "after " + std::to_string(*h.released_after) + " calls" : "never");
}

// Plays the user at each call of the flow's file system.
struct UserPlayer {
    // Has to be called once before each file-system call, as it counts the calls itself to find
    // the moment of the hold and of its release. It keeps a reference to the fake, which must
    // outlive it.
    UserPlayer(FakeFsOps& f, UserHold p) : fs(f), plan(std::move(p)) {}

    FakeFsOps& fs;
    UserHold plan;
    std::size_t calls = 0;
    std::optional<int> held;
    std::optional<std::size_t> held_at;

    void at_call() {
        if (calls == plan.step) {
            // Nothing is held when the object does not exist at this point or the user may not
            // open it; the run then goes on undisturbed and still has to end in an allowed state.
            if (const auto path = resolved(fs, plan.object)) {
                held = fs.hold_as_user(*path, plan.sharing);
                held_at = calls;
            }
        }
        // With released_after 2 and a hold taken at call 5, the release comes just before call 7.
        // The count is met once, so a hold is not released twice.
        if (held && plan.released_after && calls == *held_at + *plan.released_after) fs.release(*held);
        ++calls;
    }
};

// The objects under Program Files that the user may open right now.
Strings user_openable(FakeFsOps& fs) {
    // Finds out by trying: each object is opened as the user and let go at once, so the
    // descriptors decide and the probing leaves no hold behind. The tree is a copy, taken before
    // the first attempt.
    Strings out;
    for (const auto& [path, what] : tree_of(fs, program_files)) {
        if (const auto id = fs.hold_as_user(path, {})) {
            fs.release(*id);
            out.push_back(recorded_form(path));
        }
    }
    return out;
}

// The folder itself is kept as well as what is below it, since path_is_within also accepts the
// same path. A missing folder thus differs from an empty one.
std::map<std::string, std::string> under(const std::map<std::string, std::string>& tree, const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& [path, what] : tree) {
        if (path_is_within(path, folder)) out[path] = what;
    }
    return out;
}

// Everything under Program Files outside the installation folder, the
// lock, a staging folder only administrators may open and an untrusted
// folder moved aside is left only for the restart.
void expect_only_restart_leftovers(const FakeMachine& machine, const FakeFsOps& fs) {
    // Looks at the names directly in Program Files only: a leftover folder has to be listed
    // itself, whatever it holds.
    for (const std::string& name : fs.children(program_files)) {
        if (name == "Toravine" || name.starts_with("Toravine.untrusted-")) continue;
        const std::string path = winpath::join(program_files, name);
        if (name == "Toravine.staging") {
            // A staging folder may stay without being listed, because the next run clears it
            // first. It must then still have the closed descriptor, so that no normal user can
            // open what lies in it.
            EXPECT_EQ(fs.sddl_of(path), std::optional<std::string>("O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"));
            continue;
        }
        const Strings& restart = machine.reboot_deletions();
        EXPECT_TRUE(std::any_of(restart.begin(), restart.end(),
                                [&](const std::string& p) { return winpath::same_components(p, path); }))
            << path << " is left behind, not even for the restart";
    }
}

TEST(MachineInstall, WhateverANormalUserHoldsTheRunEndsInstalledOrAsBefore) {
    for (Existing e : {Existing::None, Existing::Trusted, Existing::Untrusted}) {
        std::vector<Strings> openable;  // per recorded step
        MachineState initial;
        {
            InstallWorld w(e);
            w.waiting = true;
            initial = state_of(w.machine, w.fs);
            w.fs.on_each_call([&](const fakes::FsCall& call) {
                // One entry is added per file-system call, also for calls that change nothing, so
                // the index stays the step number that UserHold uses. The probing happens before
                // the call is carried out, at the very moment at which the hold would be taken.
                openable.push_back(changes_the_tree(call) ? user_openable(w.fs) : Strings{});
            });
            ASSERT_EQ(w.run(), code::success);
        }
        // Four runs for each object at each step: two sharings, each with a release after two
        // calls and with none. Every run gets a new world, so no hold carries over into the next.
        for (std::size_t step = 0; step < openable.size(); ++step) {
            for (const std::string& object : openable[step]) {
                for (const auto sharing : user_sharings) {
                    for (const auto release : user_releases) {
                        const UserHold hold{step, object, sharing, release};
                        SCOPED_TRACE(std::string(name_of(e)) + ", " + describe(hold));
                        InstallWorld w(e);
                        w.waiting = true;
                        UserPlayer user{w.fs, hold};
                        w.at_each_step = [&] { user.at_call(); };
                        const ResultCode result = w.run();
                        const MachineState after = state_of(w.machine, w.fs);
                        if (result == code::success || result == code::success_restart_pending) {
                            // The new installation, exact, open to everybody and registered.
                            EXPECT_EQ(under(after.tree, installation), under(w.installed_state().tree, installation));
                            EXPECT_EQ(w.fs.sddl_of(installation), machine_folder_sddl_text);
                            ASSERT_TRUE(after.uninstall_key && after.uninstall_key->values);
                            EXPECT_EQ(*after.uninstall_key->values, *w.installed_state().uninstall_key->values);
                            EXPECT_EQ(after.rules, w.installed_state().rules);
                            EXPECT_EQ(after.shortcut, w.installed_state().shortcut);
                            // The result code and the restart list have to say the same: a restart
                            // is asked for exactly when something is listed.
                            EXPECT_EQ(result == code::success_restart_pending, !after.reboot_deletions.empty());
                        } else {
                            // The previous state; an untrusted folder may have been moved aside.
                            EXPECT_TRUE(result == code::folder_operation_failed ||
                                        (e == Existing::Untrusted && result == code::untrusted_not_moved_aside))
                                << result;
                            EXPECT_EQ(after.uninstall_key, initial.uninstall_key);
                            EXPECT_EQ(after.rules, initial.rules);
                            EXPECT_EQ(after.shortcut, initial.shortcut);
                            const auto before = under(initial.tree, installation);
                            // A run over an untrusted folder may fail before or after moving it
                            // aside. If the installation folder exists, it must hold the previous
                            // files; if it does not, exactly one untrusted folder must have taken
                            // them.
                            if (e != Existing::Untrusted || w.fs.exists(installation)) {
                                EXPECT_EQ(under(after.tree, installation), before);
                            } else {
                                EXPECT_EQ(siblings_starting(w.fs, "Toravine.untrusted-").size(), 1u);
                            }
                        }
                        expect_only_restart_leftovers(w.machine, w.fs);
                        // Stops at the first hold that fails, as the same cause would otherwise
                        // repeat over a great many runs.
                        if (HasFailure()) return;
                    }
                }
            }
        }
    }
}

TEST(MachineUninstall, WhateverANormalUserHoldsTheRunEndsRemovedOrAsBefore) {
    const ExeInFolder exe_in_folder = [](std::string_view, std::string_view, std::string_view) { return true; };
    // One clock serves all runs below and is never set back. That does no harm, since a wait is
    // measured from its own start.
    RetryWait::Clock::time_point now{};
    RetryWait wait;
    wait.now = [&] { return now; };
    wait.pause = [&](std::chrono::milliseconds d) { now += d; };

    std::vector<Strings> openable;
    MachineState initial;
    {
        RemovalWorld w;
        initial = state_of(w.machine, w.fs);
        w.fs.on_each_call([&](const fakes::FsCall& call) {
            openable.push_back(changes_the_tree(call) ? user_openable(w.fs) : Strings{});
        });
        // The retrying file system is a temporary that lives until the uninstall has returned, and
        // holds the world's fake by reference.
        ASSERT_EQ(uninstall_machine(w.machine, RetryingFsOps(w.fs, wait), exe_in_folder, w.clock.wait()),
                  code::success);
    }
    for (std::size_t step = 0; step < openable.size(); ++step) {
        for (const std::string& object : openable[step]) {
            for (const auto sharing : user_sharings) {
                for (const auto release : user_releases) {
                    const UserHold hold{step, object, sharing, release};
                    SCOPED_TRACE(describe(hold));
                    RemovalWorld w;
                    UserPlayer user{w.fs, hold};
                    // The world has no hook of its own here, unlike InstallWorld, so the player is
                    // attached directly to the file system.
                    w.fs.on_each_call([&](const fakes::FsCall&) { user.at_call(); });
                    const ResultCode result =
                        uninstall_machine(w.machine, RetryingFsOps(w.fs, wait), exe_in_folder, w.clock.wait());
                    const MachineState after = state_of(w.machine, w.fs);
                    // Removed: the registration is gone, and whatever is left
                    // of the files goes at the restart.
                    ASSERT_TRUE(result == code::success || result == code::success_restart_pending) << result;
                    EXPECT_EQ(result == code::success_restart_pending, !after.reboot_deletions.empty());
                    EXPECT_EQ(after.rules, w.removed_state().rules);
                    EXPECT_FALSE(after.shortcut);
                    EXPECT_FALSE(after.uninstall_key);
                    // Each path is checked, not just the top folders, because the restart deletes
                    // only what is listed and a folder goes only when its contents have gone
                    // before it.
                    for (const auto& [path, what] : after.tree) {
                        if (path_is_within(path, program_files + R"(\Toravine.untrusted-00000000000000aa)")) continue;
                        const Strings& restart = after.reboot_deletions;
                        EXPECT_TRUE(
                            std::any_of(restart.begin(), restart.end(),
                                        [&](const std::string& p) { return winpath::same_components(p, path); }))
                            << path << " stays, not even for the restart";
                    }
                    if (HasFailure()) return;
                }
            }
        }
    }
}

}  // namespace
}  // namespace toravine
