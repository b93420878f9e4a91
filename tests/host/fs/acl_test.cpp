#include "fs/acl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace toravine {
namespace {

const std::string user = "S-1-5-21-1111-2222-3333-1001";
const std::vector<std::string> no_extra;
const std::vector<std::string> with_user{user};

// A BA-owned descriptor whose DACL gives SY full access plus one more ACE.
std::string ba_with(const std::string& ace) {
    return "O:BAD:PAI(A;OICI;FA;;;SY)" + ace;
}

struct ByRole {
    std::string sddl;
    bool itself, parent, ancestor;  // expected others_may_change for each role
};

void expect_by_role(const std::vector<ByRole>& cases, std::span<const std::string> extra) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sddl);
        EXPECT_EQ(others_may_change(c.sddl, extra, ObjectRole::Itself), c.itself);
        EXPECT_EQ(others_may_change(c.sddl, extra, ObjectRole::Parent), c.parent);
        EXPECT_EQ(others_may_change(c.sddl, extra, ObjectRole::Ancestor), c.ancestor);
    }
}

TEST(OthersMayChange, RightsAgainstEachRoleMask) {
    expect_by_role(
        {
            {std::string(machine_folder_sddl), false, false, false},
            {ba_with("(A;;0x100;;;BU)"), false, false, false},  // write attributes is in no mask
            {ba_with("(A;;0x2;;;BU)"), true, true, false},
            {ba_with("(A;;0x40;;;BU)"), false, true, true},
            {ba_with("(A;;0x10;;;BU)"), true, false, false},
            {ba_with("(A;;0x4;;;BU)"), true, true, false},
            {ba_with("(A;;0x10000;;;BU)"), true, true, true},  // DELETE
            {ba_with("(A;;WD;;;BU)"), true, true, true},
            {ba_with("(A;;WO;;;BU)"), true, true, true},
            // Generic all and maximum allowed expand to every changing right.
            {ba_with("(A;;0x10000000;;;BU)"), true, true, true},
            {ba_with("(A;;0x02000000;;;BU)"), true, true, true},
            // Generic write expands to write data, append and write EA only.
            {ba_with("(A;;0x40000000;;;BU)"), true, true, false},
            // ACCESS_SYSTEM_SECURITY and the reserved bits fail whatever the role.
            {ba_with("(A;;0x01000000;;;BU)"), true, true, true},
            {ba_with("(A;;0x04000000;;;BU)"), true, true, true},
            {ba_with("(A;;0x08000000;;;BU)"), true, true, true},
            {ba_with("(A;;0xa0000000;;;BU)"), false, false, false},  // generic read and execute
            // Codes, including the generic ones read as file rights.
            {ba_with("(A;;FA;;;BU)"), true, true, true},
            {ba_with("(A;;GA;;;BU)"), true, true, true},
            {ba_with("(A;;FW;;;BU)"), true, true, false},
            {ba_with("(A;;GW;;;BU)"), true, true, false},
            {ba_with("(A;;GRGX;;;BU)"), false, false, false},
            {ba_with("(A;;0x000000001;;;BU)"), false, false, false},
            {ba_with("(A;;0x+100;;;BU)"), false, false, false},
        },
        no_extra);
}

