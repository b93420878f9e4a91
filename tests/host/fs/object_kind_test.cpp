// The decisions the Windows file-system operations take from the facts they
// read about an object, tried with every combination of the bits that
// matter, including links that a test system cannot always make.
#include "fs/object_kind.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace toravine {
namespace {

constexpr std::uint32_t read_only = 0x1;
constexpr std::uint32_t hidden = 0x2;
constexpr std::uint32_t directory = 0x10;
constexpr std::uint32_t archive = 0x20;
constexpr std::uint32_t normal = 0x80;
constexpr std::uint32_t reparse = 0x400;

// Errors the system answers with for an attribute query or an open.
constexpr std::uint32_t missing_errors[] = {2, 3, 15, 53, 67};
constexpr std::uint32_t other_errors[] = {1, 5, 32, 123, 145, 267};

TEST(ObjectKind, MissingObjectErrors) {
    for (std::uint32_t code : missing_errors) EXPECT_TRUE(is_missing_object_error(code)) << code;
    for (std::uint32_t code : {0u, 5u, 32u, 123u, 267u, 4u, 14u, 16u, 52u, 54u, 66u, 68u}) {
        EXPECT_FALSE(is_missing_object_error(code)) << code;
    }
}

TEST(ObjectKind, DecisionsFromAttributes) {
    enum class Listing { Allowed, NotPlain, NotFolder };
    struct Case {
        std::uint32_t attributes;
        PathKind kind;
        Removal removal;
        std::optional<std::uint32_t> before_delete;
        Listing listing;
    };
    const Case cases[] = {
        {0, PathKind::File, Removal::AsFile, std::nullopt, Listing::NotFolder},
        {normal, PathKind::File, Removal::AsFile, std::nullopt, Listing::NotFolder},
        {archive | hidden, PathKind::File, Removal::AsFile, std::nullopt, Listing::NotFolder},
        {read_only, PathKind::File, Removal::AsFile, normal, Listing::NotFolder},
        {read_only | hidden | archive, PathKind::File, Removal::AsFile, hidden | archive, Listing::NotFolder},
        {directory, PathKind::Folder, Removal::AsFolder, std::nullopt, Listing::Allowed},
        {directory | read_only | hidden, PathKind::Folder, Removal::AsFolder, std::nullopt, Listing::Allowed},
        // The reparse-point bit wins whatever else is set: these are all links.
        {reparse, PathKind::Link, Removal::AsLink, std::nullopt, Listing::NotPlain},
        {reparse | directory, PathKind::Link, Removal::AsLink, std::nullopt, Listing::NotPlain},
        {reparse | read_only, PathKind::Link, Removal::AsLink, std::nullopt, Listing::NotPlain},
        {reparse | directory | read_only | hidden, PathKind::Link, Removal::AsLink, std::nullopt, Listing::NotPlain},
        {0xFFFFFFFFu, PathKind::Link, Removal::AsLink, std::nullopt, Listing::NotPlain},
    };
    const ManifestEntry entry{"x", 10, {}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "attributes 0x" << std::hex << c.attributes);
        EXPECT_EQ(kind_from_attributes(c.attributes), c.kind);
        EXPECT_EQ(path_kind_from(c.attributes), c.kind);
        EXPECT_EQ(is_plain_folder(c.attributes), c.kind == PathKind::Folder);
        EXPECT_EQ(removal_of(c.attributes), c.removal);
        EXPECT_EQ(attributes_before_delete(c.attributes), c.before_delete);

        // Renaming a folder and removing inside one: a plain folder only.
        for (const Status& plain_only : {check_renamable(c.attributes), check_removal_inside(c.attributes)}) {
            if (c.kind == PathKind::Folder) {
                EXPECT_TRUE(plain_only.has_value());
            } else {
                EXPECT_EQ(plain_only, fail(Error::other("not a plain folder")));
            }
        }

        const Status listable = check_listable(c.attributes);
        switch (c.listing) {
            case Listing::Allowed:
                EXPECT_TRUE(listable.has_value());
                break;
            case Listing::NotPlain:
                EXPECT_EQ(listable, fail(Error::other("not a plain folder")));
                break;
            case Listing::NotFolder:
                EXPECT_EQ(listable, fail(Error::win32(267, "not a folder")));
                break;
        }

        // Only a file is hashed, and only when its size is the entry's.
        EXPECT_EQ(worth_hashing(c.attributes, entry.size, entry), c.kind == PathKind::File);
        EXPECT_FALSE(worth_hashing(c.attributes, entry.size + 1, entry));
        EXPECT_FALSE(worth_hashing(c.attributes, entry.size - 1, entry));

        // Whatever is at an ancestor's name ends the walk up, a link included.
        EXPECT_EQ(ancestor_step(c.attributes), AncestorStep::Present);
    }
}

