// The threaded steps of a start on the real Win32 file system: the reuse
// check hashing real files on several threads, the extraction inflating on a
// thread of its own while WinFsOps writes, and dropping copied image pages.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>

#include "payload/extract.h"
#include "payload/files_check.h"
#include "payload_fixture.h"
#include "payload/stream_copy.h"
#include "temp_path.h"
#include "win/fsops.h"
#include "win/handles.h"
#include "win/wide.h"
#include "win/windows_api.h"
#include "win/working_set.h"
#include "fs/winpath.h"

#include <psapi.h>
#include <tlhelp32.h>

namespace toravine {
namespace {

using fixtures::FileSpec;
using fixtures::PayloadFixture;

// Counts the threads of this process, so that a test can compare the number before and after a
// call and see whether a worker was left running. A snapshot that cannot be taken counts as 0.
std::size_t live_thread_count() {
    const DWORD self = ::GetCurrentProcessId();
    win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless the structure's size is filled in beforehand.
    entry.dwSize = sizeof(entry);
    std::size_t count = 0;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
        // A thread snapshot covers the whole system whatever process id is passed, so the owner
        // has to be compared here.
        if (entry.th32OwnerProcessID == self) ++count;
    }
    return count;
}

class ThreadedWin : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test::unique_temp_path("toravine-threads");
        ASSERT_TRUE(fs_.create_plain_folder(root_).has_value());
    }
    void TearDown() override {
        if (!root_.empty()) fs_.remove_tree(root_);
    }

    std::string at(std::string_view relative) const { return join_manifest_path(root_, relative); }

    // The fixture's files written under `folder` by the extraction itself.
    void extract_into(const std::string& folder, const PayloadFixture& fixture) {
        ASSERT_TRUE(fs_.create_plain_folder(folder).has_value());
        // The extraction takes a verified payload, so the digest check comes first and a broken
        // fixture stops here.
        const auto verified = verify_payload(fixture.payload());
        ASSERT_TRUE(verified.has_value());
        ASSERT_TRUE(extract_verified_to_folder(fs_, folder, *verified).has_value());
    }

    win::WinFsOps fs_;
    std::string root_;
};

std::vector<FileSpec> many_files() {
    std::vector<FileSpec> files = fixtures::app_files();
    // Adds many/f10 to many/f33, of 20000 to 20023 bytes. Starting at 10 gives every number two
    // digits, so the order by name is also the order by number.
    for (int i = 0; i < 24; ++i) files.push_back({"many/f" + std::to_string(10 + i), fixtures::noise(20000 + i, i)});
    return files;
}

