// The machine-wide lock file on the system: one holder at a time, the file
// gone with the lock, and anything but a plain file at its name refused.
#include <gtest/gtest.h>

#include <string>

#include "machine/machine_lock.h"
#include "temp_path.h"
#include "win/machine.h"
#include "win/wide.h"
#include "win/windows_api.h"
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

TEST_F(MachineLockWin, OneHolderAtATimeAndTheFileGoesWithTheLock) {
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
    EXPECT_FALSE(exists(lock_path_));
    auto again = machine_.try_machine_lock(lock_path_);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(*again);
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
