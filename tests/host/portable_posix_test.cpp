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
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "payload_fixture.h"
#include "portable.h"
#include "posix/fsops.h"

namespace toravine {
namespace {

namespace stdfs = std::filesystem;
using fixtures::PayloadFixture;

// Accepts any folder, which leaves the state found on disk as the only thing that can make the
// flow reject a copy.
FolderTrust trust_all() {
    return [](std::string_view) { return true; };
}

// What a rewrite, a replacement or a rename would change.
struct Stamp {
    // A replaced object normally has another inode, a rewrite moves mtime, and ctime also moves on
    // metadata changes. A folder's mtime changes when entries are added or removed.
    ino_t inode = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
};

// Widened to 64 bits before multiplying; 2 s and 5 ns become 2000000005.
std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// Every object below `root`, the root included, links not followed.
std::map<std::string, Stamp> stamps(const stdfs::path& root) {
    std::map<std::string, Stamp> out;
    const auto add = [&](const stdfs::path& path) {
        struct stat st {};
        // `lstat` describes a link itself, not its target. A failure is recorded against the test
        // and the path is left out of the map.
        if (::lstat(path.c_str(), &st) != 0) {
            ADD_FAILURE() << "lstat " << path;
            return;
        }
        out[path.string()] = Stamp{st.st_ino, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
    };
    // The iterator below does not yield its own starting folder, so the root is added by hand.
    add(root);
    for (const auto& item : stdfs::recursive_directory_iterator(root)) add(item.path());
    return out;
}

// A file that can't be opened reads as an empty string, so callers can't tell a missing file from
// an empty one here.
std::string read_file(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The folder holds exactly the fixture's files with their contents and the
// folders leading to them; no links.
void expect_exact_copy(const stdfs::path& folder, const PayloadFixture& fixture) {
    // Looks at the folder without following a link, so a link to a perfect copy fails. A failed
    // assertion leaves only this helper; the calling test goes on.
    ASSERT_TRUE(stdfs::is_directory(stdfs::symlink_status(folder))) << folder;
    std::vector<std::string> expected;
    for (const auto& file : fixture.files()) {
        expected.push_back(file.path);
        // Adds every parent folder of the file: "a/b/c.txt" gives "a/" and "a/b/". The trailing
        // slash keeps a folder from matching a file of the same name.
        for (std::size_t slash = file.path.find('/'); slash != std::string::npos;
             slash = file.path.find('/', slash + 1)) {
            expected.push_back(file.path.substr(0, slash) + "/");
        }
        // Compared as a bool so that a mismatch prints the path and not the contents. A missing
        // empty file passes this check; the name comparison at the end catches it.
        EXPECT_TRUE(read_file(folder / file.path) == file.content) << file.path;
    }
    std::sort(expected.begin(), expected.end());
    // Files sharing a folder add it more than once; `unique` drops only neighbours, hence the sort
    // first.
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

// One level only, and sorted because directory order is unspecified.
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
        // `mkdtemp` replaces the X characters in place, so it needs a writable buffer. `root_` is
        // set only after it succeeds, which leaves teardown no folder to delete otherwise.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        local_ = root_ / "Local";
        // Only the base folder exists beforehand; the first deploy has to create the levels below
        // it.
        stdfs::create_directory(local_);
    }
    void TearDown() override {
        std::error_code ignored;
        // The `error_code` overload reports a failed removal without throwing out of teardown.
        stdfs::remove_all(root_, ignored);
    }

    std::expected<std::string, ResultCode> deploy() const {
        return deploy_portable(fs_, local_.string(), fixture_.payload(), trust_all());
    }
    // The base keeps its POSIX form and the flow appends a Windows tail, giving
    // "<base>\Toravine\app\0.4.0". `version()` names the same folder as a real path; both must
    // match the version in the fixture's payload.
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
    EXPECT_EQ(names_in(app()), std::vector<std::string>{"0.4.0"});
    expect_exact_copy(version(), fixture_);

    const auto before = stamps(local_);
    const auto second = deploy();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*second, *first);
    // Covers everything under the base folder, so even a temporary folder created and removed
    // again would show up in its parent's mtime.
    EXPECT_EQ(stamps(local_), before);
}

struct DamageRow {
    // Becomes part of the test name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::function<void(const stdfs::path& version)> spoil;
};

class PortablePosixDamage : public PortablePosix, public ::testing::WithParamInterface<DamageRow> {};

TEST_P(PortablePosixDamage, DamagedCopyIsReplacedAsAWhole) {
    // Starts from a good deployment, so the damage applied next is the only difference the second
    // run can find.
    ASSERT_TRUE(deploy().has_value());
    GetParam().spoil(version());

    const auto again = deploy();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, expected_result());
    EXPECT_EQ(names_in(app()), std::vector<std::string>{"0.4.0"});  // no .bad- or .tmp- folder left
    expect_exact_copy(version(), fixture_);
}

INSTANTIATE_TEST_SUITE_P(
    Portable, PortablePosixDamage,
    ::testing::Values(
        DamageRow{"FileChanged",
                  [](const stdfs::path& v) {
                      // Opening for both input and output keeps the contents; output alone would
                      // truncate. One byte changes while the size stays the same, provided the
                      // file is longer than 10 bytes, so a size check would not notice.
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
                      // The real file goes two levels up, beside the app folder and not into it,
                      // so it can't disturb the listing of `app()`. The link still reads as the
                      // right content; only its being a link is wrong.
                      stdfs::rename(v / "data" / "icudtl.dat", v.parent_path().parent_path() / "icudtl.dat");
                      stdfs::create_symlink(v.parent_path().parent_path() / "icudtl.dat", v / "data" / "icudtl.dat");
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortablePosix, VersionFolderThatIsASymlinkIsMovedAsideWithoutTouchingItsTarget) {
    // The link points at a correct copy elsewhere: still not ours to reuse.
    const stdfs::path outside = root_ / "outside";
    ASSERT_TRUE(deploy().has_value());
    // `outside` is under the same temporary root, so a plain rename is enough to move the folder.
    stdfs::rename(version(), outside);
    stdfs::create_directory_symlink(outside, version());
    // Taken after the rename, which may itself change the folder's ctime.
    const auto outside_before = stamps(outside);

    const auto result = deploy();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, expected_result());
    EXPECT_EQ(names_in(app()), std::vector<std::string>{"0.4.0"});
    expect_exact_copy(version(), fixture_);
    // Would reveal a cleanup that followed the link and deleted or rewrote files in the target.
    EXPECT_EQ(stamps(outside), outside_before);
    expect_exact_copy(outside, fixture_);
}

TEST_F(PortablePosix, ConcurrentLaunchersEndWithOneVerifiedFolder) {
    constexpr int launchers = 8;
    // Filled with errors because a default-constructed `expected` counts as a success; a slot no
    // thread wrote would otherwise pass the first check below.
    std::vector<std::expected<std::string, ResultCode>> results(launchers, std::unexpected(code::internal));
    std::barrier start(launchers);
    std::vector<std::thread> threads;
    for (int i = 0; i < launchers; ++i) {
        // `i` is captured by value since the loop goes on changing it. The rest is by reference,
        // so the threads must be joined before these locals go away.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes its own element and the vector is never resized, so no lock is
            // needed.
            results[static_cast<std::size_t>(i)] = deploy();
        });
    }
    // Results are read only after every thread has finished, which also keeps the assertions on
    // the main thread.
    for (auto& thread : threads) thread.join();

    for (const auto& result : results) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, expected_result());
    }
    // Checks that no launcher left a temporary or set-aside folder behind.
    EXPECT_EQ(names_in(app()), std::vector<std::string>{"0.4.0"});
    expect_exact_copy(version(), fixture_);
}

}  // namespace
}  // namespace toravine
