// Short holds of another handle, waited out on a real Win32 file system: a
// file held without sharing is let go by another thread a moment later, and
// the operation that needed it succeeds all the same. Windows also refuses
// to rename a folder while a file inside it is open; a system that allows
// that (Wine) cannot show the wait for it, and that test is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "base/sha256.h"
#include "fs/retrying_fsops.h"
#include "fs/winpath.h"
#include "temp_path.h"
#include "win/fsops.h"
#include "win/handles.h"
#include "win/wide.h"
#include "win/windows_api.h"

namespace toravine {
namespace {

using win::UniqueFile;

std::wstring wide(std::string_view path) {
    return *win::to_wide(path);
}

class RetryingFsOpsWin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(::CreateDirectoryW(wide(folder_).c_str(), nullptr));
        ASSERT_TRUE(::CreateDirectoryW(wide(inner_).c_str(), nullptr));
        UniqueFile made(
            ::CreateFileW(wide(file_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(made);
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(made.get(), content_.data(), static_cast<DWORD>(content_.size()), &written, nullptr));
    }
    void TearDown() override {
        join_release();
        (void)system_.remove_tree(folder_);
    }

    // Opens the file for reading with no sharing, as a scanner does.
    UniqueFile hold() const {
        return UniqueFile(::CreateFileW(wide(file_).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    // Closes the held file from another thread after a moment.
    void let_go_soon(UniqueFile held) {
        release_ = std::thread([file = std::move(held)]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            file.reset();
        });
    }
    void join_release() {
        if (release_.joinable()) release_.join();
    }

    const std::string folder_ = test::unique_temp_path("toravine-retry");
    const std::string inner_ = winpath::join(folder_, "app");
    const std::string file_ = winpath::join(inner_, "runner.exe");
    const std::string content_ = "runner";
    const ManifestEntry entry_{"runner.exe", 6,
                               sha256(std::span(reinterpret_cast<const std::uint8_t*>(content_.data()), 6))};
    win::WinFsOps system_;
    RetryingFsOps fs_{system_};
    std::thread release_;
};

TEST_F(RetryingFsOpsWin, TheCheckReadsAFileOnceItsHolderLetsGo) {
    UniqueFile held = hold();
    ASSERT_TRUE(held);
    const auto refused = system_.compare_file(file_, entry_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, static_cast<std::uint32_t>(ERROR_SHARING_VIOLATION));
    let_go_soon(std::move(held));
    EXPECT_TRUE(fs_.file_matches(file_, entry_));
}

TEST_F(RetryingFsOpsWin, AHeldFileIsMovedAndDeletedOnceItsHolderLetsGo) {
    UniqueFile held = hold();
    ASSERT_TRUE(held);
    const std::string moved = winpath::join(inner_, "moved.exe");
    ASSERT_FALSE(system_.move_path(file_, moved));
    let_go_soon(std::move(held));
    ASSERT_TRUE(fs_.move_path(file_, moved));
    join_release();

    UniqueFile again(
        ::CreateFileW(wide(moved).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(again);
    let_go_soon(std::move(again));
    EXPECT_TRUE(fs_.remove_tree(inner_).empty());
    EXPECT_EQ(::GetFileAttributesW(wide(inner_).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(RetryingFsOpsWin, AFolderIsRenamedOnceTheFileHeldInsideIsLetGo) {
    UniqueFile held = hold();
    ASSERT_TRUE(held);
    const std::string renamed = winpath::join(folder_, "app.old");
    if (system_.rename_folder(inner_, renamed)) {
        GTEST_SKIP() << "this system renames a folder while a file inside it is held without sharing (Windows "
                        "refuses with access denied)";
    }
    let_go_soon(std::move(held));
    EXPECT_TRUE(fs_.rename_folder(inner_, renamed));
}

TEST_F(RetryingFsOpsWin, AHoldThatOutlastsTheWaitGivesTheSystemsAnswer) {
    UniqueFile held = hold();
    ASSERT_TRUE(held);
    RetryWait short_wait;
    short_wait.limit = std::chrono::milliseconds(100);
    const RetryingFsOps impatient(system_, short_wait);
    const Status moved = impatient.move_path(file_, winpath::join(inner_, "moved.exe"));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, static_cast<std::uint32_t>(ERROR_SHARING_VIOLATION));
}

}  // namespace
}  // namespace toravine
