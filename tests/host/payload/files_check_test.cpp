// The reuse check's hashing on several threads: the same answer as checking
// the files one after the other, whichever files fail and however many
// threads share the work; a mismatch stops the others; every thread started
// is joined.
#include "payload/files_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "payload/extract.h"
#include "fake_fsops.h"
#include "payload_fixture.h"
#include "counting_threads.h"

namespace toravine {
namespace {

using fakes::FakeFsOps;
using testing_support::CountingThreads;

const std::string folder = "C:\\app\\0.4.0";

ManifestEntry entry_for(std::string path, const std::string& bytes) {
    return ManifestEntry{std::move(path), bytes.size(), fixtures::digest_of(bytes)};
}

// `count` files f000, f001, ... under the folder, each matching its entry.
struct Folder {
    FakeFsOps fs{{"C:\\"}};
    std::vector<ManifestEntry> entries;

    explicit Folder(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            std::string name = "f" + std::to_string(1000 + i).substr(1);
            const std::string bytes = fixtures::noise(64 + i * 7, static_cast<std::uint32_t>(i));
            fs.add_file(folder + "\\" + name, bytes);
            entries.push_back(entry_for(std::move(name), bytes));
        }
    }

    // The ways a file stops matching its entry.
    void spoil(std::size_t index, int how) {
        const std::string path = join_manifest_path(folder, entries[index].path);
        switch (how % 4) {
            case 0:
                fs.erase(path), fs.add_file(path, "changed");
                break;
            case 1:
                fs.erase(path);
                break;
            case 2:
                fs.fail_read(path, Error::win32(5, "access denied"));
                break;
            case 3:
                fs.erase(path), fs.add_folder(path);
                break;
        }
    }

    bool one_after_the_other() const {
        for (const ManifestEntry& entry : entries) {
            if (!fs.file_matches(join_manifest_path(folder, entry.path), entry)) return false;
        }
        return true;
    }
};

struct SpoiltCase {
    const char* name;
    std::size_t files;
    std::vector<std::size_t> spoilt;
};

class FilesCheckVerdict : public ::testing::TestWithParam<SpoiltCase> {};

TEST_P(FilesCheckVerdict, IsThatOfTheSequentialCheckOnAnyNumberOfThreads) {
    const SpoiltCase& c = GetParam();
    for (const unsigned threads : {1u, 2u, 3u, 4u, 9u}) {
        Folder f(c.files);
        int how = 0;
        for (const std::size_t index : c.spoilt) f.spoil(index, how++);
        const bool expected = f.one_after_the_other();
        EXPECT_EQ(expected, c.spoilt.empty());
        CountingThreads started;
        EXPECT_EQ(all_files_match(f.fs, folder, f.entries, threads, started), expected) << threads << " threads";
        EXPECT_EQ(started.started(), std::min<std::size_t>(threads, std::max<std::size_t>(c.files, 1)) - 1)
            << threads << " threads";
        EXPECT_EQ(started.joined(), started.started()) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FilesCheckVerdict,
                         ::testing::Values(SpoiltCase{"AllMatch", 40, {}}, SpoiltCase{"NoFiles", 0, {}},
                                           SpoiltCase{"OneFileMatching", 1, {}}, SpoiltCase{"OneFileSpoilt", 1, {0}},
                                           SpoiltCase{"FirstFile", 40, {0}}, SpoiltCase{"LastFile", 40, {39}},
                                           SpoiltCase{"SeveralAtOnce", 40, {3, 4, 17, 38}},
                                           SpoiltCase{"EveryFile", 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
                                           SpoiltCase{"FewerFilesThanThreads", 3, {2}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first file does not match. Every other file's check waits at a gate
// until the thread that checked the first file is done with its work (its
// work returned, or it began to join the others), so the mismatch has been
// recorded before any other check answers: the threads that had taken a
// file finish it, and no thread takes another.
class GatedFs : public FakeFsOps {
public:
    explicit GatedFs(const ManifestEntry& first) : FakeFsOps({"C:\\"}), first_(first.path) {}

    bool file_matches(std::string_view path, const ManifestEntry& entry) const override {
        checked_.fetch_add(1);
        const bool matches = FakeFsOps::file_matches(path, entry);
        std::unique_lock lock(mutex_);
        if (entry.path == first_) {
            mismatch_thread_ = std::this_thread::get_id();
            return matches;
        }
        // The thread that found the mismatch never waits here: one that went
        // on taking files would check them all.
        open_.wait(lock, [&] { return gate_open_ || mismatch_thread_ == std::this_thread::get_id(); });
        return matches;
    }

    // On every thread that is done with its work.
    void leaving() {
        const std::lock_guard lock(mutex_);
        if (mismatch_thread_ != std::this_thread::get_id()) return;
        gate_open_ = true;
        open_.notify_all();
    }

    std::size_t checked() const { return checked_.load(); }

private:
    std::string first_;
    mutable std::atomic<std::size_t> checked_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable open_;
    mutable std::thread::id mismatch_thread_;
    bool gate_open_ = false;
};

TEST(FilesCheck, AMismatchStopsTheOtherThreadsFromTakingMoreFiles) {
    constexpr std::size_t files = 400;
    constexpr unsigned threads = 4;
    Folder made(files);
    GatedFs fs(made.entries[0]);
    for (const ManifestEntry& entry : made.entries) {
        fs.add_file(join_manifest_path(folder, entry.path), *made.fs.contents(join_manifest_path(folder, entry.path)));
    }
    fs.erase(join_manifest_path(folder, made.entries[0].path));
    CountingThreads started;
    started.leaving = [&fs] { fs.leaving(); };

    EXPECT_FALSE(all_files_match(fs, folder, made.entries, threads, started));
    // The first file and at most one file each for the other threads.
    EXPECT_LE(fs.checked(), threads);
    EXPECT_EQ(started.joined(), started.started());
}

// An allocation failure inside a check reaches the caller as it would from
// a check on the caller's own thread, after every thread has ended.
class ThrowingFs : public FakeFsOps {
public:
    ThrowingFs() : FakeFsOps({"C:\\"}) {}
    Result<bool> compare_file(std::string_view path, const ManifestEntry& entry) const override {
        if (entry.path == "f007") throw std::bad_alloc();
        return FakeFsOps::compare_file(path, entry);
    }
};

TEST(FilesCheck, AnExceptionInAnyThreadReachesTheCallerAfterAllThreadsEnded) {
    Folder made(20);
    for (const unsigned threads : {1u, 2u, 4u}) {
        ThrowingFs fs;
        for (const ManifestEntry& entry : made.entries) {
            const std::string path = join_manifest_path(folder, entry.path);
            fs.add_file(path, *made.fs.contents(path));
        }
        CountingThreads started;
        EXPECT_THROW((void)all_files_match(fs, folder, made.entries, threads, started), std::bad_alloc) << threads;
        EXPECT_EQ(started.started(), threads - 1) << threads;
        EXPECT_EQ(started.joined(), started.started()) << threads;
    }
}

}  // namespace
}  // namespace toravine
