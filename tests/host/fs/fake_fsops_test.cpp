// The fake file system keeps the promises flow tests rely on: Windows-like
// names, links that are never followed, faults that fire, and a test failure
// for any call outside the declared roots.
#include "fake_fsops.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "base/sha256.h"

namespace toravine {
namespace {

using fakes::FakeFsOps;
using fakes::FsCall;
using Strings = std::vector<std::string>;

// Serves a fixed string in pieces as large as the caller's buffer. The position only moves
// forward, so one object can feed one write_file and every further write needs a new one.
class StringReader final : public ByteReader {
public:
    explicit StringReader(std::string bytes) : bytes_(std::move(bytes)) {}
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        // Reading past the end gives n = 0, which signals the end of the source. at_ never passes
        // the size, so the subtraction cannot wrap: "abcdef" through a 4-byte buffer gives 4, 2,
        // then 0.
        const std::size_t n = std::min(buffer.size(), bytes_.size() - at_);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
        at_ += n;
        return n;
    }

private:
    std::string bytes_;
    std::size_t at_ = 0;
};

// Builds the size and digest a write or comparison is checked against. The entry's own name is
// always "f", since these tests pass the real path separately.
ManifestEntry entry_for(std::string_view bytes) {
    return ManifestEntry{"f", bytes.size(),
                         sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))};
}

constexpr const char* local = "C:\\Users\\u\\AppData\\Local";

TEST(FakeFsOps, NamesCompareWithoutCaseAndKeepTheirCase) {
    FakeFsOps fs({local});
    fs.add_file("C:\\Users\\u\\AppData\\Local\\Toravine\\App\\File.TXT", "x");
    fs.add_folder("C:\\Users\\u\\AppData\\Local\\Zeta");
    fs.add_folder("C:\\Users\\u\\AppData\\Local\\alpha");

    // The lookup differs in case at every level of the path, folders included, not just in the
    // file name.
    EXPECT_EQ(fs.path_kind("c:\\USERS\\U\\appdata\\local\\toravine\\app\\file.txt"), PathKind::File);
    EXPECT_EQ(fs.children(local), (Strings{"Toravine", "Zeta", "alpha"}));  // insertion order
    EXPECT_EQ(fs.children("C:\\Users\\u\\AppData\\Local\\TORAVINE"), Strings{"App"});

    // A name differing only in case counts as taken, so creating ZETA beside Zeta fails with 183.
    const auto again = fs.create_plain_folder("C:\\Users\\u\\AppData\\Local\\ZETA");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, 183u);
    StringReader source("y");
    // The source agrees with its entry here, so the outcome is Failed because of the occupied
    // name, not Mismatch, and the old content "x" must survive.
    const auto onto = fs.write_file(source, "C:\\Users\\u\\AppData\\Local\\toravine\\app\\file.txt", entry_for("y"));
    EXPECT_EQ(onto.kind, WriteOutcome::Kind::Failed);
    EXPECT_EQ(fs.contents("C:\\Users\\u\\AppData\\Local\\Toravine\\App\\File.TXT"), "x");

    // A moved item goes to the end of its new folder's listing.
    ASSERT_TRUE(
        fs.move_path("C:\\Users\\u\\AppData\\Local\\Toravine", "C:\\Users\\u\\AppData\\Local\\Moved").has_value());
    // Plain byte order would put "Moved" first, so this also shows that listings are not sorted.
    EXPECT_EQ(fs.children(local), (Strings{"Zeta", "alpha", "Moved"}));
}

TEST(FakeFsOps, LinksAreObjectsOfTheirOwn) {
    FakeFsOps fs({"C:\\"});
    fs.add_file("C:\\target\\keep", "k");
    fs.add_link("C:\\app\\junction", "C:\\target", true);
    fs.add_link("C:\\app\\file-link", "C:\\target\\keep", false);

    EXPECT_EQ(fs.path_kind("C:\\app\\junction"), PathKind::Link);
    // The target does hold "k", so a check that followed the link would return true.
    EXPECT_FALSE(fs.file_matches("C:\\app\\file-link", entry_for("k")));
    const auto renamed = fs.rename_folder("C:\\app\\junction", "C:\\app\\moved");
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error(), Error::other("not a plain folder"));

    const auto listed = fs.list_folder("C:\\app");
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    // Listings keep insertion order, so index 0 is the junction, reported as a link and not as a
    // folder.
    EXPECT_EQ((*listed)[0].kind, PathKind::Link);

    // The result lists what could not be removed, so an empty list is full success. Both links go
    // as objects, while the file they lead to stays.
    EXPECT_EQ(fs.remove_tree("C:\\app"), Strings{});
    EXPECT_FALSE(fs.exists("C:\\app"));
    EXPECT_EQ(fs.contents("C:\\target\\keep"), "k");

    // Going through a link is something the fake does not model: it fails the test.
    fs.add_link("C:\\j", "C:\\target", true);
    // Passes only if the statement raises exactly one non-fatal failure containing this text, so
    // the expected complaint does not fail the test itself.
    EXPECT_NONFATAL_FAILURE((void)fs.path_kind("C:\\j\\keep"), "passes through a link");
}

