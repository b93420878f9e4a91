// What the Windows packer decides from the facts it reads about each entry of
// the app folder, with facts no test system makes on demand: junctions,
// symbolic links and other reparse points, named data streams, names that
// are not UTF-16.
#include "app_entry.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace toravine::pack {
namespace {

// Runs the packer's entry rules on made-up facts. One table pairs each set of facts with a kind or
// a refusal text, and smaller tests cover the errors that mean a file system without streams, the
// limit on folder depth, and whether one folder lies inside another. The attribute bits and
// reparse tags are given as plain numbers, so no Windows header is needed.
constexpr std::uint32_t read_only = 0x1;
constexpr std::uint32_t directory = 0x10;
constexpr std::uint32_t archive = 0x20;
constexpr std::uint32_t device = 0x40;
constexpr std::uint32_t reparse = 0x400;
constexpr std::uint32_t junction_tag = 0xA0000003;
constexpr std::uint32_t symlink_tag = 0xA000000C;
// Stands for a reparse point that is neither a junction nor a symbolic link; the table expects the
// general wording for it.
constexpr std::uint32_t cloud_tag = 0x9000001A;

constexpr const char* where = "C:\\app\\data\\x";

TEST(AppEntry, EachEntryIsAFileAFolderOrRefusedWithItsRule) {
    struct Case {
        const char* name;
        // In order: the attributes seen through the handle, those from the folder listing, the
        // reparse tag, whether the name is valid UTF-16, and the stream names.
        EntryFacts facts;
        std::optional<EntryKind> kind;  // none: refused
        const char* rule;               // what the refusal says after the path
    };
    // A file's own contents are listed as this unnamed stream, so it must not count as a named
    // one.
    const std::vector<std::string> plain{"::$DATA"};
    // The reparse bit in either attribute word is enough to refuse. When only the listing has it
    // the tag here is 0, so the refusal uses the general wording instead of naming a link.
    const Case cases[] = {
        {"plain file", {archive, archive, 0, true, plain}, EntryKind::File, ""},
        {"read-only file", {archive | read_only, archive | read_only, 0, true, plain}, EntryKind::File, ""},
        {"folder without streams", {directory, directory, 0, true, {}}, EntryKind::Folder, ""},
        {"file on a file system without streams", {archive, archive, 0, true, {}}, EntryKind::File, ""},
        {"junction", {directory | reparse, directory | reparse, junction_tag, true, {}}, std::nullopt,
         "junction; only regular files and folders can be packed"},
        {"symbolic link to a file", {archive | reparse, archive | reparse, symlink_tag, true, {}}, std::nullopt,
         "symbolic link; only regular files and folders can be packed"},
        {"other reparse point", {archive | reparse, archive | reparse, cloud_tag, true, plain}, std::nullopt,
         "reparse point; only regular files and folders can be packed"},
        {"reparse bit seen only in the listing", {directory, directory | reparse, 0, true, {}}, std::nullopt,
         "reparse point; only regular files and folders can be packed"},
        {"reparse bit seen only through the handle", {archive | reparse, archive, symlink_tag, true, plain},
         std::nullopt, "symbolic link; only regular files and folders can be packed"},
        {"a link with a bad name is refused as a link", {reparse, reparse, junction_tag, false, {}}, std::nullopt,
         "junction; only regular files and folders can be packed"},
        {"name with an unpaired surrogate", {archive, archive, 0, false, plain}, std::nullopt,
         "name is not valid UTF-16 (an unpaired surrogate); a package path cannot hold it"},
        {"file with a named stream", {archive, archive, 0, true, {"::$DATA", ":extra:$DATA"}}, std::nullopt,
         "carries the named data stream \"extra\"; a package holds a file's own contents only, so the stream "
         "would be lost"},
        {"folder with a named stream", {directory, directory, 0, true, {":Zone.Identifier:$DATA"}}, std::nullopt,
         "carries the named data stream \"Zone.Identifier\"; a package holds a file's own contents only, so the "
         "stream would be lost"},
        {"device", {device, device, 0, true, plain}, std::nullopt,
         "device; only regular files and folders can be packed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto judged = judge_entry(where, c.facts);
        if (c.kind) {
            ASSERT_TRUE(judged.has_value()) << judged.error().message;
            EXPECT_EQ(*judged, *c.kind);
        } else {
            ASSERT_FALSE(judged.has_value());
            // The whole message is compared, so both the path in front and the exact rule are
            // fixed.
            EXPECT_EQ(judged.error().message, std::string(where) + ": " + c.rule);
        }
    }
}

TEST(AppEntry, OnlyAnUnknownRequestMeansTheFileSystemKeepsNoStreams) {
    for (std::uint32_t error : {1u, 50u, 87u}) EXPECT_TRUE(streams_unsupported(error)) << error;
    // These errors, and 0 for no error, must not be taken for a file system without streams, or a
    // failed query would pass as a file that has none and a named stream could be lost unnoticed.
    for (std::uint32_t error : {0u, 2u, 5u, 6u, 32u, 234u, 1392u}) EXPECT_FALSE(streams_unsupported(error)) << error;
}

TEST(AppEntry, FoldersDeeperThanAnyPackagePathAreRefused) {
    // Both ends of the allowed range pass and the next level is refused. Even a one-letter folder
    // name costs two bytes with its slash, so 100 levels use up all 200 bytes before any file
    // name.
    EXPECT_TRUE(check_folder_level(where, 1).has_value());
    EXPECT_TRUE(check_folder_level(where, deepest_folder_level).has_value());
    const auto deep = check_folder_level(where, deepest_folder_level + 1);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message, std::string(where) +
                                        ": folders nested more than 100 deep; no file there fits a package path of "
                                        "at most 200 bytes");
}

TEST(AppEntry, FolderWithinComparesWholeComponentsWithoutCase) {
    struct Case {
        const char* folder;
        const char* outer;
        bool within;
    };
    // A plain prefix test would take app-dist for a folder inside app. A folder counts as within
    // itself, a parent is not within its child, and an empty outer folder holds nothing.
    const Case cases[] = {
        {"\\\\?\\C:\\app", "\\\\?\\C:\\app", true},
        {"\\\\?\\C:\\app\\out", "\\\\?\\C:\\app", true},
        {"\\\\?\\C:\\APP\\Out", "\\\\?\\c:\\app", true},
        {"\\\\?\\C:\\app-dist", "\\\\?\\C:\\app", false},
        {"\\\\?\\C:\\", "\\\\?\\C:\\app", false},
        {"\\\\?\\D:\\app", "\\\\?\\C:\\app", false},
        {"\\\\?\\C:\\app", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(folder_within(c.folder, c.outer), c.within) << c.folder << " in " << c.outer;
}

}  // namespace
}  // namespace toravine::pack