TEST(OthersMayChange, WhichAcesAreExamined) {
    expect_by_role(
        {
            // Inherit only: "IO" as one of the two-character flag codes.
            {ba_with("(A;OICIIO;FA;;;BU)"), false, false, false},
            {ba_with("(A;IO;FA;;;BU)"), false, false, false},
            {ba_with("(A;CIOI;FA;;;BU)"), true, true, true},  // "IO" straddles two codes
                                                              // A flags field that is not all two-letter ASCII codes is
                                                              // never read as inherit-only: the ACE is examined.
            {ba_with("(A;\xC3\xA9IO;FA;;;BU)"), true, true, true},  // two-byte character before "IO"
            {ba_with("(A;OI\xC3\xA9IO;FA;;;BU)"), true, true, true},
            {ba_with("(A;\xE2\x82\xACIO;FA;;;BU)"), true, true, true},  // three bytes shift the pairs
            {ba_with("(A;IO\xC3\xA9;FA;;;BU)"), true, true, true},
            {ba_with("(A;IOX;FA;;;BU)"), true, true, true},   // odd length
            {ba_with("(A;oiIO;FA;;;BU)"), true, true, true},  // lower case
            {ba_with("(A;IO ;FA;;;BU)"), true, true, true},
            {ba_with("(A;OICI;FA;;;BU)"), true, true, true},
            // Deny ACEs of every kind are skipped, their rights unread.
            {ba_with("(D;OICI;FA;;;BU)(OD;;FA;;;WD)(XD;;FA;;;WD)(ZD;;garbage;;;WD)"), false, false, false},
            // Every allow kind is examined.
            {ba_with("(OA;;FA;;;BU)"), true, true, true},
            {ba_with("(XA;;FA;;;BU)"), true, true, true},
            {ba_with("(ZA;;FA;;;BU)"), true, true, true},
            {ba_with("(A;;0x1200a9;;;BU)(A;;0x2;;;WD)"), true, true, false},
            // Any other type fails, even for a trusted trustee.
            {ba_with("(AU;SA;FA;;;WD)"), true, true, true},
            {ba_with("(AU;;FA;;;SY)"), true, true, true},
            {ba_with("(ML;;NW;;;LW)"), true, true, true},
            // Trusted trustees in both forms and Owner Rights are skipped, rights unread.
            {ba_with("(A;;FA;;;S-1-5-18)(A;;FA;;;BA)(A;;FA;;;S-1-5-32-544)(A;;garbage;;;OW)"), false, false, false},
            {ba_with("(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"), false, false, false},
            // Principals compare byte for byte.
            {ba_with("(A;;FA;;;sy)"), true, true, true},
            {ba_with("(A;;FA;;;" + user + ")"), true, true, true},
        },
        no_extra);
}

TEST(OthersMayChange, UnparseableRightsFail) {
    for (const char* rights : {"0x", "0x+", "0x100000000", "0x1g", "FAR", "ZZ", "fa", ""}) {
        const std::string sddl = ba_with(std::string("(A;;") + rights + ";;;BU)");
        SCOPED_TRACE(sddl);
        EXPECT_TRUE(others_may_change(sddl, no_extra, ObjectRole::Ancestor));
        EXPECT_TRUE(dacl_grants_others_more_than_read(sddl));
    }
}

TEST(OthersMayChange, OwnerAndStructure) {
    expect_by_role(
        {
            // Owner forms: alias, numeric, with a group section, untrusted, empty.
            {"O:S-1-5-32-544D:PAI(A;;FA;;;SY)", false, false, false},
            {"O:S-1-5-18G:SYD:PAI(A;;FA;;;SY)", false, false, false},
            {"O:BAG:SYD:", false, false, false},
            {"O:BUD:PAI(A;;FA;;;SY)", true, true, true},
            {"O:baD:PAI(A;;FA;;;SY)", true, true, true},
            {"O:D:PAI(A;;FA;;;SY)", true, true, true},
            // Flags only, or nothing at all after "D:": nobody has access.
            {"O:BAD:PAI", false, false, false},
            {"O:BAD:", false, false, false},
            {"O:BAD:AR(A;;FA;;;SY)", false, false, false},
            // Missing sections, the null-DACL marker, garbage.
            {"O:", true, true, true},
            {"O:BA", true, true, true},
            {"D:PAI(A;;FA;;;SY)", true, true, true},
            {std::string(user_app_folder_sddl), true, true, true},  // no owner section
            {"", true, true, true},
            {"O:BAD:NO_ACCESS_CONTROL", true, true, true},
            {"O:BAD:PX(A;;FA;;;SY)", true, true, true},
            {"O:BAD:pai(A;;FA;;;SY)", true, true, true},
            {"O:BAD:P (A;;FA;;;SY)", true, true, true},
            // A SACL section ends the DACL; any other trailing text fails.
            {ba_with("S:AI(AU;SA;FA;;;WD)"), false, false, false},
            {ba_with("X"), true, true, true},
            {ba_with("S"), true, true, true},
            {ba_with(" "), true, true, true},
            // Broken ACEs fail even for trusted trustees.
            {"O:BAD:PAI(A;;FA;;;SY", true, true, true},
            {"O:BAD:PAI(A;;FA;;SY)", true, true, true},
            {"O:BAD:PAI(D;;FA;;SY)", true, true, true},
            {"O:BAD:PAI()", true, true, true},
            // A seventh field is ignored; the trustee is still the sixth.
            {ba_with("(A;;0x1200a9;;;BU;x)"), false, false, false},
        },
        no_extra);
}

