// The install request: refusals before anything is elevated, the drive rule,
// the event texts of the path check, and the elevated child's code as it is
// passed on.
#include "install_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_elevation.h"

namespace toravine {
namespace {

using fakes::FakeElevation;
using Strings = std::vector<std::string>;

const std::string user = "S-1-5-21-1111-2222-3333-1001";
const std::string other_user = "S-1-5-21-1111-2222-3333-1002";
const std::string exe = R"(C:\Users\u\Apps\Toravine.exe)";
// The executable and every folder above it, from the executable upwards.
const Strings chain = {exe, R"(C:\Users\u\Apps)", R"(C:\Users\u)", R"(C:\Users)", R"(C:\)"};
// The calls up to and including the drive rule for a path.
// The drive rule judges the path as started first, then the real path.
Strings calls_up_to_drive_rule(const std::string& path) {
    return {"carries_payload", "current_exe", "user_sid", "is_on_fixed_drive(" + path + ")",
            "final_path(" + path + ")"};
}
// The calls of a run that the drive rule refuses where it was started.
Strings calls_refused_by_drive_rule(const std::string& path) {
    return {"carries_payload", "current_exe", "user_sid", "is_on_fixed_drive(" + path + ")"};
}

// What a user's own file or folder looks like: owned by the user, full access
// for the system and the user, read and execute for everyone.
SecurityText owned_by(const std::string& sid) {
    return {"O:" + sid + "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;" + sid + ")(A;ID;0x1200a9;;;WD)", false};
}
SecurityText system_folder() {
    return {std::string(machine_folder_sddl), false};
}

Strings reads_up_to(std::size_t last) {
    Strings out;
    for (std::size_t i = 0; i <= last; ++i) out.push_back("read_security(" + chain[i] + ")");
    return out;
}

Strings concat(Strings a, const Strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A machine where the user's own folders hold the executable and the system
// owns the folders above them; every answer is prepared.
void prepare_trusted(FakeElevation& elevation) {
    elevation.set_carries_payload(true);
    elevation.set_current_exe(exe);
    elevation.set_user_sid(user);
    elevation.set_fixed_drive(R"(C:\)", true);
    elevation.set_security(chain[0], owned_by(user));
    elevation.set_security(chain[1], owned_by(user));
    elevation.set_security(chain[2], owned_by(user));
    elevation.set_security(chain[3], system_folder());
    elevation.set_security(chain[4], system_folder());
}

TEST(InstallRequest, CopyWithoutPayloadAnswers12BeforeAnyOtherCall) {
    FakeElevation elevation;
    elevation.set_carries_payload(false);
    EXPECT_EQ(install_request(elevation), code::no_payload);
    EXPECT_EQ(elevation.calls(), Strings{"carries_payload"});
    EXPECT_TRUE(elevation.events().empty());
}

TEST(InstallRequest, MissingExePathOrSidEndsWith99BeforeAnyCheck) {
    const Error error = Error::win32(5, "access denied");
    const struct {
        const char* what;
        bool exe_fails;
        Strings calls;
    } cases[] = {
        {"exe path", true, {"carries_payload", "current_exe"}},
        {"user SID", false, {"carries_payload", "current_exe", "user_sid"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeElevation elevation;
        elevation.set_carries_payload(true);
        elevation.set_current_exe(c.exe_fails ? Result<std::string>(fail(error)) : Result<std::string>(exe));
        elevation.set_user_sid(fail(error));
        EXPECT_EQ(install_request(elevation), code::internal);
        EXPECT_EQ(elevation.calls(), c.calls);
        EXPECT_TRUE(elevation.events().empty());
    }
}

// Only an executable on a local fixed drive goes on to the path check: any
// other path is refused with 14 before anything is read from it or elevated.
TEST(InstallRequest, DriveRuleRefusesEveryPathNotOnALocalFixedDriveWith14) {
    const struct {
        const char* what;
        std::string path;
        bool goes_on;
    } cases[] = {
        {"share", R"(\\server\share\Apps\Toravine.exe)", false},
        {"share in long form", R"(\\?\UNC\server\share\Apps\Toravine.exe)", false},
        {"device path", R"(\\.\C:\Users\u\Apps\Toravine.exe)", false},
        {"mapped network drive", R"(N:\Apps\Toravine.exe)", false},
        {"removable drive", R"(E:\Toravine.exe)", false},
        {"forward slash after the colon", "C:/Users/u/Apps/Toravine.exe", false},
        {"relative", R"(Apps\Toravine.exe)", false},
        {"rooted without a drive", R"(\Users\u\Apps\Toravine.exe)", false},
        {"local fixed drive", exe, true},
        {"local fixed drive in long form", R"(\\?\C:\Users\u\Apps\Toravine.exe)", true},
        {"local fixed drive, lower-case letter", R"(c:\Users\u\Apps\Toravine.exe)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeElevation elevation;
        elevation.set_carries_payload(true);
        elevation.set_current_exe(c.path);
        elevation.set_user_sid(user);
        elevation.set_fixed_drive(R"(C:\)", true);
        elevation.set_fixed_drive(R"(N:\)", false);
        elevation.set_fixed_drive(R"(E:\)", false);
        // A path that passes the drive rule shows it by the path check that
        // follows; its first read fails, which ends the flow there.
        elevation.log().fail_operation("read_security", Error::win32(5, "access denied"));

        const std::string event = c.goes_on ? "Toravine install: cannot read " + c.path
                                            : "Toravine install: " + c.path + " is not on a local fixed drive";
        EXPECT_EQ(install_request(elevation), c.goes_on ? code::path_check_failed : code::not_local_fixed_drive);
        EXPECT_EQ(elevation.events(), Strings{event});
        EXPECT_EQ(elevation.calls(),
                  c.goes_on ? concat(calls_up_to_drive_rule(c.path),
                                     Strings{"read_security(" + c.path + ")", "report_event(" + event + ")"})
                            : concat(calls_refused_by_drive_rule(c.path), Strings{"report_event(" + event + ")"}));
    }
}

TEST(InstallRequest, OddPathsAre27WithTheirTextBeforeAnySecurityRead) {
    for (const char* path :
         {R"(C:\Users\u\..\u\Apps\Toravine.exe)", R"(C:\Users\u\Apps\.\Toravine.exe)", R"(C:\..\Toravine.exe)"}) {
        SCOPED_TRACE(path);
        FakeElevation elevation;
        elevation.set_carries_payload(true);
        elevation.set_current_exe(std::string(path));
        elevation.set_user_sid(user);
        elevation.set_fixed_drive(R"(C:\)", true);
        EXPECT_EQ(install_request(elevation), code::path_check_failed);
        EXPECT_EQ(elevation.calls(),
                  concat(calls_up_to_drive_rule(path), {"report_event(Toravine install: odd exe path)"}));
        EXPECT_EQ(elevation.events(), Strings{"Toravine install: odd exe path"});
    }
}

TEST(InstallRequest, AFailedPathCheckIs27WithTheTextNamingTheLevelAndNothingElevated) {
    const struct {
        const char* what;
        std::vector<std::pair<std::size_t, Result<SecurityText>>> overrides;  // level -> descriptor
        std::size_t failing_level;
        std::string event;
    } cases[] = {
        {"folder others may add files to",
         {{1, SecurityText{owned_by(user).sddl + "(A;OICI;0x1301bf;;;BU)", false}}},
         1,
         R"(Toravine install: other users may change C:\Users\u\Apps)"},
        {"executable others may write",
         {{0, SecurityText{owned_by(user).sddl + "(A;;0x2;;;WD)", false}}},
         0,
         R"(Toravine install: other users may change C:\Users\u\Apps\Toravine.exe)"},
        {"root others may delete children from",
         {{4, SecurityText{std::string(machine_folder_sddl) + "(A;;0x40;;;AU)", false}}},
         4,
         R"(Toravine install: other users may change C:\)"},
        // Only the user running the request is trusted besides the system.
        {"file owned by another user",
         {{0, owned_by(other_user)}},
         0,
         R"(Toravine install: other users may change C:\Users\u\Apps\Toravine.exe)"},
        {"ancestor unreadable",
         {{3, fail(Error::win32(5, "access denied"))}},
         3,
         R"(Toravine install: cannot read C:\Users)"},
        {"executable unreadable",
         {{0, fail(Error::other("GetSecurityInfo failed"))}},
         0,
         R"(Toravine install: cannot read C:\Users\u\Apps\Toravine.exe)"},
        // The first link counting from the executable upwards is named.
        {"links in the chain",
         {{1, SecurityText{owned_by(user).sddl, true}}, {3, SecurityText{std::string(machine_folder_sddl), true}}},
         1,
         R"(Toravine install: C:\Users\u\Apps is a link)"},
        {"link with a descriptor nobody may trust",
         {{2, SecurityText{"O:", true}}},
         2,
         R"(Toravine install: C:\Users\u is a link)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeElevation elevation;
        prepare_trusted(elevation);
        for (const auto& [level, answer] : c.overrides) elevation.set_security(chain[level], answer);

        EXPECT_EQ(install_request(elevation), code::path_check_failed);
        EXPECT_EQ(elevation.events(), Strings{c.event});
        EXPECT_EQ(elevation.calls(), concat(concat(calls_up_to_drive_rule(exe), reads_up_to(c.failing_level)),
                                            {"report_event(" + c.event + ")"}));
    }
}

// A drive letter made by SUBST, or one mapped to a share, says nothing about
// where the executable is: the drive rule and the path check also judge the
// path the system resolves from the opened file.
TEST(InstallRequest, TheRulesJudgeWhereTheExecutableReallyIs) {
    const std::string subst_exe = R"(S:\Apps\Toravine.exe)";
    const struct {
        const char* what;
        Result<std::string> real;
        ResultCode code;
        std::string event;
    } cases[] = {
        {"a SUBST letter for the user's own folder", exe, 0, ""},
        {"a SUBST letter for a folder others may change", std::string(R"(C:\Shared\Apps\Toravine.exe)"),
         code::path_check_failed, R"(Toravine install: other users may change C:\Shared)"},
        {"a letter for a share", std::string(R"(\server\share\Apps\Toravine.exe)"), code::not_local_fixed_drive,
         R"(Toravine install: \server\share\Apps\Toravine.exe is not on a local fixed drive)"},
        {"no path from the opened file", fail(Error::win32(5, "access denied")), code::internal, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeElevation elevation;
        prepare_trusted(elevation);
        elevation.set_current_exe(subst_exe);
        elevation.set_fixed_drive(R"(S:\)", true);  // as the system reports a SUBST drive
        for (const std::string& level : {subst_exe, std::string(R"(S:\Apps)"), std::string(R"(S:\)")}) {
            elevation.set_security(level, owned_by(user));
        }
        elevation.set_security(R"(C:\Shared\Apps\Toravine.exe)", owned_by(user));
        elevation.set_security(R"(C:\Shared\Apps)", owned_by(user));
        elevation.set_security(R"(C:\Shared)", SecurityText{owned_by(user).sddl + "(A;OICI;0x1301bf;;;BU)", false});
        elevation.set_final_path(subst_exe, c.real);
        elevation.set_machine_install(ElevatedRun::exited(0));
        EXPECT_EQ(install_request(elevation), c.code);
        EXPECT_EQ(elevation.events(), c.event.empty() ? Strings{} : Strings{c.event});
    }
}

TEST(InstallRequest, ATrustedPathRunsTheMachineInstallAndPassesOnItsOutcome) {
    const struct {
        ElevatedRun run;
        ResultCode code;
    } cases[] = {
        {ElevatedRun::cancelled(), code::user_declined},
        {ElevatedRun::failed(), code::internal},
        {ElevatedRun::exited(0), 0},
        {ElevatedRun::exited(1), 1},
        {ElevatedRun::exited(10), 10},
        {ElevatedRun::exited(23), 23},
        {ElevatedRun::exited(30), 30},
        {ElevatedRun::exited(99), 99},
        // Codes no machine install produces are not believed.
        {ElevatedRun::exited(2), 99},
        {ElevatedRun::exited(5), 99},
        {ElevatedRun::exited(9), 99},
        {ElevatedRun::exited(31), 99},
        {ElevatedRun::exited(98), 99},
        {ElevatedRun::exited(100), 99},
        {ElevatedRun::exited(0xC0000005), 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.run.kind) << " code " << c.run.exit_code);
        FakeElevation elevation;
        prepare_trusted(elevation);
        elevation.set_machine_install(c.run);

        EXPECT_EQ(install_request(elevation), c.code);
        EXPECT_TRUE(elevation.events().empty());
        EXPECT_EQ(elevation.calls(),
                  concat(concat(calls_up_to_drive_rule(exe), reads_up_to(4)), {"run_machine_install(" + exe + ")"}));
    }
}

}  // namespace
}  // namespace toravine