TEST(FakeFsOps, RemoveTreeInsideActsInThePlainFolderItOpened) {
    FakeFsOps fs({"C:\\"});
    fs.add_file("C:\\home\\data\\f", "f");
    fs.add_file("C:\\home\\beside", "b");
    fs.add_file("C:\\target\\data\\keep", "k");
    fs.add_link("C:\\link", "C:\\target", true);
    fs.add_file("C:\\file", "x");

    // The name is matched without regard to case, and the sibling "beside" must be left alone.
    EXPECT_EQ(fs.remove_tree_inside("C:\\home", "DATA"), Strings{});
    EXPECT_EQ(fs.children("C:\\home"), Strings{"beside"});
    EXPECT_EQ(fs.remove_tree_inside("C:\\home", "data"), Strings{});  // nothing by that name
    // A missing parent folder, like a missing name inside it, means there is nothing to remove and
    // is not an error.
    EXPECT_EQ(fs.remove_tree_inside("C:\\nowhere", "data"), Strings{});
    // A parent that is a link or a file gives an error instead of a list of leftovers. C:\target
    // has its own data folder, so following the link would delete "keep".
    for (const char* refused : {"C:\\link", "C:\\file"}) {
        EXPECT_EQ(fs.remove_tree_inside(refused, "data"), std::unexpected(Error::other("not a plain folder")))
            << refused;
    }
    EXPECT_EQ(fs.contents("C:\\target\\data\\keep"), "k");
    // Each of these is empty, refers to the folder itself or its parent, or contains a separator
    // or colon, so none names a direct child.
    for (const char* name : {"", ".", "..", "a\\b", "a/b", "a:s"}) {
        EXPECT_EQ(fs.remove_tree_inside("C:\\home", name), std::unexpected(Error::other("not a single name"))) << name;
    }
    // The log keeps the name as the caller spelled it, and setting up files with add_file leaves
    // no entry in it.
    EXPECT_EQ(fs.calls().front(), (FsCall{"remove_tree_inside", "C:\\home", "DATA"}));

    // Swapped for a link once opened: the removal stays in the folder opened.
    fs.add_file("C:\\home\\data\\f", "f");
    // Runs in the middle of remove_tree_inside, after the parent is opened and before the removal.
    // It moves the real folder away and puts a link to C:\target in its place.
    fs.after_folder_opened("C:\\home", [&fs] {
        fs.rename("C:\\home", "C:\\moved");
        fs.add_link("C:\\home", "C:\\target", true);
    });
    fs.set_in_use("C:\\home\\data\\f");
    // Leftovers are reported under the path the caller gave, although the file now lies in
    // C:\moved\data. The in-use mark followed the file through the rename.
    EXPECT_EQ(fs.remove_tree_inside("C:\\home", "data"), (Strings{"C:\\home\\data\\f", "C:\\home\\data"}));
    EXPECT_EQ(fs.children("C:\\moved\\data"), Strings{"f"});
    EXPECT_EQ(fs.contents("C:\\target\\data\\keep"), "k");
}

TEST(FakeFsOps, WriteFileKeepsOnlyVerifiedFiles) {
    FakeFsOps fs;
    StringReader good("hello");
    EXPECT_EQ(fs.write_file(good, "C:\\t\\a\\b\\f", entry_for("hello")).kind, WriteOutcome::Kind::Written);
    EXPECT_EQ(fs.contents("C:\\t\\a\\b\\f"), "hello");
    EXPECT_EQ(fs.sddl_of("C:\\t\\a"), std::nullopt);  // parents get default security

    // One byte too many, one too few, and the right length with a wrong digest. Each pass reuses
    // C:\t\g, which works only because a mismatch leaves no file behind.
    for (const char* delivered : {"hello!", "hell", "jello"}) {
        StringReader source(delivered);
        EXPECT_EQ(fs.write_file(source, "C:\\t\\g", entry_for("hello")).kind, WriteOutcome::Kind::Mismatch)
            << delivered;
        EXPECT_FALSE(fs.exists("C:\\t\\g")) << delivered;
    }
}

