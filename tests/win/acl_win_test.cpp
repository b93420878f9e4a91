/*
 * Checks on a live Windows system how folder and file security is read and which folders the
 * machine and user trust rules accept. The fixture gives each test a fresh folder; make_folder
 * adds subfolders with a chosen descriptor, and stored reads back what the system kept through
 * direct Win32 calls. Descriptor tests go in a fixed order: create, probe with stored, skip if the
 * system altered the descriptor, and only then judge read_security and the rules. The closing
 * tests need no folder and check the random suffix that also names the fixture's folder.
 */
#include "win/windows_api.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fs/acl.h"
#include "base/names.h"
#include "win/acl_readers.h"
#include "win/handles.h"
#include "win/wide.h"

namespace toravine {
namespace {

// Accepts exactly 16 lower-case hex digits, so "00ff00ff00ff00ff" passes, while 15 digits or a
// capital "F" fail.
bool is_suffix(const std::string& s) {
    if (s.size() != 16) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// "O:<owner>D:<flags>(ace)..." with an owner that sddl_owner finds.
void expect_well_formed(const std::string& sddl) {
    EXPECT_TRUE(sddl.starts_with("O:")) << sddl;
    // A null DACL reads as the bare "O:" and fails here, so this helper is for objects that have a
    // DACL.
    EXPECT_NE(sddl.find("D:"), std::string::npos) << sddl;
    EXPECT_TRUE(sddl_owner(sddl).has_value()) << sddl;
}

// A fresh folder under the temporary folder, removed with its contents after
// each test.
class AclWin : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1] = {};
        const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
        ASSERT_GT(length, 0u);
        // GetTempPathW ends its path with a backslash and returns the length without the
        // terminating NUL, so the folder name can follow directly.
        root_ = win::from_wide(std::wstring_view(temp, length)) + "toravine-acl-" + random_suffix();
        ASSERT_TRUE(::CreateDirectoryW(wide(root_).c_str(), nullptr)) << ::GetLastError();
    }

    void TearDown() override {
        // Newest first, because RemoveDirectoryW takes only empty folders and a later entry may
        // lie inside an earlier one. DeleteFileW fails on a folder, which sends folders to the
        // second call, so created_ needs no note of the kind.
        for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
            if (!::DeleteFileW(wide(*it).c_str())) ::RemoveDirectoryW(wide(*it).c_str());
        }
        ::RemoveDirectoryW(wide(root_).c_str());
    }

    static std::wstring wide(const std::string& path) { return win::to_wide(path).value(); }

    std::string make_file(const std::string& name) {
        const std::string path = root_ + "\\" + name;
        const win::UniqueFile file(
            ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        // EXPECT, not ASSERT: GoogleTest's fatal assertions return without a value and do not
        // compile in a function that returns one.
        EXPECT_TRUE(file) << ::GetLastError();
        created_.push_back(path);
        return path;
    }

    // A folder created with the given SDDL as its security descriptor; none
    // (with the system code in last_error_) when the system refuses it.
    std::optional<std::string> make_folder(const std::string& name, const std::string& sddl) {
        const std::string path = root_ + "\\" + name;
        PSECURITY_DESCRIPTOR raw = nullptr;
        EXPECT_TRUE(
            ::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl).c_str(), SDDL_REVISION_1, &raw, nullptr))
            << ::GetLastError();
        // The conversion allocates the descriptor with LocalAlloc. The attributes below only point
        // at it, so its owner has to live until CreateDirectoryW has returned.
        const win::UniqueLocal descriptor(raw);
        SECURITY_ATTRIBUTES attributes{sizeof attributes, raw, FALSE};
        if (!::CreateDirectoryW(wide(path).c_str(), &attributes)) {
            // Read at once, before another system call can replace it. No test failure is recorded
            // here, so the caller can choose between skipping and failing.
            last_error_ = ::GetLastError();
            return std::nullopt;
        }
        created_.push_back(path);
        return path;
    }

    // What the system stored for a path, read without the code under test.
    struct Stored {
        std::string sddl;
        bool null_dacl = false;
    };
    static Stored stored(const std::string& path) {
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR raw = nullptr;
        // On success dacl points into the block that raw owns and is not freed by itself; a null
        // dacl then means that the object has a null DACL.
        const DWORD status = ::GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT,
                                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                                     nullptr, &dacl, nullptr, &raw);
        const win::UniqueLocal descriptor(raw);
        EXPECT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
        // The default result has null_dacl false, so a failed read is not taken for a null DACL.
        if (status != ERROR_SUCCESS) return {};
        LPWSTR text = nullptr;
        EXPECT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            raw, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr));
        const win::UniqueLocal owned_text(text);
        return {text ? win::from_wide(text) : std::string(), dacl == nullptr};
    }

    std::string root_;
    std::vector<std::string> created_;
    DWORD last_error_ = 0;
};