TEST(OthersMayChange, ExtraPrincipalsCountAsTrusted) {
    const std::string per_user = "O:" + user + std::string(user_app_folder_sddl);
    EXPECT_FALSE(others_may_change(per_user, with_user, ObjectRole::Parent));
    EXPECT_TRUE(others_may_change(per_user, no_extra, ObjectRole::Parent));

    const std::string user_ace = ba_with("(A;OICI;FA;;;" + user + ")");
    EXPECT_FALSE(others_may_change(user_ace, with_user, ObjectRole::Itself));
    EXPECT_TRUE(others_may_change(user_ace, no_extra, ObjectRole::Itself));

    const std::vector<std::string> someone_else{"S-1-5-21-1111-2222-3333-1002"};
    EXPECT_TRUE(others_may_change(per_user, someone_else, ObjectRole::Parent));
}

TEST(DaclGrantsOthersMoreThanRead, Cases) {
    const struct {
        std::string sddl;
        bool grants;
    } cases[] = {
        {std::string(machine_folder_sddl), false},
        {ba_with("(A;;0x1200a9;;;BU)"), false},
        {ba_with("(A;;FR;;;BU)(A;;FX;;;AC)(A;;GR;;;WD)"), false},
        {ba_with("(A;;0x1201a9;;;BU)"), true},    // plus write attributes
        {ba_with("(A;;0x80000000;;;BU)"), true},  // generic bits count as outside
        {ba_with("(A;;0x1200a9;;;" + user + ")"), false},
        {ba_with("(A;;FA;;;" + user + ")"), true},  // no extra principals here
        {ba_with("(A;;FA;;;OW)"), true},            // nor an Owner Rights exception
        // Inherit only is skipped for Creator Owner alone.
        {ba_with("(A;OICIIO;FA;;;BU)"), true},
        {ba_with("(A;OICIIO;FA;;;CO)"), false},
        {ba_with("(A;OICI;FA;;;CO)"), true},
        {ba_with("(A;CIOI;FA;;;CO)"), true},
        // Creator Owner's flags must be two-letter ASCII codes to count as inherit-only.
        {ba_with("(A;\xC3\xA9IO;FA;;;CO)"), true},
        {ba_with("(A;OI\xC3\xA9IO;FA;;;CO)"), true},
        {ba_with("(A;IO\xC3\xA9;FA;;;CO)"), true},
        {ba_with("(A;IOX;FA;;;CO)"), true},
        {ba_with("(A;ioIO;FA;;;CO)"), true},
        // Trusted trustees are skipped without reading their rights.
        {ba_with("(A;;garbage;;;BA)"), false},
        // The owner is not this rule's concern.
        {"O:BUD:PAI(A;;FA;;;SY)", false},
        // Same walk as others_may_change.
        {ba_with("(D;;FA;;;WD)"), false},
        {ba_with("(AU;SA;FA;;;WD)"), true},
        {ba_with("S:(AU;SA;FA;;;WD)"), false},
        {"O:BAD:PAI", false},
        {"O:", true},
        {"O:BA", true},
        {"O:BAD:NO_ACCESS_CONTROL", true},
        {"O:BAD:PAIX", true},
        {"O:BAD:PAI(A;;FA;;;SY)Z", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sddl);
        EXPECT_EQ(dacl_grants_others_more_than_read(c.sddl), c.grants);
    }
}