TEST(FakeFsOps, FaultsFire) {
    FakeFsOps fs;
    fs.add_file("C:\\A\\B\\F", "f");
    fs.add_file("C:\\A\\B\\G", "g");
    fs.add_file("C:\\data", "d");

    // The fault belongs to the path, not to one call: it fires again below when write_file has to
    // create the same folder as a parent.
    fs.fail_create("C:\\new", Error::win32(5));
    EXPECT_EQ(fs.create_folder("C:\\new", "D:P"), std::unexpected(Error::win32(5)));
    EXPECT_FALSE(fs.exists("C:\\new"));
    StringReader source("x");
    const auto below = fs.write_file(source, "C:\\new\\f", entry_for("x"));
    EXPECT_EQ(below.kind, WriteOutcome::Kind::Failed);
    EXPECT_EQ(below.error, Error::win32(5));

    fs.fail_move("C:\\A", Error::win32(32));
    EXPECT_EQ(fs.move_path("C:\\A", "C:\\Z"), std::unexpected(Error::win32(32)));
    EXPECT_TRUE(fs.exists("C:\\A\\B\\F"));

    // A read fault reaches callers in different ways: path_kind returns the error, while
    // file_matches just answers false.
    fs.fail_read("C:\\data", Error::win32(5));
    EXPECT_EQ(fs.path_kind("C:\\data"), std::unexpected(Error::win32(5)));
    EXPECT_FALSE(fs.file_matches("C:\\data", entry_for("d")));
    const auto listed = fs.list_folder("C:\\");
    ASSERT_TRUE(listed.has_value());
    // One unreadable item does not fail the whole listing; the error sits in that item's kind.
    // C:\data was added last, so it is the last entry.
    EXPECT_EQ(listed->back().kind, std::unexpected(Error::win32(5)));
    fs.fail_read("C:\\A\\B", Error::win32(5));
    // When the fault is on the listed folder itself, the listing as a whole fails.
    EXPECT_FALSE(fs.list_folder("C:\\A\\B").has_value());

    // The source matches its entry, so only the fault after 2 of the 6 bytes can stop this write.
    // The partly written file must be gone afterwards.
    fs.fail_write_after("C:\\w", 2, Error::win32(112));
    StringReader big("abcdef");
    const auto cut = fs.write_file(big, "C:\\w", entry_for("abcdef"));
    EXPECT_EQ(cut.kind, WriteOutcome::Kind::Failed);
    EXPECT_EQ(cut.error, Error::win32(112));
    EXPECT_FALSE(fs.exists("C:\\w"));

    // A file in use stays, and so do its folders, each listed after its contents.
    FakeFsOps tree;
    tree.add_file("C:\\A\\B\\F", "f");
    tree.add_file("C:\\A\\B\\G", "g");
    tree.add_file("C:\\A\\H", "h");
    tree.set_in_use("C:\\a\\b\\f");
    // Removal goes on past the file in use: G and H are deleted, and only F and the folders above
    // it remain.
    EXPECT_EQ(tree.remove_tree("C:\\A"), (Strings{"C:\\A\\B\\F", "C:\\A\\B", "C:\\A"}));
    EXPECT_EQ(tree.children("C:\\A"), Strings{"B"});
    EXPECT_EQ(tree.children("C:\\A\\B"), Strings{"F"});

    // An item whose name cannot be reported is left alone; its folder stays
    // and is recorded once, after the leftovers found later inside it.
    FakeFsOps odd;
    odd.add_file("C:\\A\\bad", "x");
    odd.add_file("C:\\A\\B\\F", "f");
    odd.add_file("C:\\A\\G", "g");
    odd.set_invalid_name("C:\\A\\bad");
    odd.set_in_use("C:\\A\\B\\F");
    // "bad" is missing from the list, so its survival shows only through A being listed. A appears
    // once although both "bad" and B keep it.
    EXPECT_EQ(odd.remove_tree("C:\\A"), (Strings{"C:\\A\\B\\F", "C:\\A\\B", "C:\\A"}));
    EXPECT_EQ(odd.children("C:\\A"), (Strings{"bad", "B"}));

    // A hook lets another party act between two calls.
    tree.before_call("move_path", "C:\\A", [&tree] { tree.add_folder("C:\\Taken"); });
    // The destination is free until the hook fills it just before the move, so the move must check
    // for it when it acts.
    EXPECT_EQ(tree.move_path("C:\\A", "C:\\Taken").error().code, 183u);
}