TEST_F(AclWin, ReadSecurityOfFolderAndFile) {
    const std::string file = make_file("f.txt");
    for (const std::string& path : {root_, file}) {
        SCOPED_TRACE(path);
        const auto security = read_security(path);
        ASSERT_TRUE(security.has_value()) << security.error().code << " " << security.error().message;
        expect_well_formed(security->sddl);
        EXPECT_FALSE(security->is_link);
    }
}

TEST_F(AclWin, ReadSecurityOfMissingPathReportsTheSystemCode) {
    const auto security = read_security(root_ + "\\missing");
    ASSERT_FALSE(security.has_value());
    EXPECT_EQ(security.error().kind, ErrorKind::Win32);
    // The parent folder exists and just the last name is missing; a missing parent would give
    // ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(security.error().code, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST_F(AclWin, UserSidIsNumeric) {
    const auto sid = user_sid();
    ASSERT_TRUE(sid.has_value()) << sid.error().code << " " << sid.error().message;
    // The numeric form, as opposed to a two-letter SDDL alias such as "BA".
    EXPECT_TRUE(sid->starts_with("S-1-")) << *sid;
}

TEST_F(AclWin, ATemporaryFolderIsNotAMachineFolder) {
    // Created by this user under the user's temporary folder: either owned by
    // the user or writable by the user, so the machine rule refuses it.
    EXPECT_FALSE(machine_folder_trusted(root_));
    EXPECT_FALSE(machine_folder_trusted(root_ + "\\missing"));
}

TEST_F(AclWin, ATemporaryFolderIsTheUsersOwn) {
    // Owned by the user (or by Administrators when elevated), with full
    // access only for the system, Administrators and the user.
    const auto sid = user_sid();
    ASSERT_TRUE(sid.has_value());
    EXPECT_TRUE(user_folder_trusted(read_security, *sid, root_)) << read_security(root_).value_or(SecurityText{}).sddl;
    // Only the SID differs from the check above, so the answer has to depend on whose folder it
    // is.
    EXPECT_FALSE(user_folder_trusted(read_security, "S-1-5-21-1111-2222-3333-1002", root_));
    EXPECT_FALSE(user_folder_trusted(read_security, *sid, root_ + "\\missing"));
}

TEST_F(AclWin, MachineDescriptorReadsBackAsTrusted) {
    const auto made = make_folder("machine", std::string(machine_folder_sddl));
    if (!made && last_error_ == ERROR_INVALID_OWNER) {
        GTEST_SKIP() << "making Administrators the owner needs an elevated process";
    }
    ASSERT_TRUE(made.has_value()) << last_error_;
    const std::string& folder = *made;
    const Stored probe = stored(folder);
    // This is "O:BA", the Administrators group as owner, followed directly by "D:". No group part
    // stands between them because stored asks for the owner and the DACL alone.
    if (!probe.sddl.starts_with("O:BAD:")) {
        GTEST_SKIP() << "this system does not keep the owner a folder was created with (stored: " << probe.sddl
                     << "); the rules over this text are covered on the host";
    }
    const auto security = read_security(folder);
    ASSERT_TRUE(security.has_value()) << security.error().message;
    EXPECT_EQ(security->sddl, probe.sddl);
    EXPECT_TRUE(machine_folder_trusted(folder)) << security->sddl;
    for (const auto role : {ObjectRole::Itself, ObjectRole::Parent, ObjectRole::Ancestor}) {
        EXPECT_FALSE(others_may_change(security->sddl, {}, role)) << security->sddl;
    }
}

