// The Windows file-system operations and SHA-256 on a real Win32 file
// system. Each test works in its own folder under the temporary folder.
// Behaviour this system cannot produce (links made through Win32, the
// extended delete disposition, stored descriptors, names that are not valid
// UTF-16) is probed first and the test is skipped with the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/acl.h"
#include "base/ascii.h"
#include "fs/object_kind.h"
#include "base/sha256.h"
#include "temp_path.h"
#include "win/acl_readers.h"
#include "win/delete_file.h"
#include "win/fsops.h"
#include "win/handles.h"
#include "win/wide.h"
#include "win/windows_api.h"
#include "fs/winpath.h"

#include <aclapi.h>
#include <sddl.h>

namespace toravine {
namespace {

using win::UniqueFile;

// The write tests measure content against this unit: exactly one, one byte past it, and two and a
// half times it, so the end of the content falls both on and off a mebibyte boundary.
constexpr std::size_t mib = 1024 * 1024;
// A holder opened with this mode does not stop another opener from deleting the object. Tests that
// need a deletion to be refused hold the object with a narrower mode instead.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The conversion result is dereferenced unchecked, so the path must be valid UTF-8. Tests of
// malformed names pass their bytes straight to fs_ and do not go through this helper.
std::wstring wide(std::string_view path) {
    return *win::to_wide(path);
}

// The test's own objects are made and checked under their exact names: the
// "\\?\" form keeps a trailing dot or space that Win32 would trim.
std::wstring exact(std::string_view path) {
    // The prefix turns off Win32 path normalisation, so the path has to be absolute, use
    // backslashes and hold no "." or ".." parts. It must not carry the prefix already, since that
    // would double it.
    return L"\\\\?\\" + wide(path);
}

// The vector is filled from the view's range, so the length comes from the view and no terminator
// is added: "abc" gives the three bytes 61, 62, 63 in hexadecimal, and "" gives an empty vector.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Deterministic bytes that differ from position to position.
std::vector<std::uint8_t> sample_bytes(std::size_t size, std::uint32_t seed = 1) {
    std::vector<std::uint8_t> out(size);
    // The seed is the whole state, so the same size and seed give the same bytes on each run, and
    // a failure can be repeated.
    std::uint32_t state = seed;
    for (auto& byte : out) {
        // Unsigned arithmetic wraps modulo 2^32, which is well defined. Seed 1 gives 1664525 +
        // 1013904223 = 1015568748, or 0x3C88596C, as the first state.
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after a few steps.
        // From the state 0x3C88596C the byte is 0x3C.
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return out;
}

// Size and digest are both computed from the given content, so this is the entry a faithful
// delivery must meet. The path is passed beside the entry in the calls below, which is why a fixed
// "x" serves for all of them.
ManifestEntry entry_for(const std::vector<std::uint8_t>& content) {
    return ManifestEntry{"x", content.size(), sha256(content)};
}

// Hands out its bytes in pieces of at most `piece` bytes.
class MemoryReader final : public ByteReader {
public:
    // The reader owns its bytes, so a test can still compare the file with its own vector
    // afterwards. The default piece sets no limit of its own: a read is then bounded by the buffer
    // and what is left.
    explicit MemoryReader(std::vector<std::uint8_t> data, std::size_t piece = SIZE_MAX)
        : data_(std::move(data)), piece_(piece) {}
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        // The smallest of three limits wins: with a piece of 65539 bytes and a 1 MiB buffer, a
        // read yields 65539 until less than that remains. position_ grows by no more than what is
        // left, so the subtraction cannot wrap.
        const std::size_t count = std::min({buffer.size(), piece_, data_.size() - position_});
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(position_), count, buffer.begin());
        position_ += count;
        // Once the data is used up the count is 0, which tells the consumer that the source has
        // ended without an error.
        return count;
    }

private:
    std::vector<std::uint8_t> data_;
    std::size_t piece_;
    std::size_t position_ = 0;
};

// Delivers `good` bytes, then fails.
class FailingReader final : public ByteReader {
public:
    explicit FailingReader(std::size_t good) : good_(good) {}
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        // The check comes before any copying, so the error arrives on the read after the last good
        // byte. With good_ at 10 and a larger buffer, the first read returns 10 and the second
        // fails; with 0 the very first read fails.
        if (good_ == 0) return fail(Error::win32(ERROR_CRC, "source"));
        const std::size_t count = std::min(buffer.size(), good_);
        // The value of the bytes does not matter, since the tests using this reader expect the
        // source error and not a verdict on content.
        std::fill_n(buffer.begin(), count, std::uint8_t{7});
        good_ -= count;
        return count;
    }

private:
    std::size_t good_;
};

// GetFileAttributesW describes a link itself and not its target, so the link tests can look for
// the reparse bit here. A failure of any sort comes back as INVALID_FILE_ATTRIBUTES.
DWORD attributes_of(const std::string& path) {
    return ::GetFileAttributesW(exact(path).c_str());
}

// Whatever makes the attribute query fail counts as absence. A link whose target is gone still
// counts as present, because the link is what is queried.
bool exists(const std::string& path) {
    return attributes_of(path) != INVALID_FILE_ATTRIBUTES;
}