TEST(ObjectKind, RemovalEntersFoldersDownToItsDeepestLevel) {
    EXPECT_TRUE(may_enter_folder(0));
    EXPECT_TRUE(may_enter_folder(deepest_removal_level - 1));
    EXPECT_FALSE(may_enter_folder(deepest_removal_level));
    EXPECT_FALSE(may_enter_folder(SIZE_MAX));
}

TEST(ObjectKind, DecisionsFromErrors) {
    for (std::uint32_t code : missing_errors) {
        SCOPED_TRACE(code);
        EXPECT_EQ(path_kind_from(std::unexpected(code)), PathKind::Missing);
        EXPECT_EQ(ancestor_step(std::unexpected(code)), AncestorStep::Create);
        EXPECT_FALSE(open_failure_leaves_object(code));
    }
    for (std::uint32_t code : other_errors) {
        SCOPED_TRACE(code);
        EXPECT_EQ(path_kind_from(std::unexpected(code)), fail(Error::win32(code, "GetFileAttributesW")));
        EXPECT_EQ(ancestor_step(std::unexpected(code)), AncestorStep::Fail);
        EXPECT_TRUE(open_failure_leaves_object(code));
    }
}

// Deleting through a handle: the POSIX disposition first; the legacy one
// only where the system refuses the first as such; and when both are
// refused, the legacy disposition's answer about the object is reported.
TEST(ObjectKind, DeletionTriesThePosixDispositionFirstAndTheLegacyOneWhereItIsRefused) {
    using enum DeleteDisposition;
    const char* posix_call = "SetFileInformationByHandle(FileDispositionInfoEx)";
    const char* legacy_call = "SetFileInformationByHandle(FileDispositionInfo)";
    const struct Case {
        const char* what;
        std::vector<std::uint32_t> answers;  // the system's answer to each disposition set, in turn
        std::vector<DeleteDisposition> tried;
        Status result;
    } cases[] = {
        {"POSIX taken", {0}, {Posix}, {}},
        {"older Windows: invalid parameter", {87, 0}, {Posix, Legacy}, {}},
        {"no POSIX semantics: not supported", {50, 0}, {Posix, Legacy}, {}},
        {"no POSIX semantics: invalid function", {1, 0}, {Posix, Legacy}, {}},
        {"both refused: the legacy answer", {87, 5}, {Posix, Legacy}, fail(Error::win32(5, legacy_call))},
        {"legacy refused as such too", {50, 87}, {Posix, Legacy}, fail(Error::win32(87, legacy_call))},
        {"access denied is about the object", {5}, {Posix}, fail(Error::win32(5, posix_call))},
        {"in use", {32}, {Posix}, fail(Error::win32(32, posix_call))},
        {"folder not empty", {145}, {Posix}, fail(Error::win32(145, posix_call))},
        {"gone meanwhile", {2}, {Posix}, fail(Error::win32(2, posix_call))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DeleteDisposition> tried;
        const Status result = mark_for_deletion([&](DeleteDisposition way) -> std::uint32_t {
            tried.push_back(way);
            return tried.size() <= c.answers.size() ? c.answers[tried.size() - 1] : 0xDEAD;
        });
        EXPECT_EQ(tried, c.tried);
        EXPECT_EQ(result, c.result);
    }
    // The legacy disposition is the last: nothing follows any refusal of it.
    for (std::uint32_t code : {1u, 5u, 50u, 87u, 145u}) EXPECT_EQ(disposition_after(Legacy, code), std::nullopt);
}

}  // namespace
}  // namespace toravine
