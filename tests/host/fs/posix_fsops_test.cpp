// PosixFsOps on a real temporary folder: every operation, with real symbolic
// links at the object acted on. Paths are handed over in Windows form, as
// the portable flows build them.
#include "posix/fsops.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "fs/checked_copy.h"

// A listing that breaks off part-way cannot be produced on a healthy file
// system, so readdir is interposed here: for a folder in the list below it
// hands out `entries` names (besides "." and "..") and then fails with EIO.
struct ReaddirFault {
    dev_t device;
    ino_t inode;
    int entries;
};
std::vector<ReaddirFault> readdir_faults;

extern "C" dirent* readdir(DIR* dir) {
    using Readdir = dirent* (*)(DIR*);
    static const auto next_readdir = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
    ReaddirFault* fault = nullptr;
    struct stat st {};
    if (!readdir_faults.empty() && ::fstat(::dirfd(dir), &st) == 0) {
        for (auto& f : readdir_faults) {
            if (f.device == st.st_dev && f.inode == st.st_ino) fault = &f;
        }
    }
    for (;;) {
        if (fault != nullptr && fault->entries == 0) {
            errno = EIO;
            return nullptr;
        }
        dirent* item = next_readdir(dir);
        if (item == nullptr || fault == nullptr) return item;
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        --fault->entries;
        return item;
    }
}

// The write-back calls write_file makes are recorded here while a test asks
// for it, and the write-out of a whole file (offset 0, length 0) can be made
// to fail as a full disk would report it.
struct WriteBackCall {
    off_t offset;
    off_t length;
    bool operator==(const WriteBackCall&) const = default;
};
void PrintTo(const WriteBackCall& call, std::ostream* out) {
    *out << "(" << call.offset << ", " << call.length << ")";
}
bool record_write_back = false;
bool fail_whole_file_write_back = false;
std::vector<WriteBackCall> write_back_calls;

extern "C" int sync_file_range(int fd, off_t offset, off_t length, unsigned int flags) {
    using SyncFileRange = int (*)(int, off_t, off_t, unsigned int);
    static const auto next = reinterpret_cast<SyncFileRange>(::dlsym(RTLD_NEXT, "sync_file_range"));
    if (record_write_back) write_back_calls.push_back({offset, length});
    if (fail_whole_file_write_back && offset == 0 && length == 0) {
        errno = ENOSPC;
        return -1;
    }
    return next(fd, offset, length, flags);
}

namespace toravine {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t mib = 1024 * 1024;

// Hands out its bytes in pieces of at most `piece` bytes, then 0; or an
// error after `fail_after` bytes.
class BytesReader final : public ByteReader {
public:
    explicit BytesReader(std::string bytes, std::size_t piece = mib, std::optional<std::size_t> fail_after = {})
        : bytes_(std::move(bytes)), piece_(piece), fail_after_(fail_after) {}

    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        if (fail_after_ && at_ >= *fail_after_) return fail(Error::invalid_data("inflate: Data"));
        std::size_t n = std::min({buffer.size(), piece_, bytes_.size() - at_});
        if (fail_after_) n = std::min(n, *fail_after_ - at_);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
        at_ += n;
        return n;
    }

private:
    std::string bytes_;
    std::size_t piece_;
    std::optional<std::size_t> fail_after_;
    std::size_t at_ = 0;
};

Digest digest_of(std::string_view bytes) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

ManifestEntry entry_for(std::string_view bytes) {
    return ManifestEntry{"f", bytes.size(), digest_of(bytes)};
}

// Bytes that differ from chunk to chunk, so that a misplaced chunk shows.
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
    return out;
}

class PosixFsOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern_text = (fs::temp_directory_path() / "toravine-fsops-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern_text.data()), nullptr);
        root_ = pattern_text;
    }

    void TearDown() override {
        readdir_faults.clear();
        record_write_back = false;
        fail_whole_file_write_back = false;
        write_back_calls.clear();
        for (const auto& path : immutable_) set_immutable(path, false);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Windows form, as the flows pass it: "<root>\a\b".
    std::string win(std::string_view rel) const {
        std::string out = root_.string();
        out.push_back('\\');
        for (const char c : rel) out.push_back(c == '/' ? '\\' : c);
        return out;
    }
    fs::path native(std::string_view rel) const { return root_ / rel; }

    void write(std::string_view rel, std::string_view bytes) const {
        fs::create_directories(native(rel).parent_path());
        std::ofstream(native(rel), std::ios::binary) << bytes;
    }
    std::optional<std::string> read(std::string_view rel) const {
        if (!fs::is_regular_file(fs::symlink_status(native(rel)))) return std::nullopt;
        std::ifstream in(native(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool present(std::string_view rel) const { return fs::exists(fs::symlink_status(native(rel))); }
    void link(std::string_view rel, const fs::path& target) const { fs::create_symlink(target, native(rel)); }

    // FS_IMMUTABLE_FL: not even root may delete the file. False when the
    // file system or the process's capabilities do not allow it.
    bool set_immutable(const fs::path& path, bool on) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        if (done && on) immutable_.push_back(path);
        return done;
    }

    fs::path root_;
    std::vector<fs::path> immutable_;
    PosixFsOps ops_;
};

TEST_F(PosixFsOpsTest, PathKindReadsTheObjectItself) {
    write("file", "x");
    fs::create_directory(native("folder"));
    link("folder-link", native("folder"));
    link("file-link", native("file"));
    link("dangling", native("nowhere"));

    const struct {
        const char* rel;
        PathKind kind;
    } cases[] = {
        {"file", PathKind::File},
        {"folder", PathKind::Folder},
        {"folder-link", PathKind::Link},
        {"file-link", PathKind::Link},
        {"dangling", PathKind::Link},
        {"missing", PathKind::Missing},
        {"missing/below", PathKind::Missing},
        {"file/below", PathKind::Missing},  // ENOTDIR
        {"folder-link/", PathKind::Link},   // a trailing separator does not reach the target
    };
    for (const auto& c : cases) {
        const auto kind = ops_.path_kind(win(c.rel));
        ASSERT_TRUE(kind.has_value()) << c.rel << ": " << kind.error().message;
        EXPECT_EQ(*kind, c.kind) << c.rel;
    }
}

TEST_F(PosixFsOpsTest, CreateFolderMakesExactlyOneLevel) {
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "create_plain_folder" : "create_folder");
        const std::string name = plain ? "plain" : "secured";
        const auto create = [&](std::string_view rel) {
            return plain ? ops_.create_plain_folder(win(rel)) : ops_.create_folder(win(rel), "D:PAI(A;OICI;FA;;;OW)");
        };

        ASSERT_TRUE(create(name).has_value());
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(native(name))));
        if (!plain) {
            EXPECT_EQ(fs::status(native(name)).permissions() & fs::perms::all, fs::perms::owner_all);
        }

        // An existing folder: ERROR_ALREADY_EXISTS, and the folder keeps its contents.
        write(name + "/kept", "k");
        const auto again = create(name);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), Error::win32(183, again.error().message));
        EXPECT_EQ(read(name + "/kept"), "k");

        // A missing parent: ERROR_PATH_NOT_FOUND, nothing made.
        const auto deep = create(name + "-missing/child");
        ASSERT_FALSE(deep.has_value());
        EXPECT_EQ(deep.error().code, 3u);
        EXPECT_FALSE(present(name + "-missing"));
    }

    // A dangling link at the name is an existing object, and stays one.
    link("dangling", native("target"));
    const auto onto_link = ops_.create_plain_folder(win("dangling"));
    ASSERT_FALSE(onto_link.has_value());
    EXPECT_EQ(onto_link.error().code, 183u);
    EXPECT_FALSE(present("target"));
}

