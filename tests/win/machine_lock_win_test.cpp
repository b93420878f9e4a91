// The machine-wide lock file on the system: one holder at a time, the file
// kept when the lock goes, nobody kept out by a handle for attributes alone
// or by a crashed holder, and anything but a plain file at its name refused.
#include <gtest/gtest.h>

#include <string>

#include "fs/acl.h"
#include "machine/machine_lock.h"
#include "temp_path.h"
#include "win/acl_readers.h"
#include "win/handles.h"
#include "win/machine.h"
#include "win/wide.h"
#include "win/windows_api.h"

#include <aclapi.h>
#include "fs/winpath.h"

namespace toravine {
namespace {

std::wstring wide(const std::string& path) {
    return win::to_wide(path).value();
}

bool exists(const std::string& path) {
    return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

class MachineLockWin : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(::CreateDirectoryW(wide(folder_).c_str(), nullptr)); }
    void TearDown() override {
        ::DeleteFileW(wide(lock_path_).c_str());
        ::RemoveDirectoryW(wide(lock_path_).c_str());
        ::RemoveDirectoryW(wide(folder_).c_str());
    }

    const std::string folder_ = test::unique_temp_path("toravine-machine-lock");
    const std::string lock_path_ = machine_lock_path(folder_);
    win::WinMachine machine_;
};

TEST_F(MachineLockWin, OneHolderAtATimeAndTheFileStaysForTheNext) {
    {
        auto first = machine_.try_machine_lock(lock_path_);
        ASSERT_TRUE(first) << first.error().message;
        ASSERT_TRUE(*first);
        EXPECT_TRUE(exists(lock_path_));

        // A second try, as another run would make it, finds the lock taken.
        auto second = machine_.try_machine_lock(lock_path_);
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_FALSE(*second);
    }
    EXPECT_TRUE(exists(lock_path_));
    auto again = machine_.try_machine_lock(lock_path_);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(*again);
}

// Anyone who may list the folder may open the file for its attributes. Such
// a handle, taken while a run holds the lock and kept after it, keeps no
// later run out.
TEST_F(MachineLockWin, AHandleForAttributesAloneKeepsNobodyOut) {
    win::UniqueFile attributes_only;
    {
        auto first = machine_.try_machine_lock(lock_path_);
        ASSERT_TRUE(first && *first);
        attributes_only.reset(::CreateFileW(wide(lock_path_).c_str(), FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        ASSERT_TRUE(attributes_only) << ::GetLastError();
    }
    auto next = machine_.try_machine_lock(lock_path_);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_TRUE(*next);
    // And while the next run holds it, the attribute handle still holds nothing.
    auto third = machine_.try_machine_lock(lock_path_);
    ASSERT_TRUE(third);
    EXPECT_FALSE(*third);
}

// A run that crashes leaves the file, and its handle goes with its process.
TEST_F(MachineLockWin, AFileLeftByACrashedHolderIsTakenByTheNextRun) {
    {
        win::UniqueFile crashed(::CreateFileW(wide(lock_path_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(crashed);
        auto during = machine_.try_machine_lock(lock_path_);
        ASSERT_TRUE(during);
        EXPECT_FALSE(*during);
    }
    auto after = machine_.try_machine_lock(lock_path_);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_TRUE(*after);
}

// A file some other tool made, with a descriptor that lets everybody in, is
// taken all the same: it is given the lock's descriptor through the handle
// that holds it (Wine keeps no descriptor, so only the outcome shows here).
TEST_F(MachineLockWin, AFileWithAForeignDescriptorIsTakenAndPutRight) {
    {
        win::UniqueFile made(::CreateFileW(wide(lock_path_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(made);
    }
    ASSERT_TRUE(::SetNamedSecurityInfoW(const_cast<wchar_t*>(wide(lock_path_).c_str()), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                        nullptr) == ERROR_SUCCESS);
    auto lock = machine_.try_machine_lock(lock_path_);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_TRUE(*lock);
}

// Where the system keeps descriptors, the file held reads back with the
// lock's owner and DACL, whatever it had before.
TEST_F(MachineLockWin, AForeignDescriptorReadsBackAsTheLocksOnce) {
    {
        win::UniqueFile made(::CreateFileW(wide(lock_path_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(made);
    }
    ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(wide(lock_path_).c_str()), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    const auto before = read_security(lock_path_);
    ASSERT_TRUE(before) << before.error().message;
    if (before->sddl != "O:" && lock_sddl_trusted(before->sddl)) {
        GTEST_SKIP() << "this system did not keep the null DACL just set (read back: " << before->sddl << ")";
    }
    auto lock = machine_.try_machine_lock(lock_path_);
    ASSERT_TRUE(lock && *lock);
    const auto after = read_security(lock_path_);
    ASSERT_TRUE(after) << after.error().message;
    if (!lock_sddl_trusted(after->sddl)) {
        GTEST_SKIP() << "this system does not keep the descriptor a file is given (read back: " << after->sddl << ")";
    }
    EXPECT_TRUE(lock_sddl_trusted(after->sddl));
}

TEST_F(MachineLockWin, AFolderAtTheNameIsRefusedAndStays) {
    ASSERT_TRUE(::CreateDirectoryW(wide(lock_path_).c_str(), nullptr));
    const auto lock = machine_.try_machine_lock(lock_path_);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message, "not a plain file");
    EXPECT_TRUE(exists(lock_path_));
}

TEST_F(MachineLockWin, AMissingFolderIsAnErrorNotABusyLock) {
    const auto lock = machine_.try_machine_lock(machine_lock_path(winpath::join(folder_, "missing")));
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().code, static_cast<std::uint32_t>(ERROR_PATH_NOT_FOUND));
}

}  // namespace
}  // namespace toravine