TEST(FakeFsOps, LogsCallsAndRefusesUnexpectedOnes) {
    FakeFsOps fs({local});
    fs.add_file("C:\\Users\\u\\AppData\\Local\\f", "f");
    (void)fs.path_kind("C:\\Users\\u\\AppData\\Local\\f");
    (void)fs.file_matches("C:\\Users\\u\\AppData\\Local\\f", entry_for("f"));
    (void)fs.list_folder(local);
    // Calls that only read are left out here but still appear in calls(), where a call with one
    // path has an empty second field.
    EXPECT_EQ(fs.changing_calls(), std::vector<FsCall>{});
    EXPECT_EQ(fs.calls().front(), (FsCall{"path_kind", "C:\\Users\\u\\AppData\\Local\\f", ""}));

    (void)fs.move_path("C:\\Users\\u\\AppData\\Local\\f", "C:\\Users\\u\\AppData\\Local\\g");
    EXPECT_EQ(
        fs.changing_calls(),
        (std::vector<FsCall>{{"move_path", "C:\\Users\\u\\AppData\\Local\\f", "C:\\Users\\u\\AppData\\Local\\g"}}));

    EXPECT_NONFATAL_FAILURE((void)fs.path_kind("C:\\Users\\u\\AppData\\Roaming"), "under no declared root");
    EXPECT_NONFATAL_FAILURE((void)fs.remove_tree("D:\\x"), "under no declared root");
    // The destination is checked against the roots as well as the source, and a refused move
    // leaves the file where it was.
    EXPECT_NONFATAL_FAILURE((void)fs.move_path("C:\\Users\\u\\AppData\\Local\\g", "D:\\g"), "under no declared root");
    EXPECT_TRUE(fs.exists("C:\\Users\\u\\AppData\\Local\\g"));
}

// The Windows rules for an object another process has open: any open handle
// below a folder blocks renaming the folder; the object itself can be
// deleted, moved or renamed only when the handle shares delete access, and
// read only when it shares read access.
TEST(FakeFsOps, AnOpenHandleBlocksWhatWindowsBlocks) {
    // One sharing mode of an open handle, followed by whether reading, moving and deleting the
    // file should succeed while it is held.
    struct Case {
        FakeFsOps::Sharing sharing;
        bool read;
        bool move_file;
        bool delete_file;
    };
    const Case cases[] = {
        {{false, false}, false, false, false},
        {{true, false}, true, false, false},
        {{true, true}, true, true, true},
    };
    const std::string dir = std::string(local) + "\\app";
    const std::string file = dir + "\\data\\f.bin";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "read " << c.sharing.read << " delete " << c.sharing.remove);
        FakeFsOps fs({local});
        fs.add_file(file, "x");
        const int held = fs.hold(file, c.sharing);

        // The held file is two levels below this folder, and the rename fails in every row, even
        // when the handle shares everything.
        const auto renamed = fs.rename_folder(dir, dir + ".x");
        ASSERT_FALSE(renamed);
        EXPECT_EQ(renamed.error().code, 5u);
        const auto moved_parent = fs.move_path(dir + "\\data", dir + "\\d");
        ASSERT_FALSE(moved_parent);
        EXPECT_EQ(moved_parent.error().code, 5u);

        // compare_file tells a sharing conflict (32) from a difference in content, while
        // file_matches turns both into false.
        const auto read = fs.compare_file(file, entry_for("x"));
        EXPECT_EQ(read.has_value(), c.read);
        if (!read) {
            EXPECT_EQ(read.error().code, 32u);
        }
        EXPECT_EQ(fs.file_matches(file, entry_for("x")), c.read);
        EXPECT_EQ(fs.move_path(file, file + ".y").has_value(), c.move_file);
        // The move succeeds only in the third row, so the deletion has to look for the file under
        // its new name there.
        const std::string now = c.move_file ? file + ".y" : file;
        EXPECT_EQ(fs.remove_tree(now).empty(), c.delete_file);

        fs.release(held);
        // In the first two rows the file still exists, so the folder move refused earlier must now
        // succeed. In the third row it is already deleted.
        if (!c.delete_file) {
            EXPECT_TRUE(fs.move_path(dir + "\\data", dir + "\\d"));
            EXPECT_TRUE(fs.remove_tree(dir).empty());
        }
    }
}

TEST(FakeFsOps, AHandleStaysWithItsObjectAndDiesWithIt) {
    FakeFsOps fs({local});
    const std::string a = std::string(local) + "\\a";
    fs.add_file(a + "\\f", "x");
    // Shares both read and delete access, since the file is moved and deleted below while still
    // held.
    const int held = fs.hold(a + "\\f", {true, true});
    ASSERT_TRUE(fs.move_path(a + "\\f", std::string(local) + "\\g"));
    // Would fail if the hold were remembered by path, because the handle was opened on a file
    // inside this folder.
    EXPECT_TRUE(fs.move_path(a, std::string(local) + "\\b"));  // nothing open inside any more
    ASSERT_TRUE(fs.remove_tree(std::string(local) + "\\g").empty());
    fs.add_file(std::string(local) + "\\b\\g", "new");  // a new object is not the held one
    EXPECT_TRUE(fs.move_path(std::string(local) + "\\b", a));
    // Releasing stays allowed after the held object has been deleted.
    fs.release(held);
}

}  // namespace
}  // namespace toravine