TEST_F(ThreadedWin, ReuseCheckOnEveryThreadCountGivesTheSequentialVerdict) {
    const PayloadFixture fixture({}, many_files());
    const auto& entries = fixture.manifest().entries;
    const std::string folder = at("copy");
    extract_into(folder, fixture);

    // The reference verdict: one file after another on this thread, ending at the first that
    // differs.
    const auto sequential = [&] {
        for (const ManifestEntry& entry : entries) {
            if (!fs_.file_matches(join_manifest_path(folder, entry.path), entry)) return false;
        }
        return true;
    };
    // Runs the check with 1, 2 and 4 threads on the same folder and compares each verdict with the
    // sequential one; equal thread counts before and after show that the workers have ended. The
    // verdict is returned so that the caller also asserts its value, since two wrong answers could
    // agree.
    const auto check_all = [&](const char* state) {
        const bool expected = sequential();
        for (const unsigned threads : {1u, 2u, 4u}) {
            const std::size_t before = live_thread_count();
            EXPECT_EQ(all_files_match(fs_, folder, entries, threads), expected) << state << ", " << threads;
            EXPECT_EQ(live_thread_count(), before) << state << ", " << threads;
        }
        return expected;
    };
    EXPECT_TRUE(check_all("intact"));

    // One byte changed in the last file, then in the first, then in several.
    const auto spoil = [&](std::size_t index) {
        const std::string path = join_manifest_path(folder, entries[index].path);
        // The file is opened without truncation and one byte is written at offset 0, so its size
        // stays the same and the content has to be read to notice. No sharing is allowed, so the
        // handle must close, as it does when the lambda returns, before the check opens the file.
        win::UniqueFile file(::CreateFileW(win::to_wide(winpath::extended_form(path))->c_str(), GENERIC_WRITE, 0,
                                           nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(file) << path << " error " << ::GetLastError();
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(file.get(), "#", 1, &written, nullptr));
    };
    // The damage adds up, as nothing is restored between the states. The last file goes first
    // because then every earlier file still matches and a check that stops short of the end would
    // miss it.
    spoil(entries.size() - 1);
    EXPECT_FALSE(check_all("last file changed"));
    spoil(0);
    EXPECT_FALSE(check_all("first and last changed"));
    for (std::size_t i = 3; i < entries.size(); i += 5) {
        // Writing to an empty file would make it grow, which its size alone gives away; only files
        // with content are changed here, at indexes 3, 8, 13 and so on.
        if (entries[i].size > 0) spoil(i);
    }
    EXPECT_FALSE(check_all("several changed"));
}

TEST_F(ThreadedWin, AWriteFailingWhileTheInflaterIsAheadIs18AndLeavesNoThread) {
    std::vector<FileSpec> files = fixtures::app_files();
    for (FileSpec& file : files) {
        // 5 << 20 is 5242880 bytes, which gives the inflater plenty to do before the entry that
        // fails.
        if (file.path == "Toravine.exe") file.content = fixtures::noise(5 << 20, 3);
    }
    const PayloadFixture fixture({}, files);
    const auto verified = verify_payload(fixture.payload());
    ASSERT_TRUE(verified.has_value());

    // The second file in manifest order is already there: CREATE_NEW fails
    // while the inflater is buffers ahead of the writer.
    const std::string stage = at("stage");
    ASSERT_TRUE(fs_.create_plain_folder(stage).has_value());
    ASSERT_TRUE(fs_.create_plain_folder(join_manifest_path(stage, "data")).has_value());
    const std::string second = join_manifest_path(stage, fixture.manifest().entries[1].path);
    // Pins the order the test rests on: if the fixture's files change so that another path comes
    // second, it stops here instead of testing something else.
    ASSERT_EQ(fixture.manifest().entries[1].path, "data/app.so");
    {
        // The block closes this handle before the extraction starts, so the failure comes from the
        // file being there and not from a sharing violation.
        win::UniqueFile file(::CreateFileW(win::to_wide(winpath::extended_form(second))->c_str(), GENERIC_WRITE, 0,
                                           nullptr, CREATE_NEW, 0, nullptr));
        ASSERT_TRUE(file) << ::GetLastError();
    }
    const std::size_t before = live_thread_count();
    const auto result = extract_verified_to_folder(fs_, stage, *verified);
    EXPECT_EQ(result, FlowStatus(std::unexpected(code::folder_operation_failed)));
    EXPECT_EQ(live_thread_count(), before);
    // The entry before the failing one has been written and stays in the stage folder, while the
    // entry after it was never created.
    EXPECT_EQ(fs_.path_kind(join_manifest_path(stage, "Toravine.exe")), Result<PathKind>(PathKind::File));
    EXPECT_EQ(fs_.path_kind(join_manifest_path(stage, "data/icudtl.dat")), Result<PathKind>(PathKind::Missing));
}

// A read-only constant of this executable's image, several pages long.
alignas(4096) const std::uint8_t image_constant[64 * 1024] = {1, 2, 3, 4, 5, 6, 7, 8};

// Wine's ntdll exports wine_get_version and the one of Windows does not.
bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool page_in_working_set(const void* page) {
    PSAPI_WORKING_SET_EX_INFORMATION info{};
    info.VirtualAddress = const_cast<void*>(page);
    // A failed query counts as resident, so it cannot pass for a dropped page.
    if (!::K32QueryWorkingSetEx(::GetCurrentProcess(), &info, sizeof(info))) return true;
    return info.VirtualAttributes.Valid != 0;
}

TEST(WorkingSetWin, CopiedImagePagesLeaveTheWorkingSetAndReadBackTheSame) {
    const std::span<const std::uint8_t> source(image_constant, sizeof image_constant);
    const LazyStreamCopy copy(source, win::drop_from_working_set);
    const auto bytes = copy.bytes();
    ASSERT_EQ(bytes.size(), source.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), source.begin()));
    // 8 * 4096 is 32768, half of the 65536 bytes, so this page lies wholly inside the constant and
    // shares nothing with its neighbours.
    const void* middle = image_constant + 8 * 4096;
    const bool dropped = !page_in_working_set(middle);
    // Read again after the drop: the same bytes, from the image file.
    EXPECT_EQ(image_constant[0], 1);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), source.begin()));
    // Only a page that stayed under Wine is skipped; on Windows the same result goes on to fail
    // the expectation below.
    if (!dropped && under_wine()) {
        GTEST_SKIP() << "Wine keeps no per-process working set to drop pages from (it reports every mapped page "
                        "resident); the host benchmark models the drop with madvise";
    }
    EXPECT_TRUE(dropped) << "a copied page of the image is still in the working set";
}

}  // namespace
}  // namespace toravine