// The ASSERT macros return from this helper alone, so the helper must return void, and a failure
// here marks the test as failed without ending the test body by itself.
void put_file(const std::string& path, const std::vector<std::uint8_t>& content, DWORD attributes = 0) {
    // CREATE_NEW refuses a name that is already taken, so a test cannot build on a leftover by
    // accident. A read-only attribute given at creation does not stop this handle from writing the
    // content.
    UniqueFile file(::CreateFileW(exact(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file) << path << " error " << ::GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
    // WriteFile can report success with fewer bytes than asked for, so the count is checked
    // separately.
    ASSERT_EQ(written, content.size());
}

// No value means the file could not be opened or read, while an empty file gives an empty vector.
// One comparison with the expected bytes therefore checks that the file is there as well as what
// it holds.
std::optional<std::vector<std::uint8_t>> content_of(const std::string& path) {
    UniqueFile file(::CreateFileW(exact(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    if (!file) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
        DWORD count = 0;
        if (!::ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &count, nullptr)) {
            return std::nullopt;
        }
        // For a file opened this way, a successful read of zero bytes is the end of the file. The
        // collected bytes are returned only from here, so a read error part way gives no value
        // instead of a shortened content.
        if (count == 0) return out;
        out.insert(out.end(), chunk.begin(), chunk.begin() + count);
    }
}

// CreateDirectoryW makes one level and fails on an existing name, so tests have to build their
// trees from the top down and use each name once.
void make_folder(const std::string& path) {
    ASSERT_TRUE(::CreateDirectoryW(exact(path).c_str(), nullptr)) << path << " error " << ::GetLastError();
}

// The object stays held for as long as the returned handle lives, and the inner blocks in the
// tests mark where a hold ends. Backup semantics are needed to open folders. A failed open gives
// an empty handle, which callers check before relying on the hold.
UniqueFile hold_open(const std::string& path, DWORD access, DWORD share) {
    return UniqueFile(
        ::CreateFileW(exact(path).c_str(), access, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// True when nobody else holds the object open: an open that shares nothing succeeds.
bool nobody_holds(const std::string& path) {
    // The temporary handle closes at the end of this statement, so the check leaves no hold
    // behind. A missing object or a refused open also gives false, and a handle that asked for no
    // read, write or delete access would go unnoticed.
    return static_cast<bool>(hold_open(path, GENERIC_READ, 0));
}

// The framework builds a new fixture object for each test, so the tests share no folder and no
// file-system object. Paths come from at(), the object under test is fs_, and the helpers above
// set up and check the disk through Win32 directly, so that fs_ does not vouch for itself.
class FsOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // root_ is stored before the folder is made, so TearDown knows the path even when the
        // creation fails. A fatal failure in here makes the framework pass over the test body.
        root_ = test::unique_temp_path("toravine-fsops");
        make_folder(root_);
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed test. What remove_tree reports is dropped
        // here, so leftovers in the temporary folder do not turn a passing test into a failing
        // one.
        if (!root_.empty()) fs_.remove_tree(root_);
    }

    // The relative part may name several levels, as in "a\\b\\c". The path is only composed, so
    // parents that a test needs have to be made first.
    std::string at(std::string_view relative) const { return winpath::join(root_, relative); }

    // The system's refusal of the POSIX delete disposition, probed on a
    // scratch file; none when the system takes it.
    std::optional<DWORD> posix_disposition_refusal() const {
        // The probe file has a fixed name and is made with CREATE_NEW, so it must be gone again
        // before another probe could run in the same folder.
        const std::string probe = at("posix-disposition-probe");
        put_file(probe, bytes_of("p"));
        const UniqueFile file = hold_open(probe, DELETE, share_all);
        // When the probe cannot even be opened for deletion, that error is returned as the
        // refusal, so callers then follow the branch for the legacy behaviour.
        if (!file) return ::GetLastError();
        DWORD flags = 0x1 | 0x2 | 0x10;  // delete, POSIX semantics, ignore read-only
        // The request is passed as a cast class number and a bare DWORD of flags, so the probe
        // compiles without the extended declarations. On success the probe file goes away when
        // this handle closes.
        if (::SetFileInformationByHandle(file.get(), static_cast<FILE_INFO_BY_HANDLE_CLASS>(21), &flags,
                                         sizeof flags)) {
            return std::nullopt;
        }
        // The error has to be read before the clean-up below, because DeleteFileW may overwrite
        // the thread's last error.
        const DWORD refusal = ::GetLastError();
        ::DeleteFileW(exact(probe).c_str());
        return refusal;
    }

    win::WinFsOps fs_;
    std::string root_;
};

// ---------------------------------------------------------------- SHA-256

TEST(Sha256Win, KnownVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // The inputs differ in how padding falls. The empty text is padding alone, "abc" fits one
    // 64-byte block, and the third text is 56 bytes long: with the marker byte and the 8-byte
    // length that makes 65, which forces a second block.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex_lower(sha256(bytes_of(c.input))), c.digest) << '"' << c.input << '"';
}

// A reusable CNG hash: one object for file after file, and a computation
// given up half-way dropped before the next.
TEST(Sha256Win, OneObjectServesDigestAfterDigest) {
    const char* abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const char* empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    Sha256 hasher;
    hasher.update(bytes_of("abc"));
    EXPECT_EQ(hex_lower(hasher.finish()), abc);
    // A second finish with no update between gives the digest of no bytes, so finish itself must
    // begin a fresh computation.
    EXPECT_EQ(hex_lower(hasher.finish()), empty);
    hasher.update(bytes_of("half of a file"));
    // Without the restart, the 14 bytes fed just above would still count, and the last digest
    // would not be that of "abc".
    hasher.restart();
    // The same three bytes arrive in two updates, so the result must depend on the byte stream and
    // not on how it was cut.
    hasher.update(bytes_of("a"));
    hasher.update(bytes_of("bc"));
    EXPECT_EQ(hex_lower(hasher.finish()), abc);
}

TEST(Sha256Win, IncrementalPiecesOfAMillionAs) {
    const std::vector<std::uint8_t> input(1'000'000, 'a');
    Sha256 hasher;
    // The span is a view into input and moves forward as pieces are taken, so input must stay
    // unchanged until the last update.
    std::span<const std::uint8_t> rest(input);
    // The pieces work around the 64-byte block: an empty update, then 1 + 63 to fill a block from
    // two sides, 64 for a whole one, and 65 to leave one byte over. Together they take 337622
    // bytes, and the update after the loop feeds the remaining 662378.
    for (std::size_t piece : {0u, 1u, 63u, 64u, 65u, 4096u, 333'333u}) {
        hasher.update(rest.first(piece));
        rest = rest.subspan(piece);
    }
    hasher.update(rest);
    EXPECT_EQ(hex_lower(hasher.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// ---------------------------------------------------------------- path_kind

TEST_F(FsOpsTest, PathKindOfFilesFoldersAndMissingPaths) {
    put_file(at("file.txt"), bytes_of("x"));
    make_folder(at("folder"));

    // A drive letter that names nothing on this machine.
    const DWORD drives = ::GetLogicalDrives();
    std::string unmapped;
    // Letters are tried from Y down to D and the first free one is taken. Bit 0 of the mask is
    // drive A, so D is bit 3 and Y is bit 24.
    for (char letter = 'Y'; letter >= 'D'; --letter) {
        if ((drives & (1u << (letter - 'A'))) == 0) {
            unmapped = std::string(1, letter) + ":\\nothing\\here";
            break;
        }
    }
    // With all 22 letters in use there is no path to test with, and the test fails here instead of
    // checking an empty path.
    ASSERT_FALSE(unmapped.empty());

    // A missing last name and a missing parent are different errors to Win32, as is a drive that
    // is not there. path_kind has to turn each of them into the value Missing and not into an
    // error.
    const std::pair<std::string, PathKind> cases[] = {
        {at("file.txt"), PathKind::File},          {at("folder"), PathKind::Folder}, {at("missing"), PathKind::Missing},
        {at("missing\\below"), PathKind::Missing}, {unmapped, PathKind::Missing},
    };
    for (const auto& [path, kind] : cases) {
        const auto result = fs_.path_kind(path);
        ASSERT_TRUE(result.has_value()) << path << ": " << result.error().code;
        EXPECT_EQ(*result, kind) << path;
    }

    // The byte 0xFF cannot occur in UTF-8, so there is no wide path to ask the system about. That
    // is an error of the kind Other and must not pass for a missing file.
    const auto invalid = fs_.path_kind(root_ + "\\bad\xff");
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error(), Error::other("path is not valid Unicode"));
}

// Links made through Win32, which Wine does not make.
class FsOpsLinkTest : public FsOpsTest {
protected:
    // Makes a folder link at `link` to `target`; skips the test when this system cannot.
    bool make_folder_link(const std::string& link, const std::string& target) {
        // False is returned when no link was made, and the test body has to act on it: GTEST_SKIP
        // returns from the function it stands in, so a skip in here would not end the test.
        return make_link(link, target, SYMBOLIC_LINK_FLAG_DIRECTORY);
    }
    bool make_file_link(const std::string& link, const std::string& target) { return make_link(link, target, 0); }
    // make_link fills this in before it returns false, and the tests put it into their skip
    // message.
    std::string reason_;

private:
    bool make_link(const std::string& link, const std::string& target, DWORD flags) {
        // The unprivileged flag asks for the link without the symbolic link privilege, which works
        // on systems in developer mode.
        if (!::CreateSymbolicLinkW(wide(link).c_str(), wide(target).c_str(),
                                   flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
            reason_ = "CreateSymbolicLinkW failed with " + std::to_string(::GetLastError()) +
                      "; the link rules are covered by the host tests";
            return false;
        }
        // Success alone is not proof: some systems report it and make nothing.
        const DWORD attributes = attributes_of(link);
        // INVALID_FILE_ATTRIBUTES has all bits set, the reparse bit among them, so it must be
        // ruled out before that bit means anything.
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            reason_ =
                "CreateSymbolicLinkW reported success but made no link; the link rules are covered by the "
                "host tests";
            return false;
        }
        return true;
    }
};

TEST_F(FsOpsLinkTest, LinksAreInspectedRenamedAndDeletedAsThemselves) {
    make_folder(at("target"));
    const auto kept = sample_bytes(100);
    put_file(at("target\\kept.bin"), kept);
    // Link support can be missing altogether, so each creation is checked and the test ends with
    // the reason as soon as one of them gives no link.
    if (!make_folder_link(at("link"), at("target"))) GTEST_SKIP() << reason_;
    if (!make_folder_link(at("dangling"), at("nowhere"))) GTEST_SKIP() << reason_;
    if (!make_file_link(at("file-link"), at("target\\kept.bin"))) GTEST_SKIP() << reason_;

    EXPECT_EQ(fs_.path_kind(at("link")), PathKind::Link);
    EXPECT_EQ(fs_.path_kind(at("dangling")), PathKind::Link);
    EXPECT_EQ(fs_.path_kind(at("file-link")), PathKind::Link);

    // The target's bytes fit the entry exactly, so only a check on the link itself can make this
    // false.
    EXPECT_FALSE(fs_.file_matches(at("file-link"), entry_for(kept)));

    // The link leads to a folder, yet it is not one itself. The rename has to refuse it, or the
    // link would move while the caller believes a folder did.
    const auto renamed = fs_.rename_folder(at("link"), at("renamed"));
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error(), Error::other("not a plain folder"));

    MemoryReader source(kept);
    // Opening a dangling link for creation could make a file at its target. The write has to fail
    // instead, and the line below shows that the link is still in place.
    EXPECT_EQ(fs_.write_file(source, at("dangling"), entry_for(kept)).kind, WriteOutcome::Kind::Failed);
    EXPECT_EQ(fs_.path_kind(at("dangling")), PathKind::Link);

    // A tree holding a link to another folder: the link goes, the other folder's content stays.
    make_folder(at("tree"));
    if (!make_folder_link(at("tree\\inner-link"), at("target"))) GTEST_SKIP() << reason_;
    EXPECT_TRUE(fs_.remove_tree(at("tree")).empty());
    EXPECT_FALSE(exists(at("tree")));
    EXPECT_EQ(content_of(at("target\\kept.bin")), kept);

    // Given a link as the top of the tree, the removal takes the link, and the file it points to
    // keeps its content.
    EXPECT_TRUE(fs_.remove_tree(at("file-link")).empty());
    EXPECT_EQ(content_of(at("target\\kept.bin")), kept);
}

// ---------------------------------------------------------------- create_folder

TEST_F(FsOpsTest, CreateFolderMakesOneLevelOnly) {
    // The text describes a protected DACL, one that takes nothing over from the parent, with full
    // access for the system, the administrators and the owner, inherited by files and folders
    // below.
    constexpr std::string_view sddl = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";
    ASSERT_TRUE(fs_.create_folder(at("made"), sddl).has_value());
    EXPECT_EQ(fs_.path_kind(at("made")), PathKind::Folder);
    ASSERT_TRUE(fs_.create_plain_folder(at("plain")).has_value());
    EXPECT_EQ(fs_.path_kind(at("plain")), PathKind::Folder);
    put_file(at("file"), bytes_of("x"));

    struct Case {
        std::string path;
        DWORD code;
    };
    // A file in the way gives the same error as a folder in the way. A missing parent gives a
    // different one, which lets a caller tell "taken" from "nowhere to put it".
    const Case cases[] = {
        {at("made"), ERROR_ALREADY_EXISTS},
        {at("file"), ERROR_ALREADY_EXISTS},
        {at("missing\\child"), ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Both ways of creating a folder run against the same path, so they have to agree on the
        // error for each case.
        const auto with_sddl = fs_.create_folder(c.path, sddl);
        ASSERT_FALSE(with_sddl.has_value()) << c.path;
        EXPECT_EQ(with_sddl.error().kind, ErrorKind::Win32);
        EXPECT_EQ(with_sddl.error().code, c.code) << c.path;
        const auto plain = fs_.create_plain_folder(c.path);
        ASSERT_FALSE(plain.has_value()) << c.path;
        EXPECT_EQ(plain.error().kind, ErrorKind::Win32);
        EXPECT_EQ(plain.error().code, c.code) << c.path;
    }
    // Neither call made the missing parent on its way to failing.
    EXPECT_FALSE(exists(at("missing")));
}

TEST_F(FsOpsTest, CreateFolderRejectsBadSecurityText) {
    const auto result = fs_.create_folder(at("never"), "D:(nonsense)");
    ASSERT_FALSE(result.has_value());
    // The text cannot be turned into a descriptor, so the error is of the kind Other although it
    // still carries a code. The folder must not appear with default security instead.
    EXPECT_EQ(result.error().kind, ErrorKind::Other);
    EXPECT_NE(result.error().code, 0u);
    EXPECT_FALSE(exists(at("never")));
}

// The DACL of `path` as SDDL text, or none.
std::optional<std::string> dacl_text(const std::string& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    // On success dacl points into the block that descriptor points to, so it is not freed on its
    // own.
    if (::GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &descriptor) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // Ownership is taken only after the call has succeeded. From here on, both the early return
    // and the normal one release the descriptor.
    win::UniqueLocal owned_descriptor(descriptor);
    win::UniqueLocal text;
    // The system allocates the text, and UniqueLocal releases it after the conversion to UTF-8 in
    // the return below.
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                reinterpret_cast<LPWSTR*>(text.put()), nullptr)) {
        return std::nullopt;
    }
    return win::from_wide(static_cast<const wchar_t*>(text.get()));
}

TEST_F(FsOpsTest, CreateFolderStoresTheDescriptorAndNeverChangesAnExistingOne) {
    constexpr std::string_view first = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";
    // This descriptor grants full access to everyone and so differs plainly from the first. If the
    // failed creation applied it, the text read back would change.
    constexpr std::string_view second = "D:PAI(A;OICI;FA;;;WD)";

    // Probe with CreateDirectoryW directly: does this system keep a descriptor at all?
    bool keeps_descriptors = false;
    {
        win::UniqueLocal probe_descriptor;
        ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(first).c_str(), SDDL_REVISION_1,
                                                                           probe_descriptor.put(), nullptr));
        // The structure only points to the descriptor, so probe_descriptor has to stay alive until
        // the folder has been created.
        SECURITY_ATTRIBUTES attributes{sizeof attributes, probe_descriptor.get(), FALSE};
        ASSERT_TRUE(::CreateDirectoryW(wide(at("probe")).c_str(), &attributes));
        // Comparing the text read back with the text put in is stricter than asking for any DACL.
        // A system that stores something else counts as not keeping descriptors.
        keeps_descriptors = dacl_text(at("probe")) == std::string(first);
    }

    ASSERT_TRUE(fs_.create_folder(at("made"), first).has_value());
    // This reading is the baseline for the check after the second creation, so it must be taken
    // before that call.
    const auto before = dacl_text(at("made"));
    ASSERT_TRUE(before.has_value());
    if (keeps_descriptors) {
        EXPECT_EQ(before, std::string(first));
    }
    // A second creation with another descriptor fails and leaves the first
    // one, in whatever form this system keeps it.
    const auto again = fs_.create_folder(at("made"), second);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, static_cast<std::uint32_t>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(dacl_text(at("made")), before);

    // The skip stands at the end, so the checks above have already run and count on any system.
    if (!keeps_descriptors) {
        GTEST_SKIP() << "this system does not keep the descriptor a folder is created with (read back: " << *before
                     << "); only the unchanged descriptor after the failed creation was checked";
    }
}

// ---------------------------------------------------------------- write_file

TEST_F(FsOpsTest, WriteFileKeepsOnlyExactContent) {
    enum class Delivery { Exact, OneMore, OneFewer, FirstChanged, LastChanged };
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t piece;  // largest piece the source hands out
        Delivery delivery;
    };
    // This is 2621440 bytes, so the content does not end on a whole mebibyte and takes several
    // rounds to write.
    constexpr std::size_t large = 2 * mib + mib / 2;
    const Case cases[] = {
        {"small", 5, SIZE_MAX, Delivery::Exact},
        {"empty", 0, SIZE_MAX, Delivery::Exact},
        {"large", large, SIZE_MAX, Delivery::Exact},
        {"large-in-small-pieces", large, 64 * 1024 + 3, Delivery::Exact},
        {"exactly-one-buffer", mib, SIZE_MAX, Delivery::Exact},
        {"small-one-more", 5, SIZE_MAX, Delivery::OneMore},
        {"empty-one-more", 0, SIZE_MAX, Delivery::OneMore},
        {"large-one-more", large, SIZE_MAX, Delivery::OneMore},
        {"buffer-one-more", mib, SIZE_MAX, Delivery::OneMore},
        {"small-one-fewer", 5, SIZE_MAX, Delivery::OneFewer},
        {"large-one-fewer", large, 4096, Delivery::OneFewer},
        {"small-changed", 5, SIZE_MAX, Delivery::FirstChanged},
        {"large-first-changed", large, SIZE_MAX, Delivery::FirstChanged},
        {"large-last-changed", large, SIZE_MAX, Delivery::LastChanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected content comes from the size alone. In each case the entry describes this
        // content, whatever the source then delivers.
        const auto content = sample_bytes(c.size, static_cast<std::uint32_t>(c.size) + 7);
        // The changes below are made to a copy. The entry keeps the promised size and digest, and
        // the source alone departs from them.
        auto delivered = content;
        switch (c.delivery) {
            case Delivery::Exact:
                break;
            case Delivery::OneMore:
                // The first bytes match the entry in full, so the surplus shows only if the writer
                // asks the source for more after the promised size.
                delivered.push_back(0x42);
                break;
            case Delivery::OneFewer:
                // pop_back, front and back need at least one byte, so the table pairs the empty
                // content with Exact and OneMore alone.
                delivered.pop_back();
                break;
            case Delivery::FirstChanged:
                // One flipped bit leaves the length right, so the digest alone can reveal it, here
                // in the first byte and in the last case in the final one.
                delivered.front() ^= 1;
                break;
            case Delivery::LastChanged:
                delivered.back() ^= 0x80;
                break;
        }
        const std::string path = at(c.name);
        MemoryReader source(delivered, c.piece);
        const WriteOutcome outcome = fs_.write_file(source, path, entry_for(content));
        if (c.delivery == Delivery::Exact) {
            ASSERT_EQ(outcome.kind, WriteOutcome::Kind::Written) << outcome.error.message;
            EXPECT_EQ(content_of(path), content);
            // The handle used for writing must be closed by the time the outcome is returned, or a
            // later move or deletion of the file could be refused.
            EXPECT_TRUE(nobody_holds(path));
        } else {
            // A delivery that is too long, too short or altered is a Mismatch and not Failed,
            // because neither the source nor the system reported an error.
            EXPECT_EQ(outcome.kind, WriteOutcome::Kind::Mismatch);
            // Under delete sharing a name stays visible until the last handle
            // closes, so its absence also shows the handle was released.
            EXPECT_FALSE(exists(path));
        }
    }
}

TEST_F(FsOpsTest, WriteFileCreatesMissingParentFolders) {
    const auto content = sample_bytes(300);
    make_folder(at("a"));
    MemoryReader source(content);
    // Only "a" exists, so three levels are missing. write_file makes them itself, unlike
    // create_folder, which refuses a missing parent.
    const std::string path = at("a\\b\\c\\d\\file.bin");
    ASSERT_EQ(fs_.write_file(source, path, entry_for(content)).kind, WriteOutcome::Kind::Written);
    EXPECT_EQ(content_of(path), content);
    EXPECT_EQ(fs_.path_kind(at("a\\b\\c\\d")), PathKind::Folder);
}

TEST_F(FsOpsTest, WriteFileFailsWithoutTouchingWhatIsThere) {
    const auto existing = bytes_of("already here");
    put_file(at("file"), existing);
    make_folder(at("folder"));
    put_file(at("folder\\inside"), existing);
    const auto content = sample_bytes(64);

    struct Case {
        std::string path;
        DWORD code;  // 0: any Win32 error
    };
    // The cases cover a taken name and a parent that cannot be a folder. For the name taken by a
    // folder the exact code is left open, and it is enough that the error is a Win32 one.
    const Case cases[] = {
        {at("file"), ERROR_FILE_EXISTS},
        {at("folder"), 0},
        {at("file\\below"), ERROR_PATH_NOT_FOUND},  // a parent that is a file
        {at("file\\deeper\\below"), ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Each case gets a new reader, because a reader that was partly used would deliver less
        // than the entry promises.
        MemoryReader source(content);
        const WriteOutcome outcome = fs_.write_file(source, c.path, entry_for(content));
        ASSERT_EQ(outcome.kind, WriteOutcome::Kind::Failed);
        EXPECT_EQ(outcome.error.kind, ErrorKind::Win32);
        if (c.code != 0) {
            EXPECT_EQ(outcome.error.code, c.code);
        }
    }
    // These checks come after the whole table, so the existing objects have survived each of the
    // refused writes.
    EXPECT_EQ(content_of(at("file")), existing);
    EXPECT_EQ(fs_.path_kind(at("folder")), PathKind::Folder);
    EXPECT_EQ(content_of(at("folder\\inside")), existing);

    MemoryReader source(content);
    // C0 AF is an overlong form of the slash, which UTF-8 forbids. It must be rejected as invalid
    // text and not be decoded into a path separator.
    const WriteOutcome invalid = fs_.write_file(source, root_ + "\\bad\xc0\xaf", entry_for(content));
    ASSERT_EQ(invalid.kind, WriteOutcome::Kind::Failed);
    EXPECT_EQ(invalid.error, Error::other("path is not valid Unicode"));
}

TEST_F(FsOpsTest, WriteFileSourceErrorLeavesNoFile) {
    // The source fails at once, after a few bytes, or after 1048586 bytes, which is past the first
    // mebibyte. In the last case the writer has taken in more than a mebibyte before the error.
    for (std::size_t good : {std::size_t{0}, std::size_t{10}, mib + 10}) {
        SCOPED_TRACE(good);
        const std::string path = at("partial-" + std::to_string(good));
        FailingReader source(good);
        // The promised 2097152 bytes are more than any of the sources delivers, so the error comes
        // before the content could be complete and the digest left empty here plays no part.
        const WriteOutcome outcome = fs_.write_file(source, path, ManifestEntry{"x", 2 * mib, {}});
        ASSERT_EQ(outcome.kind, WriteOutcome::Kind::Failed);
        // The source's error comes through unchanged, with its code and its context, instead of
        // being reported as a mismatch.
        EXPECT_EQ(outcome.error, Error::win32(ERROR_CRC, "source"));
        EXPECT_FALSE(exists(path));
    }
}

// Written files are durable after one flush of a folder above them; the
// files stay as written, and a folder that is not there cannot be flushed.
TEST_F(FsOpsTest, FlushWrittenFilesFlushesOnceForTheWholeFolder) {
    std::vector<std::vector<std::uint8_t>> contents;
    for (std::uint32_t i = 0; i < 40; ++i) {
        // Sizes run from 1 byte to 1 + 39 * 977 = 38104 bytes, and the seed changes with the file,
        // so files mixed up with each other would be noticed.
        contents.push_back(sample_bytes(1 + i * 977, i));
        MemoryReader source(contents.back());
        // Ten files go into each of the folders sub0 to sub3: file 5, for example, goes to sub1.
        // No folder is made beforehand, so write_file has to create them all.
        const std::string path = at("tree\\sub" + std::to_string(i % 4) + "\\file" + std::to_string(i));
        ASSERT_EQ(fs_.write_file(source, path, entry_for(contents.back())).kind, WriteOutcome::Kind::Written);
    }
    // One call on the common folder comes after the last write. It has to reach files two levels
    // further down.
    const auto flushed = fs_.flush_written_files(at("tree"));
    ASSERT_TRUE(flushed) << flushed.error().message;
    for (std::uint32_t i = 0; i < 40; ++i) {
        const std::string path = at("tree\\sub" + std::to_string(i % 4) + "\\file" + std::to_string(i));
        EXPECT_EQ(content_of(path), contents[i]);
        EXPECT_TRUE(nobody_holds(path));
    }

    const auto missing = fs_.flush_written_files(at("no such folder"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::Win32);
    // The test accepts any code that the shared helper counts as a missing object and does not
    // insist on a single one.
    EXPECT_TRUE(is_missing_object_error(missing.error().code)) << missing.error().code;
}

// ---------------------------------------------------------------- file_matches

TEST_F(FsOpsTest, FileMatchesOnlyTheExactUnsharedFile) {
    const auto small = sample_bytes(1000);
    const auto large = sample_bytes(2 * mib + 17, 3);
    put_file(at("small"), small);
    put_file(at("large"), large);
    put_file(at("empty"), {});
    make_folder(at("folder"));

    auto wrong_size = entry_for(small);
    // The entry now asks for 1001 bytes of a file that has 1000, with the digest still right, so
    // the size has to be compared as well.
    wrong_size.size += 1;
    auto wrong_digest = entry_for(large);
    // The change is in the last of the 32 digest bytes, so a comparison that stopped early would
    // wrongly accept the file.
    wrong_digest.digest[31] ^= 1;

    struct Case {
        const char* name;
        std::string path;
        ManifestEntry entry;
        bool expected;
    };
    // The folder, the missing path and the invalid path all come with the entry of an empty
    // content, so a reported size of zero cannot make them pass. file_matches gives a plain false
    // for them and no error.
    const Case cases[] = {
        {"small", at("small"), entry_for(small), true},     {"large", at("large"), entry_for(large), true},
        {"empty", at("empty"), entry_for({}), true},        {"wrong size", at("small"), wrong_size, false},
        {"wrong digest", at("large"), wrong_digest, false}, {"folder", at("folder"), entry_for({}), false},
        {"missing", at("missing"), entry_for({}), false},   {"invalid path", root_ + "\\\xff", entry_for({}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(fs_.file_matches(c.path, c.entry), c.expected) << c.name;
    // The last call on this file ended in a digest mismatch, so this shows that the handle is
    // released on that path too.
    EXPECT_TRUE(nobody_holds(at("large")));
}

TEST_F(FsOpsTest, FileMatchesRefusesAFileOpenForWriting) {
    const auto content = sample_bytes(4096);
    put_file(at("f"), content);
    {
        // The writer allows others to read and write, so the refusal has to come from
        // file_matches, which must not accept content that may change under it.
        const UniqueFile writer = hold_open(at("f"), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_TRUE(writer);
        EXPECT_FALSE(fs_.file_matches(at("f"), entry_for(content)));
    }
    {
        // A reader that shares reading does not stand in the way.
        const UniqueFile reader = hold_open(at("f"), GENERIC_READ, FILE_SHARE_READ);
        ASSERT_TRUE(reader);
        EXPECT_TRUE(fs_.file_matches(at("f"), entry_for(content)));
    }
}

// ---------------------------------------------------------------- move_path and rename_folder

TEST_F(FsOpsTest, MovePathNeverReplaces) {
    const auto a = bytes_of("a"), b = bytes_of("b");
    put_file(at("file-a"), a);
    put_file(at("file-b"), b);
    make_folder(at("dir-a"));
    put_file(at("dir-a\\in-a"), a);
    // dir-b stays empty on purpose: some rename calls replace an empty folder, and the refusals
    // below show that move_path does not.
    make_folder(at("dir-b"));

    struct Case {
        std::string from, to;
        DWORD code;
    };
    // Both files and folders are tried as the target. The missing source reports that the file was
    // not found, because its parent exists.
    const Case refused[] = {
        {at("file-a"), at("file-b"), ERROR_ALREADY_EXISTS},
        {at("file-a"), at("dir-b"), ERROR_ALREADY_EXISTS},
        {at("dir-a"), at("dir-b"), ERROR_ALREADY_EXISTS},
        {at("missing"), at("anything"), ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : refused) {
        const auto result = fs_.move_path(c.from, c.to);
        ASSERT_FALSE(result.has_value()) << c.from << " -> " << c.to;
        EXPECT_EQ(result.error().kind, ErrorKind::Win32);
        EXPECT_EQ(result.error().code, c.code) << c.from << " -> " << c.to;
    }
    // Source and target are both read back, so a refused move has neither replaced the one nor
    // lost the other.
    EXPECT_EQ(content_of(at("file-a")), a);
    EXPECT_EQ(content_of(at("file-b")), b);
    EXPECT_EQ(content_of(at("dir-a\\in-a")), a);
    EXPECT_EQ(fs_.path_kind(at("dir-b")), PathKind::Folder);

    ASSERT_TRUE(fs_.move_path(at("file-a"), at("file-c")).has_value());
    EXPECT_EQ(content_of(at("file-c")), a);
    EXPECT_FALSE(exists(at("file-a")));
    ASSERT_TRUE(fs_.move_path(at("dir-a"), at("dir-c")).has_value());
    EXPECT_EQ(content_of(at("dir-c\\in-a")), a);
    EXPECT_FALSE(exists(at("dir-a")));
}

TEST_F(FsOpsTest, MovePathDoesNotCrossVolumes) {
    // Under Wine the unix /dev/shm is another file system; elsewhere there is no such folder.
    const std::string other_volume = "Z:\\dev\\shm";
    // (Wine marks that mount point as a reparse point; only its content is used here.)
    const auto kind = fs_.path_kind(other_volume);
    // A failed query compares unequal to both kinds, so an error leads to the skip as well.
    if (kind != PathKind::Folder && kind != PathKind::Link) GTEST_SKIP() << "no second volume at " << other_volume;
    put_file(at("f"), bytes_of("stay"));
    // The process id keeps runs at the same time from using one name in a folder outside the
    // test's own root.
    const std::string target = other_volume + "\\toravine-move-" + std::to_string(::GetCurrentProcessId());
    const auto result = fs_.move_path(at("f"), target);
    ASSERT_FALSE(result.has_value());
    // The move is a pure rename. Falling back to copy and delete would succeed here, and it would
    // not be a single step.
    EXPECT_EQ(result.error().code, static_cast<std::uint32_t>(ERROR_NOT_SAME_DEVICE));
    EXPECT_EQ(content_of(at("f")), bytes_of("stay"));
    EXPECT_FALSE(exists(target));
}

TEST_F(FsOpsTest, RenameFolderMovesThePlainFolderOnly) {
    const auto content = bytes_of("inside");
    make_folder(at("one"));
    put_file(at("one\\f"), content);
    ASSERT_TRUE(fs_.rename_folder(at("one"), at("two")).has_value());
    EXPECT_FALSE(exists(at("one")));
    EXPECT_EQ(content_of(at("two\\f")), content);

    // A target already in the long-path form is accepted as well.
    ASSERT_TRUE(fs_.rename_folder(at("two"), "\\\\?\\" + at("three")).has_value());
    EXPECT_EQ(content_of(at("three\\f")), content);

    make_folder(at("taken"));
    put_file(at("taken\\g"), bytes_of("other"));
    put_file(at("file"), bytes_of("file"));
    struct Case {
        std::string from, to;
        Error error;
    };
    // The first two cases refuse a target that is taken, whether by a folder or by a file. The
    // third has a source that is not a folder, and the last has no source at all.
    const Case refused[] = {
        {at("three"), at("taken"), Error::win32(ERROR_ALREADY_EXISTS)},
        {at("three"), at("file"), Error::win32(ERROR_ALREADY_EXISTS)},
        {at("file"), at("four"), Error::other("not a plain folder")},
        {at("missing"), at("four"), Error::win32(ERROR_FILE_NOT_FOUND)},
    };
    for (const Case& c : refused) {
        const auto result = fs_.rename_folder(c.from, c.to);
        ASSERT_FALSE(result.has_value()) << c.from << " -> " << c.to;
        EXPECT_EQ(result.error().kind, c.error.kind) << c.from << " -> " << c.to;
        EXPECT_EQ(result.error().code, c.error.code) << c.from << " -> " << c.to;
        // The text is compared for the kind Other alone, where it tells the reason. For the others
        // the code does that.
        if (c.error.kind == ErrorKind::Other) {
            EXPECT_EQ(result.error().message, c.error.message);
        }
    }
    EXPECT_EQ(content_of(at("three\\f")), content);
    EXPECT_EQ(content_of(at("taken\\g")), bytes_of("other"));
    EXPECT_EQ(content_of(at("file")), bytes_of("file"));
    EXPECT_FALSE(exists(at("four")));
    // The rename opens the folder, and the refused attempts must let go of it as well. A handle
    // left behind would block its later removal.
    EXPECT_TRUE(nobody_holds(at("three")));
}

// ---------------------------------------------------------------- remove_tree

TEST_F(FsOpsTest, RemoveTreeDeletesNestedTreesWithReadOnlyFiles) {
    make_folder(at("t"));
    put_file(at("t\\plain"), bytes_of("p"));
    // A plain deletion is refused for a read-only file, so the removal has to deal with the
    // attribute itself.
    put_file(at("t\\ro"), bytes_of("r"), FILE_ATTRIBUTE_READONLY);
    make_folder(at("t\\sub"));
    make_folder(at("t\\sub\\empty"));
    make_folder(at("t\\sub\\deeper"));
    put_file(at("t\\sub\\deeper\\ro-hidden"), bytes_of("h"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    put_file(at("t\\sub\\deeper\\ção €"), bytes_of("u"));
    put_file(at("lonely-ro"), bytes_of("l"), FILE_ATTRIBUTE_READONLY);
    // The attribute must have been stored, or the checks below would prove nothing about read-only
    // files.
    ASSERT_NE(attributes_of(at("t\\ro")) & FILE_ATTRIBUTE_READONLY, 0u);

    // The result lists what could not be removed, so an empty list is the sign of success.
    EXPECT_EQ(fs_.remove_tree(at("t")), std::vector<std::string>{});
    EXPECT_FALSE(exists(at("t")));
    EXPECT_EQ(fs_.remove_tree(at("lonely-ro")), std::vector<std::string>{});
    EXPECT_FALSE(exists(at("lonely-ro")));
    // A path that does not exist leaves nothing behind and so gives the same empty list, also when
    // its parent is missing.
    EXPECT_EQ(fs_.remove_tree(at("missing")), std::vector<std::string>{});
    EXPECT_EQ(fs_.remove_tree(at("missing\\below")), std::vector<std::string>{});
}

TEST_F(FsOpsTest, RemoveTreeListsWhatStaysFilesBeforeTheirFolders) {
    make_folder(at("A"));
    make_folder(at("A\\B"));
    put_file(at("A\\B\\F"), bytes_of("held"));
    put_file(at("A\\B\\gone"), bytes_of("g"), FILE_ATTRIBUTE_READONLY);
    make_folder(at("A\\C"));
    put_file(at("A\\C\\gone"), bytes_of("g"));
    put_file(at("A\\gone"), bytes_of("g"));
    {
        // Open without delete sharing: the file cannot be deleted while this lasts.
        const UniqueFile holder = hold_open(at("A\\B\\F"), GENERIC_READ, FILE_SHARE_READ);
        ASSERT_TRUE(holder);
        // The list follows the order of the removal: the held file, then B because it still holds
        // F, then A because it still holds B. C is not in it, since it went completely.
        const std::vector<std::string> expected = {at("A\\B\\F"), at("A\\B"), at("A")};
        EXPECT_EQ(fs_.remove_tree(at("A")), expected);
        EXPECT_TRUE(exists(at("A\\B\\F")));
        // One file that cannot go must not stop the pass: its sibling, the neighbouring folder and
        // the file beside them are removed all the same.
        EXPECT_FALSE(exists(at("A\\B\\gone")));
        EXPECT_FALSE(exists(at("A\\C")));
        EXPECT_FALSE(exists(at("A\\gone")));
    }
    // With the holder closed, a second call finishes what the first one had to leave, so the
    // removal can be repeated safely.
    EXPECT_EQ(fs_.remove_tree(at("A")), std::vector<std::string>{});
    EXPECT_FALSE(exists(at("A")));
}

TEST_F(FsOpsTest, RemoveTreeEmptiesAFolderThatCannotGo) {
    make_folder(at("H"));
    make_folder(at("H\\sub"));
    put_file(at("H\\sub\\f"), bytes_of("f"));
    put_file(at("H\\ro"), bytes_of("r"), FILE_ATTRIBUTE_READONLY);
    {
        // Held the way a process's working folder is: everything shared but deletion.
        const UniqueFile holder = hold_open(at("H"), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_TRUE(holder);
        // The contents went before the folder itself was tried, so the folder is the one thing
        // left to list.
        EXPECT_EQ(fs_.remove_tree(at("H")), std::vector<std::string>{at("H")});
        EXPECT_FALSE(exists(at("H\\sub")));
        EXPECT_FALSE(exists(at("H\\ro")));
        EXPECT_EQ(fs_.path_kind(at("H")), PathKind::Folder);
    }
    EXPECT_EQ(fs_.remove_tree(at("H")), std::vector<std::string>{});
    EXPECT_FALSE(exists(at("H")));
}

TEST_F(FsOpsTest, RemoveTreeTakesAFolderWhoseFileIsHeldWithDeleteSharing) {
    // The answer decides which of two behaviours is expected below, so the system is asked before
    // the tree is built.
    const auto refusal = posix_disposition_refusal();
    make_folder(at("S"));
    put_file(at("S\\held"), bytes_of("h"));
    put_file(at("S\\ro"), bytes_of("r"), FILE_ATTRIBUTE_READONLY);
    {
        const UniqueFile holder = hold_open(at("S\\held"), GENERIC_READ, share_all);
        ASSERT_TRUE(holder);
        const std::vector<std::string> left = fs_.remove_tree(at("S"));
        EXPECT_FALSE(exists(at("S\\ro")));
        if (refusal) {
            // The legacy disposition: the held file keeps its name, and so
            // its folder, until the holder lets go; it is not a leftover.
            EXPECT_EQ(left, std::vector<std::string>{at("S")});
            EXPECT_TRUE(exists(at("S\\held")));
        } else {
            EXPECT_EQ(left, std::vector<std::string>{});
            EXPECT_FALSE(exists(at("S")));
        }
    }
    if (refusal) {
        // The deletion was already requested, so the holder's close at the end of the block above
        // completes it without another call.
        EXPECT_FALSE(exists(at("S\\held")));
        EXPECT_EQ(fs_.remove_tree(at("S")), std::vector<std::string>{});
        EXPECT_FALSE(exists(at("S")));
        GTEST_SKIP() << "this system refuses the POSIX delete disposition (error " << *refusal
                     << "): a held file's name stays until it is closed, so its folder cannot go in the same pass; "
                        "the order of the dispositions is covered by the host tests";
    }
}

TEST_F(FsOpsTest, RemoveTreeInsideRemovesTheNamedObjectOfAPlainFolder) {
    make_folder(at("home"));
    make_folder(at("home\\data"));
    make_folder(at("home\\data\\sub"));
    put_file(at("home\\data\\sub\\f"), bytes_of("f"));
    put_file(at("home\\data\\ro"), bytes_of("r"), FILE_ATTRIBUTE_READONLY);
    put_file(at("home\\beside"), bytes_of("b"));

    // The folder was made as "data" and is asked for as "DATA", so the name is matched without
    // regard to case, as Win32 does.
    EXPECT_EQ(fs_.remove_tree_inside(at("home"), "DATA"), std::vector<std::string>{});
    EXPECT_FALSE(exists(at("home\\data")));
    EXPECT_EQ(content_of(at("home\\beside")), bytes_of("b"));
    EXPECT_EQ(fs_.path_kind(at("home")), PathKind::Folder);

    // Nothing by that name, or no folder at all: nothing to remove.
    EXPECT_EQ(fs_.remove_tree_inside(at("home"), "data"), std::vector<std::string>{});
    EXPECT_EQ(fs_.remove_tree_inside(at("missing"), "data"), std::vector<std::string>{});
    EXPECT_EQ(fs_.remove_tree_inside(at("missing\\below"), "data"), std::vector<std::string>{});
    // A file has nothing inside.
    EXPECT_EQ(fs_.remove_tree_inside(at("home\\beside"), "data"), std::unexpected(Error::other("not a plain folder")));
    // A name with a separator or a parent step could lead out of the folder given, so it is
    // refused before anything is removed.
    EXPECT_EQ(fs_.remove_tree_inside(at("home"), "..\\home"), std::unexpected(Error::other("not a single name")));
    // Neither of the two refused calls above has touched the file.
    EXPECT_TRUE(exists(at("home\\beside")));

    // What stays is listed under the folder as given, contents first.
    make_folder(at("home\\data"));
    put_file(at("home\\data\\held"), bytes_of("h"));
    {
        const UniqueFile holder = hold_open(at("home\\data\\held"), GENERIC_READ, FILE_SHARE_READ);
        ASSERT_TRUE(holder);
        EXPECT_EQ(fs_.remove_tree_inside(at("home"), "data"),
                  (std::vector<std::string>{at("home\\data\\held"), at("home\\data")}));
    }
    EXPECT_EQ(fs_.remove_tree_inside(at("home"), "data"), std::vector<std::string>{});
    EXPECT_FALSE(exists(at("home\\data")));
}

TEST_F(FsOpsTest, RemoveTreeLeavesWhatLiesBelowItsDeepestLevel) {
    // levels[n] is n folders below the path given; a few levels hold a file.
    std::vector<std::string> levels = {at("deep")};
    make_folder(levels.back());
    // The loop ends with indexes 0 to deepest_removal_level + 2, so two folders lie below the
    // deepest level. Each folder is made inside the previous one.
    while (levels.size() < deepest_removal_level + 3) {
        levels.push_back(winpath::join(levels.back(), "d"));
        make_folder(levels.back());
    }
    // The files sit around the limit. If deepest_removal_level were 4, they would be at levels 1,
    // 3, 4 and 6, so the first two would go and the last two stay.
    for (std::size_t level :
         {std::size_t{1}, deepest_removal_level - 1, deepest_removal_level, deepest_removal_level + 2}) {
        put_file(winpath::join(levels[level], "f"), bytes_of("f"));
    }

    // The deepest folder that is not entered stays whole, then each folder
    // above it, emptied of everything else.
    std::vector<std::string> expected(levels.begin(), levels.begin() + deepest_removal_level + 1);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(fs_.remove_tree(at("deep")), expected);
    EXPECT_TRUE(exists(winpath::join(levels[deepest_removal_level], "f")));
    EXPECT_TRUE(exists(winpath::join(levels[deepest_removal_level + 2], "f")));
    EXPECT_FALSE(exists(winpath::join(levels[deepest_removal_level - 1], "f")));
    EXPECT_FALSE(exists(winpath::join(levels[1], "f")));

    // TearDown's remove_tree would stop at the same depth, so the test takes the tree apart
    // itself, from the bottom up because a folder must be empty to go. Where a level has no file,
    // the failed deletion is ignored.
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        ::DeleteFileW(exact(winpath::join(*level, "f")).c_str());
        ::RemoveDirectoryW(exact(*level).c_str());
    }
    EXPECT_FALSE(exists(at("deep")));
}

// ---------------------------------------------------------------- names and long paths

// A name with a trailing dot or space is a name of its own, and every
// operation addresses that object, never the sibling without the trailing
// characters.
class ExactNamesTest : public FsOpsTest {
protected:
    void SetUp() override {
        FsOpsTest::SetUp();
        // A fatal failure inside the base SetUp returns from that function alone, so it has to be
        // checked here before the probe uses the folder.
        if (HasFatalFailure()) return;
        make_folder(at("probe."));
        // Only "probe." was made. If "probe" is found too, the system treats both as one name and
        // the tests below would have no meaning.
        if (attributes_of(at("probe")) != INVALID_FILE_ATTRIBUTES) {
            GTEST_SKIP() << "this system trims a trailing dot even from a \\\\?\\ path";
        }
    }
};

TEST_F(ExactNamesTest, EveryOperationActsOnTheNameAsGiven) {
    const auto plain = bytes_of("without"), trailing = bytes_of("with the trailing character");
    put_file(at("twin"), plain);
    // One twin is a file and the other a folder, so the kind that is reported tells which of the
    // two was addressed.
    make_folder(at("twin."));
    put_file(at("twin.\\inside"), trailing);
    put_file(at("space"), plain);
    put_file(at("space "), trailing);
    put_file(at("del"), plain);
    put_file(at("del."), trailing);
    // This one has no sibling, so a trimmed name would find nothing, and asking for "only" must
    // give Missing.
    make_folder(at("only."));

    EXPECT_EQ(fs_.path_kind(at("twin.")), PathKind::Folder);
    EXPECT_EQ(fs_.path_kind(at("twin")), PathKind::File);
    EXPECT_EQ(fs_.path_kind(at("only")), PathKind::Missing);
    // The two files with "space" in their names differ in content, so matching one entry and
    // rejecting the other shows which file was read.
    EXPECT_TRUE(fs_.file_matches(at("space "), entry_for(trailing)));
    EXPECT_FALSE(fs_.file_matches(at("space "), entry_for(plain)));

    const auto listed = fs_.list_folder(at("twin."));
    ASSERT_TRUE(listed.has_value()) << listed.error().code;
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, "inside");

    const auto security = read_security(at("only."));
    EXPECT_TRUE(security.has_value()) << security.error().code;

    MemoryReader source(trailing);
    ASSERT_EQ(fs_.write_file(source, at("new "), entry_for(trailing)).kind, WriteOutcome::Kind::Written);
    EXPECT_EQ(content_of(at("new ")), trailing);
    // The written name must not have been trimmed on creation, or "new" would be there.
    EXPECT_FALSE(exists(at("new")));

    ASSERT_TRUE(fs_.move_path(at("space "), at("moved.")).has_value());
    EXPECT_EQ(content_of(at("moved.")), trailing);
    EXPECT_EQ(content_of(at("space")), plain);

    ASSERT_TRUE(fs_.rename_folder(at("twin."), at("renamed.")).has_value());
    EXPECT_EQ(content_of(at("renamed.\\inside")), trailing);
    EXPECT_FALSE(exists(at("twin.")));

    // The path is passed as UTF-8 text here, while the tests further down pass wide text. It has
    // to be taken literally in this form too.
    ASSERT_TRUE(win::delete_file(at("del.")).has_value());
    EXPECT_FALSE(exists(at("del.")));
    EXPECT_EQ(content_of(at("del")), plain);

    // Removing the folder with the dot leaves the file without it, and a
    // tree of such names goes entirely.
    EXPECT_EQ(fs_.remove_tree(at("renamed.")), std::vector<std::string>{});
    EXPECT_FALSE(exists(at("renamed.")));
    make_folder(at("renamed"));
    put_file(at("renamed\\kept"), plain);
    make_folder(at("t"));
    put_file(at("t\\x."), plain);
    make_folder(at("t\\y "));
    put_file(at("t\\y \\z.."), plain);
    EXPECT_EQ(fs_.remove_tree(at("t")), std::vector<std::string>{});
    EXPECT_FALSE(exists(at("t")));
    // "twin." was renamed earlier and is gone, so there is nothing to remove. A trimmed name would
    // hit the file "twin" and delete it.
    EXPECT_EQ(fs_.remove_tree(at("twin.")), std::vector<std::string>{});
    EXPECT_EQ(content_of(at("twin")), plain);
    EXPECT_EQ(content_of(at("renamed\\kept")), plain);
}

TEST_F(FsOpsTest, PathKindOfANameTheSystemRejectsIsAnError) {
    // Win32 does not allow these characters in a name. If they were reported as Missing, a caller
    // could take the path for a free one that can be created.
    for (const char* name : {"a<b", "a>b", "a|b", "a*b", "a?b", "a\"b"}) {
        const auto kind = fs_.path_kind(at(name));
        // The kind is read in the message alone, which is built only when a value is present, so
        // the access is valid.
        ASSERT_FALSE(kind.has_value()) << name << " gave kind " << static_cast<int>(*kind);
        EXPECT_EQ(kind.error().kind, ErrorKind::Win32) << name;
        EXPECT_FALSE(is_missing_object_error(kind.error().code)) << name << ": " << kind.error().code;
    }
}

// ---------------------------------------------------------------- delete_file

TEST_F(FsOpsTest, DeleteFileReportsTheSystemError) {
    put_file(at("f"), bytes_of("x"));
    EXPECT_TRUE(win::delete_file(wide(at("f"))).has_value());
    EXPECT_FALSE(exists(at("f")));

    const auto missing = win::delete_file(wide(at("f")));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));

    put_file(at("held"), bytes_of("x"));
    // The reader shares reading but not deletion, so the open that a deletion needs conflicts with
    // it and gives a sharing violation.
    const UniqueFile holder = hold_open(at("held"), GENERIC_READ, FILE_SHARE_READ);
    ASSERT_TRUE(holder);
    const auto in_use = win::delete_file(wide(at("held")));
    ASSERT_FALSE(in_use.has_value());
    EXPECT_EQ(in_use.error().code, static_cast<std::uint32_t>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(exists(at("held")));

    // A folder, even an empty one, is not a file.
    make_folder(at("folder"));
    const auto folder = win::delete_file(wide(at("folder")));
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().code, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(exists(at("folder")));
}

TEST_F(FsOpsTest, DeleteFileOfAFileHeldWithDeleteSharing) {
    // The probe uses a file of its own in the same folder, so the answer holds for the file system
    // on which "held" lies.
    const auto refusal = posix_disposition_refusal();
    put_file(at("held"), bytes_of("x"));
    {
        const UniqueFile holder = hold_open(at("held"), GENERIC_READ, share_all);
        ASSERT_TRUE(holder);
        // The call succeeds under either disposition. They differ only in when the name
        // disappears, which the next check looks at.
        ASSERT_TRUE(win::delete_file(wide(at("held"))).has_value());
        // The POSIX disposition takes the name at once; the legacy one
        // leaves it to the holder's close.
        EXPECT_EQ(exists(at("held")), refusal.has_value());
    }
    // The holder is closed now, so the name has to be gone in both cases.
    EXPECT_FALSE(exists(at("held")));
}

TEST_F(FsOpsTest, DeleteFileIgnoresTheReadOnlyBitWithThePosixDisposition) {
    put_file(at("ro"), bytes_of("r"), FILE_ATTRIBUTE_READONLY);
    // The deletion runs before the probe, so its result is there already and the probe only
    // decides how to judge it.
    const auto deleted = win::delete_file(wide(at("ro")));
    if (const auto refusal = posix_disposition_refusal()) {
        // The legacy disposition was reached, and its answer about the
        // read-only file is the error, not the refusal of the POSIX one.
        ASSERT_FALSE(deleted.has_value());
        EXPECT_EQ(deleted.error().kind, ErrorKind::Win32);
        // Access denied is what the legacy disposition says about a read-only file. The probe's
        // refusal code here would mean that the second attempt was not made.
        EXPECT_EQ(deleted.error().code, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
        EXPECT_TRUE(exists(at("ro")));
        GTEST_SKIP() << "this system refuses the POSIX delete disposition (error " << *refusal
                     << "); only the legacy disposition's answer was checked, the order is covered by the host "
                        "tests";
    }
    EXPECT_TRUE(deleted.has_value());
    EXPECT_FALSE(exists(at("ro")));
}

// ---------------------------------------------------------------- list_folder

TEST_F(FsOpsTest, ListFolderGivesOneLevelWithKinds) {
    make_folder(at("l"));
    put_file(at("l\\plain.txt"), bytes_of("x"));
    put_file(at("l\\ção €.txt"), bytes_of("x"));
    make_folder(at("l\\sub"));
    put_file(at("l\\sub\\not-listed"), bytes_of("x"));
    make_folder(at("empty"));
    put_file(at("file"), bytes_of("x"));

    const auto listed = fs_.list_folder(at("l"));
    ASSERT_TRUE(listed.has_value()) << listed.error().code;
    // The pairs are collected and sorted because the order in which a folder lists its entries is
    // not fixed.
    std::vector<std::pair<std::string, PathKind>> seen;
    for (const FolderItem& item : *listed) {
        EXPECT_TRUE(item.name_valid) << item.name;
        ASSERT_TRUE(item.kind.has_value()) << item.name;
        seen.emplace_back(item.name, *item.kind);
    }
    std::sort(seen.begin(), seen.end());
    // Strings compare by unsigned byte value, so "ção", whose second byte is 0xC3, comes after
    // "sub" and "plain.txt" in a sort. The file inside "sub" is absent because one level alone is
    // listed.
    const std::vector<std::pair<std::string, PathKind>> expected = {
        {"plain.txt", PathKind::File}, {"sub", PathKind::Folder}, {"ção €.txt", PathKind::File}};
    EXPECT_EQ(seen, expected);

    const auto empty = fs_.list_folder(at("empty"));
    ASSERT_TRUE(empty.has_value());
    // The system's own "." and ".." entries must be filtered out, or an empty folder would not
    // look empty.
    EXPECT_TRUE(empty->empty());

    const auto missing = fs_.list_folder(at("missing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, ErrorKind::Win32);
    EXPECT_TRUE(is_missing_object_error(missing.error().code)) << missing.error().code;

    const auto of_file = fs_.list_folder(at("file"));
    // A file is not treated as a folder without entries: the call fails, and the test leaves the
    // exact code open.
    ASSERT_FALSE(of_file.has_value());
    EXPECT_EQ(of_file.error().kind, ErrorKind::Win32);
}

TEST_F(FsOpsTest, NamesThatAreNotValidUnicode) {
    make_folder(at("odd"));
    // "bad" + an unpaired high surrogate + ".txt"
    const std::wstring odd_name = wide(at("odd")) + L"\\bad" + wchar_t(0xD800) + L".txt";
    {
        UniqueFile file(::CreateFileW(odd_name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
        if (!file)
            GTEST_SKIP() << "a name with an unpaired surrogate cannot be created here (error " << ::GetLastError()
                         << ")";
    }
    WIN32_FIND_DATAW data{};
    // The search uses a wildcard after "bad", so the entry is found even if the system stored
    // another character in place of the surrogate.
    const win::UniqueFind find(::FindFirstFileW((wide(at("odd")) + L"\\bad*").c_str(), &data));
    // The stored name is compared with the part after the last backslash of the name that was
    // asked for. If they differ, the system changed the name and the case cannot be tested.
    if (!find || std::wstring_view(data.cFileName) != std::wstring_view(odd_name).substr(odd_name.rfind(L'\\') + 1)) {
        GTEST_SKIP() << "this file system does not keep an unpaired surrogate in a name";
    }
    put_file(at("odd\\fine"), bytes_of("x"));

    const auto listed = fs_.list_folder(at("odd"));
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    const auto odd =
        std::find_if(listed->begin(), listed->end(), [](const FolderItem& item) { return !item.name_valid; });
    ASSERT_NE(odd, listed->end());
    // EF BF BD is the replacement character U+FFFD in UTF-8. The name can be shown, but it no
    // longer leads to the file, which is why name_valid is false.
    EXPECT_EQ(odd->name, "bad\xEF\xBF\xBD.txt");
    // The kind is still known, although the name cannot be used to reach the entry.
    EXPECT_EQ(odd->kind, PathKind::File);

    // The unreachable entry keeps its folder, which is listed once.
    EXPECT_EQ(fs_.remove_tree(at("odd")), std::vector<std::string>{at("odd")});
    EXPECT_FALSE(exists(at("odd\\fine")));
    ::DeleteFileW(odd_name.c_str());
}

TEST_F(FsOpsTest, TryLockFileIsExclusiveUntilLetGoAndKeepsItsFile) {
    const std::string lock = at("deploy.lock");
    auto first = fs_.try_lock_file(lock);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    // The result has two layers: the outer one says whether the attempt worked, the inner one
    // whether the lock was obtained. Both have to be checked.
    ASSERT_TRUE(*first);
    EXPECT_EQ(fs_.path_kind(lock), PathKind::File);

    // Held: a second holder, and any other opener, is refused.
    const auto second = fs_.try_lock_file(lock);
    // A lock held by someone else is an ordinary answer and not an error, so the result has a
    // value and that value is empty.
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_FALSE(*second);
    // Even an opener that shares everything is refused, so the lock rests on the holder sharing
    // nothing and not on an agreement between lockers.
    EXPECT_FALSE(hold_open(lock, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));

    // Letting go closes the handle but keeps the file. The leftover file must not count as a held
    // lock, as the next attempt shows.
    first->reset();
    EXPECT_EQ(fs_.path_kind(lock), PathKind::File);
    auto again = fs_.try_lock_file(lock);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_TRUE(*again);
}

TEST_F(FsOpsTest, TryLockFileRefusesWhatIsNotAPlainFile) {
    make_folder(at("folder"));
    const std::string cases[] = {at("folder"), at("missing\\deploy.lock")};
    for (const std::string& path : cases) {
        const auto lock = fs_.try_lock_file(path);
        // These are real errors, in contrast to a lock that is merely held, so the outer layer has
        // no value.
        EXPECT_FALSE(lock.has_value()) << path;
    }
    EXPECT_EQ(fs_.path_kind(at("folder")), PathKind::Folder);
    // Asking for a lock does not create the folder it would lie in, so the caller has to make it
    // beforehand.
    EXPECT_FALSE(exists(at("missing")));
}

}  // namespace
}  // namespace toravine
