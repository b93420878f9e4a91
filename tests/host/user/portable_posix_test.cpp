// The per-user app folder flow on real files: first and second start, damaged
// copies, a version folder that is a symbolic link, and several launchers
// starting at once. Paths go in as the flow builds them (Windows form over a
// POSIX temporary folder); PosixFsOps maps them.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "payload_fixture.h"
#include "user/portable.h"
#include "posix/fsops.h"

namespace toravine {
namespace {

namespace stdfs = std::filesystem;
using fixtures::PayloadFixture;

FolderTrust trust_all() {
    return [](std::string_view) { return true; };
}

// What a rewrite, a replacement or a rename would change.
struct Stamp {
    ino_t inode = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
};

std::int64_t nanoseconds(const timespec& t) {
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Every object below `root`, the root included, links not followed.
std::map<std::string, Stamp> stamps(const stdfs::path& root) {
    std::map<std::string, Stamp> out;
    const auto add = [&](const stdfs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            ADD_FAILURE() << "lstat " << path;
            return;
        }
        out[path.string()] = Stamp{st.st_ino, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
    };
    add(root);
    for (const auto& item : stdfs::recursive_directory_iterator(root)) add(item.path());
    return out;
}

std::string read_file(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The folder holds exactly the fixture's files with their contents and the
// folders leading to them; no links.
void expect_exact_copy(const stdfs::path& folder, const PayloadFixture& fixture) {
    ASSERT_TRUE(stdfs::is_directory(stdfs::symlink_status(folder))) << folder;
    std::vector<std::string> expected;
    for (const auto& file : fixture.files()) {
        expected.push_back(file.path);
        for (std::size_t slash = file.path.find('/'); slash != std::string::npos;
             slash = file.path.find('/', slash + 1)) {
            expected.push_back(file.path.substr(0, slash) + "/");
        }
        EXPECT_TRUE(read_file(folder / file.path) == file.content) << file.path;
    }
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

    std::vector<std::string> found;
    for (const auto& item : stdfs::recursive_directory_iterator(folder)) {
        const std::string rel = stdfs::relative(item.path(), folder).string();
        const auto status = item.symlink_status();
        EXPECT_FALSE(stdfs::is_symlink(status)) << rel;
        found.push_back(stdfs::is_directory(status) ? rel + "/" : rel);
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
}

std::vector<std::string> names_in(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : stdfs::directory_iterator(folder)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class PortablePosix : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (stdfs::temp_directory_path() / "toravine-deploy-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        local_ = root_ / "Local";
        stdfs::create_directory(local_);
    }
    void TearDown() override {
        std::error_code ignored;
        stdfs::remove_all(root_, ignored);
    }

    std::expected<std::string, ResultCode> deploy() const {
        return deploy_portable(fs_, local_.string(), fixture_.payload(), trust_all());
    }
    std::string expected_result() const { return local_.string() + "\\Toravine\\app\\0.4.0"; }
    stdfs::path app() const { return local_ / "Toravine" / "app"; }
    stdfs::path version() const { return app() / "0.4.0"; }

    const PosixFsOps fs_;
    const PayloadFixture fixture_;
    stdfs::path root_;
    stdfs::path local_;
};

TEST_F(PortablePosix, FirstStartDeploysAndSecondStartWritesNothing) {
    const auto first = deploy();
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, expected_result());
    EXPECT_EQ(names_in(app()), (std::vector<std::string>{"0.4.0", "deploy.lock"}));
    expect_exact_copy(version(), fixture_);

    const auto before = stamps(local_);
    const auto second = deploy();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(stamps(local_), before);
}

struct DamageRow {
    const char* name;
    std::function<void(const stdfs::path& version)> spoil;
};

class PortablePosixDamage : public PortablePosix, public ::testing::WithParamInterface<DamageRow> {};

TEST_P(PortablePosixDamage, DamagedCopyIsReplacedAsAWhole) {
    ASSERT_TRUE(deploy().has_value());
    GetParam().spoil(version());

    const auto again = deploy();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, expected_result());
    EXPECT_EQ(names_in(app()), (std::vector<std::string>{"0.4.0", "deploy.lock"}));  // no .bad- or .tmp- folder left
    expect_exact_copy(version(), fixture_);
}

INSTANTIATE_TEST_SUITE_P(
    Portable, PortablePosixDamage,
    ::testing::Values(
        DamageRow{"FileChanged",
                  [](const stdfs::path& v) {
                      std::fstream file(v / "data" / "app.so", std::ios::in | std::ios::out | std::ios::binary);
                      file.seekp(10);
                      file.put('\x5a');
                  }},
        DamageRow{"FileDeleted", [](const stdfs::path& v) { stdfs::remove(v / "toravine_app.exe"); }},
        DamageRow{"EmptyFileDeleted", [](const stdfs::path& v) { stdfs::remove(v / "native_assets.json"); }},
        DamageRow{"ExtraFile", [](const stdfs::path& v) { std::ofstream(v / "x.txt") << "extra"; }},
        DamageRow{"ExtraEmptyFolder", [](const stdfs::path& v) { stdfs::create_directory(v / "data" / "extra"); }},
        DamageRow{"FileIsASymlinkToTheRightContent",
                  [](const stdfs::path& v) {
                      stdfs::rename(v / "data" / "icudtl.dat", v.parent_path().parent_path() / "icudtl.dat");
                      stdfs::create_symlink(v.parent_path().parent_path() / "icudtl.dat", v / "data" / "icudtl.dat");
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortablePosix, VersionFolderThatIsASymlinkIsMovedAsideWithoutTouchingItsTarget) {
    // The link points at a correct copy elsewhere: still not ours to reuse.
    const stdfs::path outside = root_ / "outside";
    ASSERT_TRUE(deploy().has_value());
    stdfs::rename(version(), outside);
    stdfs::create_directory_symlink(outside, version());
    const auto outside_before = stamps(outside);

    const auto result = deploy();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, expected_result());
    EXPECT_EQ(names_in(app()), (std::vector<std::string>{"0.4.0", "deploy.lock"}));
    expect_exact_copy(version(), fixture_);
    EXPECT_EQ(stamps(outside), outside_before);
    expect_exact_copy(outside, fixture_);
}

ino_t inode_of(const stdfs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Real files, watched: remembers, per launcher (thread), which object it
// last found at the version folder's name, and checks that whatever it
// moves away from that name is that very object.
//
// It also makes the launchers' first looks overlap as far as they can: a
// launcher that has looked at the version folder goes on only once every
// other launcher has looked too, is waiting for the lock, or is done. Without
// a lock every launcher acts on what it saw at the same moment.
class WatchedFsOps final : public FsOps {
public:
    WatchedFsOps(std::string version, std::size_t launchers) : version_(std::move(version)), launchers_(launchers) {}

    // Called by each launcher's thread when its run has ended.
    void done() {
        std::lock_guard guard(mutex_);
        state_[std::this_thread::get_id()] = State::Done;
        turn_.notify_all();
    }

    std::vector<std::string> faults() const {
        std::lock_guard guard(mutex_);
        return faults_;
    }
    bool moved_any_aside() const {
        std::lock_guard guard(mutex_);
        return moved_aside_;
    }

    Result<PathKind> path_kind(std::string_view path) const override {
        const ino_t seen = path == version_ ? inode_of(posix(path)) : 0;
        auto kind = inner_.path_kind(path);
        if (path == version_) {
            std::unique_lock guard(mutex_);
            looked_at_[std::this_thread::get_id()] = seen;
            state_[std::this_thread::get_id()] = State::Looked;
            turn_.notify_all();
            turn_.wait(guard, [&] { return state_.size() == launchers_; });
        }
        return kind;
    }
    Status move_path(std::string_view from, std::string_view to) const override {
        Status moved = inner_.move_path(from, to);
        if (moved && from == version_) {
            const ino_t gone = inode_of(posix(to));
            std::lock_guard guard(mutex_);
            moved_aside_ = true;
            const auto it = looked_at_.find(std::this_thread::get_id());
            if (it == looked_at_.end() || it->second != gone) {
                faults_.push_back("a launcher moved aside a version folder it had not looked at");
            }
        }
        return moved;
    }

    Status set_folder_security(std::string_view path, std::string_view sddl) const override {
        return inner_.set_folder_security(path, sddl);
    }
    Status create_folder(std::string_view path, std::string_view sddl) const override {
        return inner_.create_folder(path, sddl);
    }
    Status create_plain_folder(std::string_view path) const override { return inner_.create_plain_folder(path); }
    WriteOutcome write_file(ByteReader& source, std::string_view path, const ManifestEntry& entry) const override {
        return inner_.write_file(source, path, entry);
    }
    bool file_matches(std::string_view path, const ManifestEntry& entry) const override {
        return inner_.file_matches(path, entry);
    }
    Status flush_written_files(std::string_view folder) const override { return inner_.flush_written_files(folder); }
    Status rename_folder(std::string_view from, std::string_view to) const override {
        return inner_.rename_folder(from, to);
    }
    std::vector<std::string> remove_tree(std::string_view path) const override { return inner_.remove_tree(path); }
    Result<std::vector<std::string>> remove_tree_inside(std::string_view folder, std::string_view name) const override {
        return inner_.remove_tree_inside(folder, name);
    }
    Result<std::vector<FolderItem>> list_folder(std::string_view path) const override {
        return inner_.list_folder(path);
    }
    Result<std::unique_ptr<FileLock>> try_lock_file(std::string_view path) const override {
        auto lock = inner_.try_lock_file(path);
        std::lock_guard guard(mutex_);
        if (lock && !*lock) {
            state_[std::this_thread::get_id()] = State::Waiting;
        } else {
            state_.erase(std::this_thread::get_id());
        }
        turn_.notify_all();
        return lock;
    }

private:
    enum class State { Looked, Waiting, Done };

    static stdfs::path posix(std::string_view path) {
        std::string out(path);
        std::replace(out.begin(), out.end(), '\\', '/');
        return out;
    }

    const PosixFsOps inner_;
    const std::string version_;
    const std::size_t launchers_;
    mutable std::mutex mutex_;
    mutable std::condition_variable turn_;
    mutable std::map<std::thread::id, State> state_;  // launchers that need not be waited for
    mutable std::map<std::thread::id, ino_t> looked_at_;
    mutable std::vector<std::string> faults_;
    mutable bool moved_aside_ = false;
};

struct ConcurrentRow {
    const char* name;
    // What the launchers find; true when the folder found must not be trusted.
    std::function<bool(const stdfs::path& version)> arrange;
};

class PortablePosixConcurrent : public PortablePosix, public ::testing::WithParamInterface<ConcurrentRow> {};

// Several launchers of one user started together: every one ends with the
// folder, each one's folder is the one that stays (nobody replaced a folder
// another launcher had already answered with), and only folders a launcher
// looked at itself are moved aside.
TEST_P(PortablePosixConcurrent, EveryLauncherGetsTheOneVerifiedFolder) {
    constexpr int launchers = 8;
    ASSERT_TRUE(deploy().has_value());
    const bool untrusted = GetParam().arrange(version());
    WatchedFsOps fs(expected_result(), launchers);
    // Only the folder found at the start is untrusted: the first folder moved
    // aside is that one, and every later one is a launcher's fresh copy.
    const FolderTrust trusted = [&](std::string_view path) {
        return !(untrusted && path == expected_result() && !fs.moved_any_aside());
    };

    std::vector<std::expected<std::string, ResultCode>> results(launchers, std::unexpected(code::internal));
    std::vector<ino_t> answered(launchers, 0);
    std::barrier start(launchers);
    std::vector<std::thread> threads;
    for (int i = 0; i < launchers; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            const auto index = static_cast<std::size_t>(i);
            results[index] = deploy_portable(fs, local_.string(), fixture_.payload(), trusted);
            // What the app would be started from, right as the launcher answers.
            answered[index] = inode_of(version());
            fs.done();
        });
    }
    for (auto& thread : threads) thread.join();

    for (const auto& result : results) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, expected_result());
    }
    EXPECT_EQ(fs.faults(), std::vector<std::string>{});
    EXPECT_EQ(answered, std::vector<ino_t>(launchers, inode_of(version())));
    EXPECT_EQ(names_in(app()), (std::vector<std::string>{"0.4.0", "deploy.lock"}));
    expect_exact_copy(version(), fixture_);
}

INSTANTIATE_TEST_SUITE_P(Portable, PortablePosixConcurrent,
                         ::testing::Values(ConcurrentRow{"Missing",
                                                         [](const stdfs::path& v) {
                                                             stdfs::remove_all(v);
                                                             return false;
                                                         }},
                                           ConcurrentRow{"ExtraFile",
                                                         [](const stdfs::path& v) {
                                                             std::ofstream(v / "x.txt") << "extra";
                                                             return false;
                                                         }},
                                           ConcurrentRow{"FileChanged",
                                                         [](const stdfs::path& v) {
                                                             std::fstream file(
                                                                 v / "toravine_engine.dll",
                                                                 std::ios::in | std::ios::out | std::ios::binary);
                                                             file.seekp(10);
                                                             file.put('\x5a');
                                                             return false;
                                                         }},
                                           ConcurrentRow{"Untrusted", [](const stdfs::path&) { return true; }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortablePosix, LockHeldByAnotherLauncherIsWaitedForThenTheFolderIsJudgedAfresh) {
    ASSERT_TRUE(deploy().has_value());
    std::ofstream(version() / "x.txt") << "extra";
    const ino_t damaged = inode_of(version());

    // Another launcher holds the lock, and repairs the folder before it lets go.
    auto held = fs_.try_lock_file((app() / "deploy.lock").string());
    ASSERT_TRUE(held.has_value() && *held);
    int pauses = 0;
    DeployWait wait;
    wait.pause = [&](std::chrono::milliseconds) {
        if (++pauses == 3) {
            stdfs::remove(version() / "x.txt");
            held->reset();
        }
    };
    const auto result = deploy_portable(fs_, local_.string(), fixture_.payload(), trust_all(), wait);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(inode_of(version()), damaged);  // reused, not moved aside
    expect_exact_copy(version(), fixture_);
}

}  // namespace
}  // namespace toravine