TEST_F(AclWin, PerUserDescriptorReadsBackAsTrustedForTheUser) {
    const auto sid = user_sid();
    ASSERT_TRUE(sid.has_value());
    const auto made = make_folder("app", std::string(user_app_folder_sddl));
    ASSERT_TRUE(made.has_value()) << last_error_;
    const std::string& folder = *made;
    const Stored probe = stored(folder);
    // The end of an access entry: two empty object fields, then OW, the SDDL alias for owner
    // rights. Finding it shows that the system kept the requested entries and did not put
    // inherited ones in their place.
    if (probe.sddl.find(";;;OW)") == std::string::npos) {
        GTEST_SKIP() << "this system does not keep the DACL a folder was created with (stored: " << probe.sddl
                     << "); the rules over this text are covered on the host";
    }
    EXPECT_TRUE(user_folder_trusted(read_security, *sid, folder)) << probe.sddl;
    EXPECT_FALSE(machine_folder_trusted(folder)) << probe.sddl;
}

TEST_F(AclWin, NullDaclReadsAsTheBareOwnerMarker) {
    const auto sid = user_sid();
    ASSERT_TRUE(sid.has_value());
    // SDDL for a null DACL, which lets everyone in; an empty DACL would let nobody in.
    const auto made = make_folder("open", "D:NO_ACCESS_CONTROL");
    ASSERT_TRUE(made.has_value()) << last_error_;
    const std::string& folder = *made;
    if (!stored(folder).null_dacl) {
        GTEST_SKIP() << "this system does not keep a null DACL a folder was created with (stored: "
                     << stored(folder).sddl << "); the rules over \"O:\" are covered on the host";
    }
    const auto security = read_security(folder);
    ASSERT_TRUE(security.has_value()) << security.error().message;
    EXPECT_EQ(security->sddl, "O:");
    EXPECT_FALSE(machine_folder_trusted(folder));
    EXPECT_FALSE(user_folder_trusted(read_security, *sid, folder));
}

// Each source on its own: a broken generator would otherwise be hidden by
// the next one, and the suffixes would still look fine.
TEST(RandomSuffixWin, EverySystemSourceDelivers) {
    const RandomSources sources = platform_random_sources();
    for (const auto* generator : {&sources.system_preferred_rng, &sources.rtl_gen_random}) {
        ASSERT_TRUE(*generator);
        RandomBytes first{};
        RandomBytes second{};
        EXPECT_TRUE((*generator)(first));
        EXPECT_TRUE((*generator)(second));
        // Both buffers start as zeros, so a generator that reports success without writing leaves
        // them equal and fails here.
        EXPECT_NE(first, second);
    }
    // A FILETIME count (100 ns since 1601) is past 1970, so the clock
    // fallback never gives zeros on a running system.
    ASSERT_TRUE(sources.precise_file_time);
    // 1601 to 1970 is 11,644,473,600 seconds; at 10,000,000 ticks a second that gives this number.
    EXPECT_GT(sources.precise_file_time(), std::int64_t{116444736000000000});
}

TEST(RandomSuffixWin, FreshAndWellFormed) {
    const std::string a = random_suffix();
    const std::string b = random_suffix();
    EXPECT_TRUE(is_suffix(a)) << a;
    EXPECT_TRUE(is_suffix(b)) << b;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace toravine