TEST_F(PosixFsOpsTest, WriteFileKeepsAVerifiedFileAndCreatesParents) {
    // Several buffers' worth, delivered in uneven pieces.
    const std::string bytes = pattern(2 * mib + 12345);
    BytesReader source(bytes, 700'001);
    const auto outcome = ops_.write_file(source, win("a/b/c/app.bin"), entry_for(bytes));
    ASSERT_EQ(outcome.kind, WriteOutcome::Kind::Written) << outcome.error.message;
    EXPECT_EQ(read("a/b/c/app.bin"), bytes);

    // A zero-length entry gives an empty file.
    BytesReader empty("");
    EXPECT_EQ(ops_.write_file(empty, win("a/empty"), entry_for("")).kind, WriteOutcome::Kind::Written);
    EXPECT_EQ(read("a/empty"), "");
}

// Each file's data starts on its way to the disk as it is written, and its
// write-out covers the whole file once its last chunk is in: one call for a
// file of one chunk; a file of several starts what it has as each further
// chunk comes. A write-out that fails is the outcome, and no file is left.
TEST_F(PosixFsOpsTest, WriteFileWritesEachFileOutOnceItsLastChunkIsIn) {
    const off_t one = static_cast<off_t>(copy_buffer_size);
    const struct {
        const char* what;
        std::size_t size;
        std::vector<WriteBackCall> calls;
    } cases[] = {
        {"a small file", 100, {{0, 0}}},
        {"exactly one chunk", copy_buffer_size, {{0, 0}}},
        {"three chunks", 2 * copy_buffer_size + 7, {{0, one}, {one, one}, {0, 0}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = pattern(c.size);
        const std::string rel = "written/" + std::to_string(n++);
        BytesReader source(bytes);
        record_write_back = true;
        write_back_calls.clear();
        const auto outcome = ops_.write_file(source, win(rel), entry_for(bytes));
        record_write_back = false;
        ASSERT_EQ(outcome.kind, WriteOutcome::Kind::Written) << outcome.error.message;
        EXPECT_EQ(write_back_calls, c.calls);
        EXPECT_EQ(read(rel), bytes);
    }

    fail_whole_file_write_back = true;
    const std::string bytes = pattern(5000);
    BytesReader source(bytes);
    const auto outcome = ops_.write_file(source, win("written/full"), entry_for(bytes));
    ASSERT_EQ(outcome.kind, WriteOutcome::Kind::Failed);
    EXPECT_EQ(outcome.error.code, 112u);  // ERROR_DISK_FULL
    EXPECT_FALSE(present("written/full"));
}

// The flush that makes written files durable is asked of a real folder only:
// not of a link to one, nor of a name with nothing there.
TEST_F(PosixFsOpsTest, FlushWrittenFilesNeedsThePlainFolderItself) {
    const std::string bytes = pattern(5000);
    BytesReader source(bytes);
    ASSERT_EQ(ops_.write_file(source, win("staging/data/x.bin"), entry_for(bytes)).kind, WriteOutcome::Kind::Written);
    const Status flushed = ops_.flush_written_files(win("staging"));
    EXPECT_TRUE(flushed.has_value()) << flushed.error().message;
    EXPECT_EQ(read("staging/data/x.bin"), bytes);

    link("linked", native("staging"));
    const Status through_link = ops_.flush_written_files(win("linked"));
    EXPECT_FALSE(through_link.has_value());
    const Status missing = ops_.flush_written_files(win("nothing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, 2u);
    EXPECT_EQ(ops_.flush_written_files(win("nothing") + std::string(1, '\0')).error(),
              Error::other("path holds a NUL character"));
}

TEST_F(PosixFsOpsTest, WriteFileMismatchLeavesNoFile) {
    const std::string bytes = pattern(mib + 3);
    std::string changed = bytes;
    changed[mib + 1] ^= 0x01;
    const struct {
        const char* what;
        std::string delivered;
    } cases[] = {
        {"one byte more", bytes + "x"},
        {"one byte fewer", bytes.substr(0, bytes.size() - 1)},
        {"one byte changed", changed},
        {"nothing at all", ""},
    };
    for (const auto& c : cases) {
        BytesReader source(c.delivered);
        const auto outcome = ops_.write_file(source, win("out/f.bin"), entry_for(bytes));
        EXPECT_EQ(outcome.kind, WriteOutcome::Kind::Mismatch) << c.what;
        EXPECT_FALSE(present("out/f.bin")) << c.what;
    }
}

TEST_F(PosixFsOpsTest, WriteFileSourceErrorIsPassedOnAndLeavesNoFile) {
    const std::string bytes = pattern(3 * mib);
    BytesReader source(bytes, mib, 2 * mib);
    const auto outcome = ops_.write_file(source, win("f.bin"), entry_for(bytes));
    ASSERT_EQ(outcome.kind, WriteOutcome::Kind::Failed);
    EXPECT_EQ(outcome.error, Error::invalid_data("inflate: Data"));
    EXPECT_FALSE(present("f.bin"));
}

TEST_F(PosixFsOpsTest, WriteFileNeverReplacesOrFollowsWhatIsThere) {
    write("existing", "old");
    fs::create_directory(native("folder"));
    write("outside", "outside");
    link("file-link", native("outside"));
    link("dangling", native("would-be-created"));

    const std::string bytes = "new";
    for (const char* rel : {"existing", "folder", "file-link", "dangling"}) {
        BytesReader source(bytes);
        const auto outcome = ops_.write_file(source, win(rel), entry_for(bytes));
        ASSERT_EQ(outcome.kind, WriteOutcome::Kind::Failed) << rel;
        EXPECT_EQ(outcome.error.code, 80u) << rel;  // ERROR_FILE_EXISTS
    }
    EXPECT_EQ(read("existing"), "old");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(native("folder"))));
    EXPECT_EQ(read("outside"), "outside");
    EXPECT_EQ(fs::read_symlink(native("file-link")), native("outside"));
    EXPECT_EQ(fs::read_symlink(native("dangling")), native("would-be-created"));
    EXPECT_FALSE(present("would-be-created"));

    // A parent that is a file, or a file further up: Failed with
    // ERROR_PATH_NOT_FOUND, as on Windows, and nothing created.
    for (const char* rel : {"existing/f", "existing/x/f"}) {
        BytesReader source(bytes);
        const auto below_file = ops_.write_file(source, win(rel), entry_for(bytes));
        EXPECT_EQ(below_file.kind, WriteOutcome::Kind::Failed) << rel;
        EXPECT_EQ(below_file.error.code, 3u) << rel;
    }
    EXPECT_EQ(read("existing"), "old");
}

TEST_F(PosixFsOpsTest, FileMatchesOnlyARegularFileWithTheEntrysContent) {
    const std::string bytes = pattern(2 * mib + 7);
    write("good", bytes);
    std::string changed = bytes;
    changed[5] ^= 0x40;
    write("changed", changed);
    write("short", bytes.substr(1));
    fs::create_directory(native("folder"));
    link("link-to-good", native("good"));

    const struct {
        const char* rel;
        bool matches;
    } cases[] = {
        {"good", true},    {"changed", false},      {"short", false},
        {"folder", false}, {"link-to-good", false}, {"missing", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ops_.file_matches(win(c.rel), entry_for(bytes)), c.matches) << c.rel;

    // The empty file against the empty entry.
    write("empty", "");
    EXPECT_TRUE(ops_.file_matches(win("empty"), entry_for("")));

    // Around the one read a small file takes: a file that fills the buffer
    // exactly is read once more to see its end, and one byte more or less
    // never matches.
    for (const std::size_t size : {std::size_t{100}, copy_buffer_size - 1, copy_buffer_size, copy_buffer_size + 1}) {
        const std::string content = pattern(size + 1);
        write("sized", content.substr(0, size));
        EXPECT_TRUE(ops_.file_matches(win("sized"), entry_for(content.substr(0, size)))) << size;
        EXPECT_FALSE(ops_.file_matches(win("sized"), entry_for(content.substr(0, size - 1)))) << size;
        EXPECT_FALSE(ops_.file_matches(win("sized"), entry_for(content))) << size;
    }
}

TEST_F(PosixFsOpsTest, MovePathMovesLinksAsThemselvesAndNeverReplaces) {
    write("src/inside", "i");
    ASSERT_TRUE(ops_.move_path(win("src"), win("dst")).has_value());
    EXPECT_EQ(read("dst/inside"), "i");
    EXPECT_FALSE(present("src"));

    // rename(2) alone would replace an empty folder or a file at the target.
    fs::create_directory(native("empty-target"));
    write("file-a", "a");
    write("file-b", "b");
    const struct {
        const char* from;
        const char* to;
    } refused[] = {{"dst", "empty-target"}, {"file-a", "file-b"}, {"file-a", "dst"}};
    for (const auto& c : refused) {
        const auto moved = ops_.move_path(win(c.from), win(c.to));
        ASSERT_FALSE(moved.has_value()) << c.from << " -> " << c.to;
        EXPECT_EQ(moved.error().code, 183u);
    }
    EXPECT_EQ(read("dst/inside"), "i");
    EXPECT_TRUE(fs::is_empty(native("empty-target")));
    EXPECT_EQ(read("file-a"), "a");
    EXPECT_EQ(read("file-b"), "b");

    // A link moves as itself; its target stays where it is.
    link("link", native("dst"));
    ASSERT_TRUE(ops_.move_path(win("link"), win("link-moved")).has_value());
    EXPECT_EQ(fs::read_symlink(native("link-moved")), native("dst"));
    EXPECT_EQ(read("dst/inside"), "i");

    const auto missing = ops_.move_path(win("missing"), win("anything"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, 2u);
}

TEST_F(PosixFsOpsTest, MovePathDoesNotCrossVolumes) {
    const fs::path other = "/dev/shm";
    struct stat here {
    }, there{};
    if (::stat(root_.c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm to move to";
    }
    write("file", "x");
    const fs::path target = other / ("toravine-fsops-" + root_.filename().string());
    const auto moved = ops_.move_path(win("file"), target.string());
    std::error_code ignored;
    fs::remove(target, ignored);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().code, 17u);  // ERROR_NOT_SAME_DEVICE
    EXPECT_EQ(read("file"), "x");
}

TEST_F(PosixFsOpsTest, RenameFolderMovesOnlyAPlainFolder) {
    write("plain/inside", "i");
    ASSERT_TRUE(ops_.rename_folder(win("plain"), win("renamed")).has_value());
    EXPECT_EQ(read("renamed/inside"), "i");
    EXPECT_FALSE(present("plain"));

    link("folder-link", native("renamed"));
    write("file", "f");
    for (const char* rel : {"folder-link", "file"}) {
        const auto renamed = ops_.rename_folder(win(rel), win("elsewhere"));
        ASSERT_FALSE(renamed.has_value()) << rel;
        EXPECT_EQ(renamed.error(), Error::other("not a plain folder")) << rel;
        EXPECT_FALSE(present("elsewhere")) << rel;
    }
    EXPECT_EQ(fs::read_symlink(native("folder-link")), native("renamed"));
    EXPECT_EQ(read("renamed/inside"), "i");

    // An existing target, even an empty folder, is never replaced.
    fs::create_directory(native("taken"));
    const auto onto = ops_.rename_folder(win("renamed"), win("taken"));
    ASSERT_FALSE(onto.has_value());
    EXPECT_EQ(onto.error().code, 183u);
    EXPECT_EQ(read("renamed/inside"), "i");
    EXPECT_TRUE(fs::is_empty(native("taken")));

    const auto missing = ops_.rename_folder(win("missing"), win("x"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, 2u);
}

TEST_F(PosixFsOpsTest, RemoveTreeDeletesLinksAsThemselves) {
    write("outside/keep", "k");
    write("tree/a/b/file", "f");
    write("tree/read-only", "r");
    fs::permissions(native("tree/read-only"), fs::perms::owner_read | fs::perms::group_read);
    fs::create_directories(native("tree/a/empty"));
    link("tree/a/folder-link", native("outside"));
    link("tree/file-link", native("outside/keep"));
    link("tree/dangling", native("nowhere"));

    EXPECT_EQ(ops_.remove_tree(win("tree")), std::vector<std::string>{});
    EXPECT_FALSE(present("tree"));
    EXPECT_EQ(read("outside/keep"), "k");

    // A link as the path itself, and a single file.
    link("top-link", native("outside"));
    EXPECT_EQ(ops_.remove_tree(win("top-link")), std::vector<std::string>{});
    EXPECT_FALSE(present("top-link"));
    EXPECT_EQ(read("outside/keep"), "k");
    EXPECT_EQ(ops_.remove_tree(win("outside/keep")), std::vector<std::string>{});
    EXPECT_FALSE(present("outside/keep"));

    EXPECT_EQ(ops_.remove_tree(win("missing")), std::vector<std::string>{});
}

TEST_F(PosixFsOpsTest, RemoveTreeListsWhatStaysFilesBeforeTheirFolders) {
    write("A/B/F", "f");
    write("A/B/gone", "g");
    write("A/also-gone", "g");
    if (!set_immutable(native("A/B/F"), true)) {
        GTEST_SKIP() << "cannot make a file undeletable here (no FS_IMMUTABLE_FL support or capability)";
    }
    const std::vector<std::string> expected = {win("A/B/F"), win("A/B"), win("A")};
    EXPECT_EQ(ops_.remove_tree(win("A")), expected);
    EXPECT_EQ(read("A/B/F"), "f");
    EXPECT_FALSE(present("A/B/gone"));
    EXPECT_FALSE(present("A/also-gone"));
}

TEST_F(PosixFsOpsTest, RemoveTreeInsideActsOnlyInsideAPlainFolder) {
    write("home/data/a/f", "f");
    write("home/data/ro", "r");
    fs::permissions(native("home/data/ro"), fs::perms::owner_read);
    write("home/beside", "b");
    write("target/data/keep", "k");
    link("home/data/link", native("target"));

    EXPECT_EQ(ops_.remove_tree_inside(win("home"), "data"), std::vector<std::string>{});
    EXPECT_FALSE(present("home/data"));
    EXPECT_EQ(read("home/beside"), "b");
    EXPECT_EQ(read("target/data/keep"), "k");
    // Nothing by that name, or no folder at all: nothing to remove.
    EXPECT_EQ(ops_.remove_tree_inside(win("home"), "data"), std::vector<std::string>{});
    EXPECT_EQ(ops_.remove_tree_inside(win("missing"), "data"), std::vector<std::string>{});
    EXPECT_EQ(ops_.remove_tree_inside(win("home/beside/below"), "data"), std::vector<std::string>{});

    // A real symbolic link as the folder is refused, and its target keeps
    // the object of that name; so is a file.
    link("home-link", native("target"));
    for (const char* refused : {"home-link", "home/beside"}) {
        const auto result = ops_.remove_tree_inside(win(refused), "data");
        EXPECT_EQ(result, std::unexpected(Error::other("not a plain folder"))) << refused;
    }
    EXPECT_EQ(read("target/data/keep"), "k");
    EXPECT_TRUE(present("home-link"));

    for (const char* name : {"", ".", "..", "a\\b", "a/b"}) {
        const auto result = ops_.remove_tree_inside(win("target"), name);
        EXPECT_EQ(result, std::unexpected(Error::other("not a single name"))) << name;
    }
    EXPECT_EQ(read("target/data/keep"), "k");
}

TEST_F(PosixFsOpsTest, RemoveTreeInsideListsWhatStaysUnderTheFolderAsGiven) {
    write("home/data/B/F", "f");
    write("home/data/gone", "g");
    if (!set_immutable(native("home/data/B/F"), true)) {
        GTEST_SKIP() << "cannot make a file undeletable here (no FS_IMMUTABLE_FL support or capability)";
    }
    const std::vector<std::string> expected = {win("home/data/B/F"), win("home/data/B"), win("home/data")};
    EXPECT_EQ(ops_.remove_tree_inside(win("home"), "data"), expected);
    EXPECT_FALSE(present("home/data/gone"));
}

// The names of a folder in the order the system lists them.
std::vector<std::string> system_order(const fs::path& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// A name that is not valid UTF-8 is a name like any other here: it goes,
// and every folder that stays is still listed after its contents, once.
TEST_F(PosixFsOpsTest, RemoveTreeListsFoldersAfterTheirContentsBesideInvalidNames) {
    write("A/bad\xFF", "x");
    write("A/B/F", "f");
    write("A/B/bad\xFE", "x");
    write("A/C/bad\xFF", "x");
    if (!set_immutable(native("A/B/F"), true)) {
        GTEST_SKIP() << "cannot make a file undeletable here (no FS_IMMUTABLE_FL support or capability)";
    }
    const std::vector<std::string> expected = {win("A/B/F"), win("A/B"), win("A")};
    EXPECT_EQ(ops_.remove_tree(win("A")), expected);
    EXPECT_EQ(system_order(native("A")), std::vector<std::string>{"B"});
    EXPECT_EQ(system_order(native("A/B")), std::vector<std::string>{"F"});
}

// A NUL inside a path would end it early for the system, which would then
// act on the shorter path: every operation refuses such a path instead.
TEST_F(PosixFsOpsTest, APathWithANulIsRefusedNotCutShort) {
    const std::string bytes = "content";
    write("victim/inside", bytes);
    const std::string victim = win("victim");
    const std::string with_nul = victim + std::string(1, '\0') + "\\inside";
    const std::string new_with_nul = win("new") + std::string(1, '\0') + "x";
    const std::string refused = "path holds a NUL character";

    const auto kind = ops_.path_kind(with_nul);
    ASSERT_FALSE(kind.has_value());
    EXPECT_EQ(kind.error(), Error::other(refused));
    const auto listed = ops_.list_folder(with_nul);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), Error::other(refused));

    const struct {
        const char* what;
        std::function<Status()> call;
    } changes[] = {
        {"create_folder", [&] { return ops_.create_folder(new_with_nul, "D:P"); }},
        {"create_plain_folder", [&] { return ops_.create_plain_folder(new_with_nul); }},
        {"move_path from", [&] { return ops_.move_path(with_nul, win("moved")); }},
        {"move_path to", [&] { return ops_.move_path(win("victim/inside"), new_with_nul); }},
        {"rename_folder from", [&] { return ops_.rename_folder(victim + std::string(1, '\0'), win("moved")); }},
        {"rename_folder to", [&] { return ops_.rename_folder(victim, new_with_nul); }},
    };
    for (const auto& c : changes) {
        const Status done = c.call();
        ASSERT_FALSE(done.has_value()) << c.what;
        EXPECT_EQ(done.error(), Error::other(refused)) << c.what;
    }

    BytesReader source(bytes);
    const auto outcome = ops_.write_file(source, new_with_nul, entry_for(bytes));
    EXPECT_EQ(outcome.kind, WriteOutcome::Kind::Failed);
    EXPECT_EQ(outcome.error, Error::other(refused));
    // The file before the NUL matches the entry, but the path names something else.
    EXPECT_FALSE(ops_.file_matches(victim + "\\inside" + std::string(1, '\0') + "x", entry_for(bytes)));
    EXPECT_EQ(ops_.remove_tree(with_nul), std::vector<std::string>{with_nul});

    // Nothing was made, moved or deleted.
    EXPECT_EQ(read("victim/inside"), bytes);
    EXPECT_FALSE(present("new"));
    EXPECT_FALSE(present("moved"));
}

// A listing that fails part-way: what was listed is dealt with, and each
// folder that stays is recorded after everything recorded inside it.
TEST_F(PosixFsOpsTest, RemoveTreeRecordsAFolderWhoseListingBrokeOffAfterItsEntries) {
    write("A/B/x0", "");
    write("A/B/x1", "");
    write("A/B/x2", "");
    const auto fail_listing_after = [&](std::string_view rel, int entries) {
        struct stat st {};
        ASSERT_EQ(::stat(native(rel).c_str(), &st), 0);
        readdir_faults.push_back({st.st_dev, st.st_ino, entries});
    };
    fail_listing_after("A", 1);    // lists B, then fails
    fail_listing_after("A/B", 1);  // lists one file, then fails

    const std::vector<std::string> left = ops_.remove_tree(win("A"));
    readdir_faults.clear();
    EXPECT_EQ(left, (std::vector<std::string>{win("A/B"), win("A")}));
    // The one file that was listed went; the two the listing never reached stayed.
    EXPECT_EQ(system_order(native("A/B")).size(), 2u);
}

TEST_F(PosixFsOpsTest, ListFolderGivesNamesAndKindsWithoutFollowingLinks) {
    for (int i = 0; i < 20; ++i) write("list/file" + std::to_string(i), "");
    fs::create_directory(native("list/sub"));
    link("list/link", native("list/sub"));
    link("list/dangling", native("nowhere"));

    const auto items = ops_.list_folder(win("list"));
    ASSERT_TRUE(items.has_value()) << items.error().message;
    std::vector<std::string> names;
    for (const auto& item : *items) {
        names.push_back(item.name);
        EXPECT_TRUE(item.name_valid) << item.name;
        ASSERT_TRUE(item.kind.has_value()) << item.name;
        const PathKind expected = item.name == "sub"                               ? PathKind::Folder
                                  : item.name == "link" || item.name == "dangling" ? PathKind::Link
                                                                                   : PathKind::File;
        EXPECT_EQ(*item.kind, expected) << item.name;
    }
    EXPECT_EQ(names, system_order(native("list")));

    // A link to a folder is not listed through, nor is a file or nothing.
    for (const char* rel : {"list/link", "list/file0", "missing"}) {
        EXPECT_FALSE(ops_.list_folder(win(rel)).has_value()) << rel;
    }
    const auto missing = ops_.list_folder(win("missing"));
    EXPECT_TRUE(is_missing_object_error(missing.error().code));
}

TEST_F(PosixFsOpsTest, ListFolderReplacesInvalidUtf8) {
    const struct {
        std::string raw;
        std::string shown;
        bool valid;
    } cases[] = {
        {"plain", "plain", true},
        {"\xC3\xA7\xC3\xA3o-\xE2\x82\xAC-\xF0\x9F\x98\x80", "\xC3\xA7\xC3\xA3o-\xE2\x82\xAC-\xF0\x9F\x98\x80", true},
        {"bad\xFF", "bad\xEF\xBF\xBD", false},
        {"cut\xE2\x82", "cut\xEF\xBF\xBD", false},                              // one U+FFFD for the truncated sequence
        {"sur\xED\xA0\x80", "sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // an encoded surrogate
        {"over\xC0\xAF", "over\xEF\xBF\xBD\xEF\xBF\xBD", false},                // an overlong '/'
        {"big\xF4\x90\x80\x80", "big\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        fs::create_directory(native("names"));
        write("names/" + c.raw, "");
        const auto items = ops_.list_folder(win("names"));
        ASSERT_TRUE(items.has_value());
        ASSERT_EQ(items->size(), 1u);
        EXPECT_EQ(items->front().name, c.shown) << c.shown;
        EXPECT_EQ(items->front().name_valid, c.valid) << c.shown;
        fs::remove_all(native("names"));
    }
}

TEST_F(PosixFsOpsTest, TryLockFileIsExclusiveUntilLetGoAndRefusesWhatIsNotAPlainFile) {
    auto first = ops_.try_lock_file(win("deploy.lock"));
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_TRUE(*first);
    const auto second = ops_.try_lock_file(win("deploy.lock"));
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(*second);
    first->reset();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / "deploy.lock")));
    const auto again = ops_.try_lock_file(win("deploy.lock"));
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(*again);

    fs::create_directory(root_ / "folder");
    fs::create_symlink(root_ / "target.lock", root_ / "link.lock");  // dangling: must not be created through
    for (const char* name : {"folder", "link.lock", "missing/deploy.lock"}) {
        EXPECT_FALSE(ops_.try_lock_file(win(name)).has_value()) << name;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "target.lock")));
}

}  // namespace
}  // namespace toravine