TEST(MachineSddlTrusted, OwnerMustBeBuiltInAndOthersReadOnly) {
    const struct {
        std::string sddl;
        bool trusted;
    } cases[] = {
        {std::string(machine_folder_sddl), true},
        {"O:S-1-5-32-544D:PAI(A;;FA;;;SY)", true},
        {"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:PAI(A;;0x1200a9;;;BU)", true},
        {"O:SYD:PAI", true},
        {"O:" + user + "D:PAI(A;;FA;;;SY)", false},
        {"O:BUD:PAI(A;;FA;;;SY)", false},
        {"O:BAG:SYD:PAI(A;;FA;;;SY)", false},  // the owner is everything before "D:"
        {"O:D:PAI", false},
        {ba_with("(A;;0x1200a9;;;BU)(A;;0x2;;;BU)"), false},
        {ba_with("(A;OICIIO;FA;;;BU)"), false},
        {ba_with("(A;OI\xC3\xA9IO;FA;;;CO)"), false},
        {"O:", false},
        {"O:BA", false},
        {"D:PAI(A;;FA;;;SY)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sddl);
        EXPECT_EQ(machine_sddl_trusted(c.sddl), c.trusted);
    }
}

// The lock file may be held only by those who may hold it: a normal user
// who could open it for data could open it without sharing and keep every
// run out, so others may at most read its attributes and descriptor.
TEST(LockSddlTrusted, OwnerBuiltInAndOthersOutsideEverySharingCheck) {
    const struct {
        std::string sddl;
        bool trusted;
    } cases[] = {
        {"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", true},  // the descriptor the lock file is made with
        {"O:SYD:P(A;;FA;;;SY)", true},
        {"O:BAD:P(A;;FA;;;BA)(A;;0x120088;;;WD)", true},      // attributes, EA, descriptor, wait
        {"O:BAD:P(A;;FA;;;BA)(D;;FA;;;BU)", true},            // a deny takes away
        {"O:BAD:P(A;;FA;;;BA)(A;;0x1;;;BU)", false},          // read data: a no-sharing open
        {"O:BAD:P(A;;FA;;;BA)(A;;0x20;;;BU)", false},         // execute
        {"O:BAD:P(A;;FA;;;BA)(A;;SD;;;BU)", false},           // delete
        {"O:BAD:P(A;;FA;;;BA)(A;;WD;;;BU)", false},           // may rewrite the DACL
        {"O:BAD:P(A;;FA;;;BA)(A;;0x80000000;;;BU)", false},   // generic read
        {"O:BAD:AI(A;;FA;;;BA)(A;ID;0x1200a9;;;BU)", false},  // Program Files' inherited read
        {"O:BAD:P(A;;FA;;;BA)(A;;FR;;;" + user + ")", false},
        {"O:" + user + "D:P(A;;FA;;;SY)", false},  // a foreign owner may rewrite it
        {"O:BA", false},                           // null DACL
        {"O:", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sddl);
        EXPECT_EQ(lock_sddl_trusted(c.sddl), c.trusted);
    }
}

TEST(ParseAccessMask, HexNumbersAndCodes) {
    const struct {
        std::string text;
        std::optional<std::uint32_t> mask;
    } cases[] = {
        {"0x1200a9", 0x001200A9},
        {"0X1200A9", 0x001200A9},
        {"0x+1f", 0x1F},
        {"0xFFFFFFFF", 0xFFFFFFFF},
        {"0x0000000000ffffffff", 0xFFFFFFFF},
        {"0x0", 0},
        {"FA", 0x001F01FF},
        {"GA", 0x001F01FF},  // a file right, not GENERIC_ALL
        {"GW", 0x00120116},
        {"GRGX", 0x001200A9},
        {"CCDCLCSWRPWPDTLOCR", 0x000001FF},
        {"RCSDWDWO", 0x000F0000},
        {"FAFA", 0x001F01FF},
        {"0x", std::nullopt},
        {"0x+", std::nullopt},
        {"0x++1", std::nullopt},
        {"0x-1", std::nullopt},
        {"0x100000000", std::nullopt},
        {"0x1g", std::nullopt},
        {"0x1 ", std::nullopt},
        {" 0x1", std::nullopt},
        {"+0x1", std::nullopt},
        {"0", std::nullopt},
        {"12", std::nullopt},
        {"", std::nullopt},
        {"F", std::nullopt},
        {"FAR", std::nullopt},
        {"ZZ", std::nullopt},
        {"fa", std::nullopt},
        {"F\xC3\xA1", std::nullopt},
        {"FA\xC3\xA1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_access_mask(c.text), c.mask);
    }
}

TEST(SddlOwner, Forms) {
    const struct {
        std::string sddl;
        std::optional<std::string> owner;
    } cases[] = {
        {"O:BAD:PAI", "BA"},         {"O:BAG:SYD:PAI", "BA"},   {"O:SYG:BA", "SY"},
        {"O:" + user + "D:P", user}, {"O:BA", std::nullopt},    {"O:", std::nullopt},
        {"O", std::nullopt},         {"", std::nullopt},        {"O:D:P", std::nullopt},
        {"O:G:BAD:P", std::nullopt}, {"o:BAD:P", std::nullopt}, {"D:PAI(A;;FA;;;SY)", std::nullopt},
        {" O:BAD:P", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sddl);
        EXPECT_EQ(sddl_owner(c.sddl), c.owner);
    }
}

TEST(IsTrustedPrincipal, ExactlyTheFiveTexts) {
    for (const char* sid :
         {"SY", "S-1-5-18", "BA", "S-1-5-32-544", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"}) {
        EXPECT_TRUE(is_trusted_principal(sid)) << sid;
    }
    for (const char* sid : {"sy", "ba", "BU", "OW", "CO", "AU", "WD", "S-1-5-32-545", "S-1-5-18 ", "", "S-1-5-80"}) {
        EXPECT_FALSE(is_trusted_principal(sid)) << sid;
    }
}

// Hands out descriptors from a map and records every path it was asked for.
class FakeReader {
public:
    std::map<std::string, Result<SecurityText>> levels;
    std::vector<std::string> reads;

    SecurityReader reader() {
        return [this](std::string_view path) -> Result<SecurityText> {
            reads.emplace_back(path);
            const auto found = levels.find(std::string(path));
            if (found == levels.end()) {
                ADD_FAILURE() << "unexpected read of " << path;
                return fail(Error::win32(2));
            }
            return found->second;
        };
    }
};

SecurityText text(std::string sddl, bool is_link = false) {
    return {std::move(sddl), is_link};
}

const std::string exe = R"(C:\a\b\c.exe)";
const std::vector<std::string> chain = {R"(C:\a\b\c.exe)", R"(C:\a\b)", R"(C:\a)", R"(C:\)"};

TEST(CheckPathChain, OddPathsAreRefusedBeforeAnyRead) {
    for (const char* path : {"", "c.exe", R"(a\b\c.exe)", "C:", R"(C:c.exe)", R"(\a\b\c.exe)", "/a/b",
                             R"(C:\a\.\c.exe)", R"(C:\a\..\c.exe)", "C:/a/../c.exe", R"(C:\a\b\.)", R"(C:\a\b\..\)",
                             R"(\\server\share\..\x)", R"(\\?\C:\a\..\c.exe)",
                             // The device prefix's "." is a component like any other.
                             R"(\\.\C:\a\c.exe)"}) {
        SCOPED_TRACE(path);
        FakeReader fake;
        EXPECT_EQ(check_path_chain(fake.reader(), path, no_extra), (ChainVerdict{ChainVerdict::Kind::OddPath, {}}));
        EXPECT_TRUE(fake.reads.empty());
    }
}

TEST(CheckPathChain, WalksUpToTheRootWithTheRoleOfEachDepth) {
    using Kind = ChainVerdict::Kind;
    const std::string good(machine_folder_sddl);
    const struct {
        const char* what;
        std::vector<std::pair<std::string, Result<SecurityText>>> overrides;
        std::span<const std::string> extra;
        ChainVerdict verdict;
    } cases[] = {
        {"all trusted", {}, no_extra, {Kind::Trusted, {}}},
        // Delete-child is harmless on the file itself, not on a folder above.
        {"delete child on the file", {{chain[0], text(ba_with("(A;;0x40;;;BU)"))}}, no_extra, {Kind::Trusted, {}}},
        {"delete child on the parent",
         {{chain[1], text(ba_with("(A;;0x40;;;BU)"))}},
         no_extra,
         {Kind::OthersMayChange, chain[1]}},
        // Write EA matters only for the object itself.
        {"write EA on the parent", {{chain[1], text(ba_with("(A;;0x10;;;BU)"))}}, no_extra, {Kind::Trusted, {}}},
        {"write EA on the file",
         {{chain[0], text(ba_with("(A;;0x10;;;BU)"))}},
         no_extra,
         {Kind::OthersMayChange, chain[0]}},
        // Add-subfolder matters for the parent but not further up.
        {"add subfolder on an ancestor", {{chain[2], text(ba_with("(A;;0x4;;;BU)"))}}, no_extra, {Kind::Trusted, {}}},
        {"add subfolder on the parent",
         {{chain[1], text(ba_with("(A;;0x4;;;BU)"))}},
         no_extra,
         {Kind::OthersMayChange, chain[1]}},
        {"root changeable", {{chain[3], text(ba_with("(A;;0x40;;;BU)"))}}, no_extra, {Kind::OthersMayChange, chain[3]}},
        {"root unreadable", {{chain[3], fail(Error::win32(5))}}, no_extra, {Kind::Unreadable, chain[3]}},
        {"ancestor unreadable",
         {{chain[2], fail(Error::other("GetSecurityInfo failed"))}},
         no_extra,
         {Kind::Unreadable, chain[2]}},
        {"parent is a junction", {{chain[1], text(good, true)}}, no_extra, {Kind::IsLink, chain[1]}},
        {"link wins over a bad descriptor", {{chain[0], text("O:", true)}}, no_extra, {Kind::IsLink, chain[0]}},
        {"null DACL on an ancestor", {{chain[2], text("O:")}}, no_extra, {Kind::OthersMayChange, chain[2]}},
        // The user's own file: trusted only when the user is in the extra list.
        {"user-owned file, no extra",
         {{chain[0], text("O:" + user + "D:PAI(A;;FA;;;SY)(A;;FA;;;" + user + ")")}},
         no_extra,
         {Kind::OthersMayChange, chain[0]}},
        {"user-owned file, user trusted",
         {{chain[0], text("O:" + user + "D:PAI(A;;FA;;;SY)(A;;FA;;;" + user + ")")}},
         with_user,
         {Kind::Trusted, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeReader fake;
        for (const auto& level : chain) fake.levels.emplace(level, text(good));
        for (const auto& [path, result] : c.overrides) fake.levels.insert_or_assign(path, result);

        EXPECT_EQ(check_path_chain(fake.reader(), exe, c.extra), c.verdict);
        // Levels are read from the path upwards, stopping at the failing one.
        const auto stop = c.verdict.kind == Kind::Trusted ? chain.end() : std::ranges::find(chain, c.verdict.path) + 1;
        EXPECT_EQ(fake.reads, std::vector<std::string>(chain.begin(), stop));
    }
}

TEST(CheckPathChain, UncPathsIncludeTheShareRoot) {
    FakeReader fake;
    const std::vector<std::string> unc = {R"(\\server\share\app\x.exe)", R"(\\server\share\app)", R"(\\server\share\)"};
    for (const auto& level : unc) fake.levels.emplace(level, text(std::string(machine_folder_sddl)));
    fake.levels.insert_or_assign(unc[2], fail(Error::win32(53)));
    EXPECT_EQ(check_path_chain(fake.reader(), unc[0], no_extra),
              (ChainVerdict{ChainVerdict::Kind::Unreadable, unc[2]}));
    EXPECT_EQ(fake.reads, unc);
}

TEST(CheckPathChain, EveryAbsoluteFormIsWalkedToItsRoot) {
    // Each chain starts at the path and ends at its root; the last level
    // carries a descriptor others may change, so the walk must reach it.
    const std::vector<std::vector<std::string>> chains = {
        {R"(C:\a\x.exe)", R"(C:\a)", R"(C:\)"},
        {"C:/a/x.exe", "C:/a", "C:/"},
        {R"(\\?\C:\a\x.exe)", R"(\\?\C:\a)", R"(\\?\C:\)"},
        {R"(\\?\UNC\server\share\x.exe)", R"(\\?\UNC\server\share\)"},
        {"//server/share/x.exe", "//server/share/"},
    };
    for (const auto& chain_of : chains) {
        SCOPED_TRACE(chain_of.front());
        FakeReader fake;
        for (const auto& level : chain_of) fake.levels.emplace(level, text(std::string(machine_folder_sddl)));
        fake.levels.insert_or_assign(chain_of.back(), text(ba_with("(A;;0x10000;;;BU)")));
        EXPECT_EQ(check_path_chain(fake.reader(), chain_of.front(), no_extra),
                  (ChainVerdict{ChainVerdict::Kind::OthersMayChange, chain_of.back()}));
        EXPECT_EQ(fake.reads, chain_of);
    }
}

TEST(UserFolderTrusted, Cases) {
    const std::string folder = R"(C:\Users\u\AppData\Local\Toravine\app)";
    const std::string per_user = "O:" + user + std::string(user_app_folder_sddl);
    const struct {
        const char* what;
        std::string sid;
        std::optional<Result<SecurityText>> read;  // none: the reader must not be asked
        bool trusted;
    } cases[] = {
        {"per-user descriptor", user, text(per_user), true},
        {"empty SID", "", std::nullopt, false},
        {"unreadable", user, fail(Error::win32(5)), false},
        {"link", user, text(per_user, true), false},
        {"owned by someone else", "S-1-5-21-1111-2222-3333-1002", text(per_user), false},
        {"others may delete children", user, text(per_user + "(A;;0x40;;;BU)"), false},
        {"others may write EA only", user, text(per_user + "(A;;0x10;;;BU)"), true},
        {"null DACL", user, text("O:"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeReader fake;
        if (c.read) fake.levels.emplace(folder, *c.read);
        EXPECT_EQ(user_folder_trusted(fake.reader(), c.sid, folder), c.trusted);
        EXPECT_EQ(fake.reads.size(), c.read ? 1u : 0u);
    }
}

}  // namespace
}  // namespace toravine
