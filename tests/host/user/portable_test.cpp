// The per-user app folder flow on the in-memory file system: every state the
// version folder can be found in, every failing step, the lost race and the
// clean-up of older versions, judged by the tree left behind and the calls made.
#include "user/portable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fs/acl.h"
#include "payload/extract.h"
#include "fake_fsops.h"
#include "fake_lock_clock.h"
#include "payload_fixture.h"
#include "fs/retrying_fsops.h"
#include "fs/winpath.h"

namespace toravine {
namespace {

using fakes::FakeFsOps;
using fakes::FsCall;
using fixtures::PayloadFixture;
using fixtures::PayloadKnobs;
using Strings = std::vector<std::string>;

// The folder names here belong together: the version 0.4.0 in `target` is repeated in the two
// regular expressions below, in `stale_items`, in `kept_items` and in the `Version{0, 4, 0}`
// passed to the clean-up. Changing one without the others makes the tests judge the wrong folder.
const std::string local = "C:\\Users\\u\\AppData\\Local";
const std::string product = local + "\\Toravine";
const std::string app = product + "\\app";
const std::string target = app + "\\0.4.0";
// A sibling of the product folder. Links planted by the tests point here, so files surviving in it
// prove that the flow handled the link itself and did not follow it.
const std::string outside = local + "\\elsewhere";
// Sixteen lowercase hex digits, the length and alphabet that `is_staging` and `is_quarantine`
// accept, so names built with it in the clean-up tests look like the flow's own leftovers.
const std::string suffix = "0123456789abcdef";
// The lock lies inside the app folder, so that folder must have been accepted before the lock may
// be touched. The refusal tests rely on this order.
const std::string lock_file = app + "\\deploy.lock";

// A default-constructed status holds success. Rows compare against it with `has_value()`, and read
// `error()` just when both sides hold one.
const FlowStatus done{};
FlowStatus ends_with(ResultCode code) {
    return std::unexpected(code);
}

// The fake, plus a hook that learns the staging folder's random name when
// the flow creates it, so that faults can be placed inside it.
class FlowFs : public FakeFsOps {
public:
    // The local app data folder is present from the start, so a first start has to create the
    // product folder and what lies below it.
    FlowFs() : FakeFsOps({local}) {}

    // Runs once, with the staging path, just before the staging folder is created.
    mutable std::function<void(const std::string& staging)> on_staging;
    // Runs once, with the new path, after the next move that succeeded.
    mutable std::function<void(const std::string& to)> after_move;

    // The base method is const, so the hooks are mutable members that can be cleared from here.
    // Creating the app folder also passes through this override, but its name lacks ".tmp-" and
    // leaves the hook armed for the staging folder.
    Status create_folder(std::string_view path, std::string_view sddl) const override {
        const auto name = winpath::file_name(path);
        if (on_staging && name && name->find(".tmp-") != std::string::npos) {
            // The hook is taken out before it is run, which makes it one-shot. It runs ahead of
            // the base call, so a `fail_create` placed by the hook strikes this very creation.
            std::exchange(on_staging, nullptr)(std::string(path));
        }
        return FakeFsOps::create_folder(path, sddl);
    }

    // The hook comes after the base call, so it sees the tree under its new name. The status was
    // fixed before it runs, so a fault set in the hook affects later calls and not the result of
    // this move.
    Status move_path(std::string_view from, std::string_view to) const override {
        Status moved = FakeFsOps::move_path(from, to);
        // A failed move keeps the hook armed for a later one. Once fired it is empty, so in a
        // quarantine run it catches the move aside and not the later move of the staging folder.
        if (moved && after_move) std::exchange(after_move, nullptr)(std::string(to));
        return moved;
    }
};

// The whole name must match and the folder must sit directly in the app folder:
// "0.4.0.tmp-0123456789abcdef" passes, while the same suffix behind "0.3.9", or one digit fewer,
// does not. A path without a file name becomes an empty string, which fails the pattern.
bool is_staging(std::string_view path) {
    static const std::regex name(R"(0\.4\.0\.tmp-[0-9a-f]{16})");
    const auto parent = winpath::parent(path);
    return parent && *parent == app && std::regex_match(winpath::file_name(path).value_or(""), name);
}

// Differs from `is_staging` in the ".bad-" marker alone. Keeping the two apart matters because the
// clean-up removes a ".bad-" folder of the current version but leaves a ".tmp-" one.
bool is_quarantine(std::string_view path) {
    static const std::regex name(R"(0\.4\.0\.bad-[0-9a-f]{16})");
    const auto parent = winpath::parent(path);
    return parent && *parent == app && std::regex_match(winpath::file_name(path).value_or(""), name);
}

// With the trust question answered yes for whatever path is asked, the outcome depends on the tree
// and the payload alone.
FolderTrust trust_all() {
    return [](std::string_view) { return true; };
}

// The path is captured by value because the returned callback outlives this call. Just the one
// named folder is refused, so a test can tell a refusal of the app folder from one of the version
// folder.
FolderTrust trust_all_but(std::string untrusted) {
    return [untrusted](std::string_view path) { return !winpath::same_components(path, untrusted); };
}

// A correct copy of the fixture's files, as an earlier start left it.
void add_copy(FakeFsOps& fs, const std::string& folder, const PayloadFixture& fixture) {
    // Tests call this without adding the app folder first and then expect no creation by the flow,
    // so the fake has to supply the parents. Folders made this way carry no descriptor, which the
    // lost-race test uses to recognise the winner's copy.
    fs.add_folder(folder);
    for (const auto& file : fixture.files()) fs.add_file(join_manifest_path(folder, file.path), file.content);
}

// Every object below `folder` as "rel" (files) or "rel/" (folders), sorted;
// links as "rel@".
Strings tree_of(const FakeFsOps& fs, const std::string& folder, const std::string& prefix = "") {
    // Recursion passes the growing prefix down, so `data\app.so` is reported as "data/" and
    // "data/app.so", the spelling the manifest paths use.
    Strings out;
    for (const auto& name : fs.children(folder)) {
        const std::string path = winpath::join(folder, name);
        const std::string rel = prefix + name;
        switch (fs.kind_of(path)) {
            case PathKind::Folder: {
                out.push_back(rel + "/");
                // Real folders are entered and links are not. A junction thus shows up as a single
                // "@" entry, which no expected list contains, even when its target holds the right
                // files.
                const Strings inner = tree_of(fs, path, rel + "/");
                out.insert(out.end(), inner.begin(), inner.end());
                break;
            }
            case PathKind::Link:
                out.push_back(rel + "@");
                break;
            default:
                out.push_back(rel);
                break;
        }
    }
    // Inner results are sorted already, but they were appended in the order of the parent's
    // listing, so the merged list needs its own sort before it can be compared.
    std::sort(out.begin(), out.end());
    return out;
}

// For comparisons with several names, so that the result does not depend on the order in which the
// fake lists them. Tests expecting a single name compare `children` directly.
Strings sorted_children(const FakeFsOps& fs, const std::string& folder) {
    Strings names = fs.children(folder);
    std::sort(names.begin(), names.end());
    return names;
}

// The folder holds exactly the fixture's files with their contents, and the
// folders that lead to them.
void expect_exact_copy(const FakeFsOps& fs, const std::string& folder, const PayloadFixture& fixture) {
    // The expected list is built from the file paths alone, then compared with the tree as a
    // whole. Checking the contents would find missing or changed files; the comparison of lists
    // also finds extra files, empty folders and links.
    Strings expected;
    for (const auto& file : fixture.files()) {
        expected.push_back(file.path);
        // Adds one entry per slash. For "data/flutter_assets/y.bin" the slashes at positions 4 and
        // 19 give "data/" and "data/flutter_assets/". A top-level file has no slash and adds no
        // folder.
        for (std::size_t slash = file.path.find('/'); slash != std::string::npos;
             slash = file.path.find('/', slash + 1)) {
            expected.push_back(file.path.substr(0, slash + 1));
        }
        // The result is tested before it is dereferenced, so an absent file is reported as a
        // failure and the loop goes on to name the other wrong files too.
        const auto on_disk = fs.contents(join_manifest_path(folder, file.path));
        EXPECT_TRUE(on_disk && *on_disk == file.content) << file.path << " wrong in " << folder;
    }
    std::sort(expected.begin(), expected.end());
    // Files in the same folder each add that folder again. `std::unique` drops adjacent repeats
    // alone, so the sort above has to come first.
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(tree_of(fs, folder), expected) << folder;
}

// Searches the full call log, including reads, locks and flushes that `changing_calls` leaves out,
// and keeps the order in which they were made.
std::vector<FsCall> calls_named(const FakeFsOps& fs, std::string_view op) {
    std::vector<FsCall> out;
    for (const auto& call : fs.calls()) {
        if (call.op == op) out.push_back(call);
    }
    return out;
}

// The product and app folders exist, as after any earlier start.
void add_app_folder(FakeFsOps& fs) {
    // Arranging the tree is not recorded as a call, so after this `changing_calls` starts with
    // what the flow itself did. The product folder comes into being as the parent.
    fs.add_folder(app);
}

// --- First start and reuse ---------------------------------------------------

TEST(PortableDeploy, FirstStartCreatesTheFoldersAndMovesAVerifiedStagingFolderIntoPlace) {
    // Pins the complete sequence of a first start: product folder, app folder, staging folder, one
    // write per file in manifest order, then the rename. The flush and the lock calls are not in
    // this list, as they do not count as changing calls.
    const PayloadFixture fixture;
    FlowFs fs;
    const auto result = deploy_portable(fs, local, fixture.payload(), trust_all());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, target);

    const auto changes = fs.changing_calls();
    // Three folder creations, one write per file and one move. It is an assertion that ends the
    // test because the indexed accesses below depend on this size.
    ASSERT_EQ(changes.size(), 3 + fixture.files().size() + 1);
    EXPECT_EQ(changes[0], (FsCall{"create_plain_folder", product, ""}));
    EXPECT_EQ(changes[1], (FsCall{"create_folder", app, ""}));
    EXPECT_EQ(changes[2].op, "create_folder");
    // The name has a random suffix, so it is read back from the recorded call, checked for its
    // shape and then used to predict the paths of the writes and the move.
    const std::string staging = changes[2].path;
    EXPECT_TRUE(is_staging(staging)) << staging;
    for (std::size_t i = 0; i < fixture.files().size(); ++i) {
        EXPECT_EQ(changes[3 + i], (FsCall{"write_file", join_manifest_path(staging, fixture.files()[i].path), ""}));
    }
    // With the move as the last change, the version's name appears in one step with the files
    // already inside. Nothing has to be removed afterwards because the staging folder itself was
    // renamed.
    EXPECT_EQ(changes.back(), (FsCall{"move_path", staging, target}));

    // The product folder is created plainly, so no descriptor is recorded for it. The restricted
    // one starts at the app folder.
    EXPECT_EQ(fs.sddl_of(product), std::nullopt);
    // The per-user app folder's descriptor as the system's SDDL text.
    const std::string app_folder_sddl_text = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";
    // In SDDL terms: a protected list that takes nothing from the parent, with full access for the
    // system, the administrators and the owner, inherited by files and folders below. It is
    // spelled out instead of read from `user_app_folder_sddl`, so a change in what the flow passes
    // fails here.
    EXPECT_EQ(fs.sddl_of(app), app_folder_sddl_text);
    EXPECT_EQ(fs.sddl_of(target), app_folder_sddl_text);  // the staging folder's own descriptor
    EXPECT_EQ(fs.children(app), Strings{"0.4.0"});
    expect_exact_copy(fs, target, fixture);
}

// A folder that passes the trust check and matches the manifest ends the work: no staging folder,
// no move and, with no older version around, no removal either.
TEST(PortableDeploy, MatchingFolderIsReusedWithoutAnyChange) {
    const PayloadFixture fixture;
    FlowFs fs;
    add_copy(fs, target, fixture);
    const auto result = deploy_portable(fs, local, fixture.payload(), trust_all());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, target);
    EXPECT_TRUE(fs.changing_calls().empty());
    // Every file was checked against its entry.
    EXPECT_EQ(calls_named(fs, "file_matches").size(), fixture.files().size());
}

TEST(PortableDeploy, DamagedPayloadIsNotNeededWhileTheFolderMatches) {
    // The copy is made from the fixture's own files, so it matches the manifest although the
    // payload's digest is wrong. This and the next test together fix the rule that payload damage
    // counts once something has to be extracted.
    const PayloadFixture damaged(PayloadKnobs{.wrong_payload_digest = true});
    FlowFs fs;
    add_copy(fs, target, damaged);
    const auto result = deploy_portable(fs, local, damaged.payload(), trust_all());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, target);
    EXPECT_TRUE(fs.changing_calls().empty());
}

TEST(PortableDeploy, DamagedPayloadWithNoFolderIs13BeforeAnyStagingFolder) {
    const PayloadFixture damaged(PayloadKnobs{.wrong_payload_digest = true});
    FlowFs fs;
    // With the app folder in place beforehand, the flow has no folder to prepare before it turns
    // to the payload. An empty list of changes then proves that the damage was found before a
    // staging folder was created.
    add_app_folder(fs);
    const auto result = deploy_portable(fs, local, damaged.payload(), trust_all());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), code::payload_damaged);
    EXPECT_TRUE(fs.changing_calls().empty());
    EXPECT_TRUE(fs.children(app).empty());
}

// --- Refusals: code 15 and nothing else happens -----------------------------------

struct RefusalRow {
    // Serves as the parameter's test name, so it has to be unique within the suite and made of
    // letters, digits or underscores, as GoogleTest requires.
    const char* name;
    std::function<void(FlowFs&)> arrange;
    // False swaps in a trust check that refuses the app folder, for the row whose tree is in order
    // and whose owner or permissions are not.
    bool app_trusted = true;
    bool version_kind_read = false;  // the refusal comes from the version folder's kind
};

class PortableRefusal : public ::testing::TestWithParam<RefusalRow> {};

// Runs one bad state per row and expects the same answer for each, with no change made. The call
// log is checked as well, because even reading or locking inside a refused folder would break the
// rule.
TEST_P(PortableRefusal, Is15AndChangesNothing) {
    const RefusalRow& row = GetParam();
    const PayloadFixture fixture;
    FlowFs fs;
    // Gives the link rows a real destination. The file must keep its content, which shows that no
    // link was written through.
    fs.add_folder(outside);
    fs.add_file(outside + "\\keep.txt", "keep");
    row.arrange(fs);
    const auto result =
        deploy_portable(fs, local, fixture.payload(), row.app_trusted ? trust_all() : trust_all_but(app));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), code::folder_untrusted);
    EXPECT_TRUE(fs.changing_calls().empty());
    EXPECT_EQ(fs.contents(outside + "\\keep.txt"), "keep");
    // Nothing below an untrusted or unreadable app folder was looked at.
    for (const auto& call : fs.calls()) {
        // For an unreadable version folder the app folder has already been accepted, so taking the
        // lock, asking for the kind and releasing the lock are allowed. In the other rows the flag
        // is false and even the lock file must stay untouched.
        const bool expected = row.version_kind_read && (call == FsCall{"path_kind", target, ""} ||
                                                        call == FsCall{"try_lock_file", lock_file, ""} ||
                                                        call == FsCall{"release_lock", lock_file, ""});
        // The trailing backslash limits the test to what lies below the app folder. Asking about
        // the app folder itself is how the flow finds out that it must refuse, so that call is
        // permitted.
        EXPECT_FALSE(call.path.starts_with(app + "\\") && !expected) << call.op << " " << call.path;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Portable, PortableRefusal,
    ::testing::Values(RefusalRow{"ProductFolderIsAFile", [](FlowFs& fs) { fs.add_file(product, "x"); }},
                      RefusalRow{"ProductFolderIsAJunction", [](FlowFs& fs) { fs.add_link(product, outside, true); }},
                      RefusalRow{"AppFolderIsAFile", [](FlowFs& fs) { fs.add_file(app, "x"); }},
                      RefusalRow{"AppFolderIsAJunction", [](FlowFs& fs) { fs.add_link(app, outside, true); }},
                      RefusalRow{"AppFolderIsAFileLink",
                                 [](FlowFs& fs) { fs.add_link(app, outside + "\\keep.txt", false); }},
                      RefusalRow{"AppFolderUntrusted", [](FlowFs& fs) { fs.add_folder(app); }, false},
                      RefusalRow{"ProductKindUnreadable",
                                 [](FlowFs& fs) { fs.fail_read(product, Error::win32(5, "access denied")); }},
                      RefusalRow{"AppKindUnreadable",
                                 [](FlowFs& fs) {
                                     // Without a proper product folder the flow would not get as
                                     // far as the app folder by way of an existing parent, and the
                                     // row would exercise a different state.
                                     fs.add_folder(product);
                                     fs.fail_read(app, Error::win32(5, "access denied"));
                                 }},
                      RefusalRow{"VersionKindUnreadable",
                                 [](FlowFs& fs) {
                                     // The app folder has to be present and trusted here so that
                                     // the refusal can come from the version folder. That is also
                                     // why this row passes both flags explicitly.
                                     fs.add_folder(app);
                                     fs.fail_read(target, Error::win32(5, "access denied"));
                                 },
                                 true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A version folder that does not qualify is moved aside and replaced ------------

struct QuarantineRow {
    const char* name;
    std::function<void(FlowFs&, const PayloadFixture&)> arrange;
    // False makes the trust check refuse the version folder alone. The app folder stays trusted,
    // so the flow replaces the version folder where a refusal of the app folder would have ended
    // the start.
    bool version_trusted = true;
};

class PortableQuarantine : public ::testing::TestWithParam<QuarantineRow> {};

// Whatever is wrong with the version folder, the answer is the same: rename it to a ".bad-" name,
// delete it there, then build a new copy. The rows vary just the defect.
TEST_P(PortableQuarantine, MovesItAsideDeletesItAndExtractsAFreshCopy) {
    const QuarantineRow& row = GetParam();
    const PayloadFixture fixture;
    FlowFs fs;
    add_app_folder(fs);
    add_copy(fs, outside, fixture);  // a link may point here; it must survive
    row.arrange(fs, fixture);
    const auto result =
        deploy_portable(fs, local, fixture.payload(), row.version_trusted ? trust_all() : trust_all_but(target));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, target);

    const auto changes = fs.changing_calls();
    // Three entries are needed for the indexed checks below. The writes and the final move that
    // follow are judged by the resulting tree instead.
    ASSERT_GE(changes.size(), 3u);
    // The rename comes first because it frees the version's name in one step. Deleting in place
    // could stop halfway at a file in use and leave a partial folder under the name the new copy
    // needs.
    EXPECT_EQ(changes[0].op, "move_path");
    EXPECT_EQ(changes[0].path, target);
    EXPECT_TRUE(is_quarantine(changes[0].to)) << changes[0].to;
    EXPECT_EQ(changes[1], (FsCall{"remove_tree", changes[0].to, ""}));
    EXPECT_EQ(changes[2].op, "create_folder");
    EXPECT_TRUE(is_staging(changes[2].path));

    EXPECT_EQ(fs.children(app), Strings{"0.4.0"});
    // Matters for the link rows: `target` must now be a real folder and not a link whose
    // destination happens to hold a correct copy.
    EXPECT_EQ(fs.kind_of(target), PathKind::Folder);
    expect_exact_copy(fs, target, fixture);
    // The junction row points at this folder, so an intact copy here proves that removing the
    // quarantined link did not empty its destination.
    expect_exact_copy(fs, outside, fixture);
}

INSTANTIATE_TEST_SUITE_P(
    Portable, PortableQuarantine,
    ::testing::Values(QuarantineRow{"VersionIsAFile",
                                    [](FlowFs& fs, const PayloadFixture&) { fs.add_file(target, "x"); }},
                      QuarantineRow{"VersionIsAJunctionToACorrectCopy",
                                    [](FlowFs& fs, const PayloadFixture&) { fs.add_link(target, outside, true); }},
                      QuarantineRow{"VersionIsAFileLink",
                                    [](FlowFs& fs, const PayloadFixture&) {
                                        fs.add_link(target, outside + "\\Toravine.exe", false);
                                    }},
                      QuarantineRow{"CorrectCopyButUntrusted",
                                    [](FlowFs& fs, const PayloadFixture& f) { add_copy(fs, target, f); }, false},
                      QuarantineRow{"OneFileChanged",
                                    [](FlowFs& fs, const PayloadFixture& f) {
                                        add_copy(fs, target, f);
                                        const std::string path = target + "\\data\\app.so";
                                        std::string changed = *fs.contents(path);
                                        // Flipping one bit of byte 100 keeps the file's size and
                                        // name, so nothing but a check of the content can notice
                                        // the change.
                                        changed[100] ^= 0x20;
                                        fs.erase(path);
                                        fs.add_file(path, changed);
                                    }},
                      QuarantineRow{"OneFileDeleted",
                                    [](FlowFs& fs, const PayloadFixture& f) {
                                        add_copy(fs, target, f);
                                        fs.erase(target + "\\toravine_engine.dll");
                                    }},
                      QuarantineRow{"EmptyFileDeleted",
                                    [](FlowFs& fs, const PayloadFixture& f) {
                                        add_copy(fs, target, f);
                                        // An empty file has no bytes to compare, so its absence
                                        // has to be detected as such and cannot be passed over as
                                        // equal to nothing.
                                        fs.erase(target + "\\native_assets.json");
                                    }},
                      QuarantineRow{"ExtraFile",
                                    [](FlowFs& fs, const PayloadFixture& f) {
                                        add_copy(fs, target, f);
                                        fs.add_file(target + "\\x.txt", "extra");
                                    }},
                      QuarantineRow{"ExtraEmptyFolder",
                                    [](FlowFs& fs, const PayloadFixture& f) {
                                        add_copy(fs, target, f);
                                        // An empty folder adds no file that could fail a digest
                                        // check. It is found by comparing the tree with the
                                        // folders the manifest paths lead to.
                                        fs.add_folder(target + "\\data\\extra");
                                    }},
                      QuarantineRow{"FileReplacedByALinkToTheSameContent",
                                    [](FlowFs& fs, const PayloadFixture& f) {
                                        add_copy(fs, target, f);
                                        fs.erase(target + "\\data\\app.so");
                                        // Reading through the link yields the right bytes, but
                                        // they live outside the version folder and can change
                                        // there. The kind of the item decides, not the content
                                        // behind it.
                                        fs.add_link(target + "\\data\\app.so", outside + "\\data\\app.so", false);
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortableDeploy, WhatTheQuarantineCannotDeleteIsLeftAndTheStartGoesOn) {
    const PayloadFixture fixture;
    FlowFs fs;
    add_copy(fs, target, fixture);
    // One extra file makes an otherwise correct copy fail the check, which is the cheapest way
    // into the quarantine path. Several tests below use the same trick.
    fs.add_file(target + "\\x.txt", "extra");
    std::string bad;
    // The quarantine name is random, so the file can be marked as in use only once the move has
    // happened. The hook fires for that first move and leaves `bad` alone when the staging folder
    // is moved later.
    fs.after_move = [&](const std::string& to) {
        bad = to;
        fs.set_in_use(to + "\\data\\app.so");
    };
    const auto result = deploy_portable(fs, local, fixture.payload(), trust_all());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, target);
    ASSERT_TRUE(is_quarantine(bad)) << bad;
    expect_exact_copy(fs, target, fixture);
    // Only the file in use and the folders that hold it remain.
    EXPECT_EQ(sorted_children(fs, app), (Strings{"0.4.0", *winpath::file_name(bad)}));
    // Other files and folders of the bad copy are gone, so the deletion did not stop at the file
    // it could not remove. What is left is for the clean-up of a later start.
    EXPECT_EQ(tree_of(fs, bad), (Strings{"data/", "data/app.so"}));
}

TEST(PortableDeploy, QuarantineMoveFailingIs18WithNothingElseChanged) {
    const PayloadFixture fixture;
    FlowFs fs;
    add_copy(fs, target, fixture);
    fs.add_file(target + "\\x.txt", "extra");
    // While the bad folder keeps the version's name, a new copy could not be put in place, so the
    // flow gives up here and does not extract first.
    fs.fail_move(target, Error::win32(5, "access denied"));
    const auto result = deploy_portable(fs, local, fixture.payload(), trust_all());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), code::folder_operation_failed);
    const auto changes = fs.changing_calls();
    // The attempted move is recorded even though it failed. A count of one therefore means no
    // deletion, no staging folder and no write came after it.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].op, "move_path");
    EXPECT_EQ(fs.children(app), Strings{"0.4.0"});
    EXPECT_EQ(fs.contents(target + "\\x.txt"), "extra");
}

// --- Failures while building a fresh copy -----------------------------------------

TEST(PortableDeploy, StagingFolderCreationFailingIs18BeforeAnyWrite) {
    const PayloadFixture fixture;
    FlowFs fs;
    add_app_folder(fs);
    // The staging name is not known in advance. The hook learns it and places the fault just
    // before the creation is carried out.
    fs.on_staging = [&](const std::string& staging) { fs.fail_create(staging, Error::win32(5, "access denied")); };
    const auto result = deploy_portable(fs, local, fixture.payload(), trust_all());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), code::folder_operation_failed);
    EXPECT_TRUE(calls_named(fs, "write_file").empty());
    // The folder that could not be created left no trace, and the app folder is ready for another
    // try.
    EXPECT_TRUE(fs.children(app).empty());
}

struct ExtractionFailureRow {
    const char* name;
    // Shape the payload itself, for damage that is found while reading it. Faults of the disk go
    // into `fault` instead, since they need the staging path.
    PayloadKnobs knobs;
    ResultCode expected;
    std::function<void(FlowFs&, const std::string& staging)> fault;
};

class PortableExtractionFailure : public ::testing::TestWithParam<ExtractionFailureRow> {};

// Whether the payload or the disk is at fault, the half-built staging folder must go, and the
// caller must receive the code of the original failure and not one from the removal.
TEST_P(PortableExtractionFailure, RemovesTheStagingFolderAndPassesTheCodeOn) {
    const ExtractionFailureRow& row = GetParam();
    const PayloadFixture fixture(row.knobs);
    FlowFs fs;
    add_app_folder(fs);
    fs.add_folder(app + "\\0.3.9");  // an older version is not cleaned up after a failure
    std::string staging;
    fs.on_staging = [&](const std::string& path) {
        staging = path;
        // Rows with a damaged payload carry no fault. An empty `std::function` throws when called,
        // so it has to be tested first.
        if (row.fault) row.fault(fs, path);
    };
    const auto result = deploy_portable(fs, local, fixture.payload(), trust_all());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), row.expected);
    // An empty name would mean that the flow failed before the staging folder was reached, and the
    // checks below would then not test its removal.
    ASSERT_FALSE(staging.empty());
    // As the removal is the last change, neither the rename nor the clean-up of 0.3.9 ran after
    // the failure.
    EXPECT_EQ(fs.changing_calls().back(), (FsCall{"remove_tree", staging, ""}));
    EXPECT_EQ(fs.children(app), Strings{"0.3.9"});
}

INSTANTIATE_TEST_SUITE_P(
    Portable, PortableExtractionFailure,
    ::testing::Values(ExtractionFailureRow{"Truncated", {.cut_inside_entry = 3}, code::payload_truncated, nullptr},
                      ExtractionFailureRow{
                          "FileDigestWrong", {.wrong_entry_digest = 2}, code::payload_damaged, nullptr},
                      ExtractionFailureRow{"WriteFails",
                                           {},
                                           code::folder_operation_failed,
                                           [](FlowFs& fs, const std::string& staging) {
                                               // The fault is tied to a path below the random
                                               // staging folder, which is why the row receives that
                                               // path as an argument.
                                               fs.fail_write_after(staging + "\\data\\app.so", 3,
                                                                   Error::win32(112, "disk full"));
                                           }},
                      // Every file was written and checked, but the disk did
                      // not confirm it holds them: the folder is not used.
                      ExtractionFailureRow{"FlushFails",
                                           {},
                                           code::folder_operation_failed,
                                           [](FlowFs& fs, const std::string& staging) {
                                               fs.fail_flush(staging, Error::win32(1117, "I/O device error"));
                                           }}),
    [](const auto& info) { return std::string(info.param.name); });

// Each file is only written out as it is finished; what makes them durable
// is the one flush of the staging folder, which must come after the last
// write and before the folder takes the version's name.
TEST(PortableDeploy, TheOneFlushComesAfterEveryWriteAndBeforeTheRename) {
    const PayloadFixture fixture;
    FlowFs fs;
    add_app_folder(fs);
    ASSERT_TRUE(deploy_portable(fs, local, fixture.payload(), trust_all()).has_value());

    const auto& calls = fs.calls();
    // Gives the index of the first matching call, or the number of calls when there is none. The
    // last check below uses that second case to prove that the rename was found at all.
    const auto position = [&](auto&& matches) {
        return std::find_if(calls.begin(), calls.end(), matches) - calls.begin();
    };
    const auto flushes = calls_named(fs, "flush_written_files");
    ASSERT_EQ(flushes.size(), 1u);
    const std::string staging = flushes[0].path;
    EXPECT_TRUE(is_staging(staging)) << staging;
    const auto flush_at = position([](const FsCall& c) { return c.op == "flush_written_files"; });
    // Counting from a reverse iterator gives one more than the index of the last write. With
    // writes at 5 to 7, a flush at 8 and the rename at 9 this is 8, and the comparison below reads
    // 7 < 8 < 9.
    const auto last_write_at =
        calls.rend() - std::find_if(calls.rbegin(), calls.rend(), [](const FsCall& c) { return c.op == "write_file"; });
    const auto rename_at = position([&](const FsCall& c) { return c == FsCall{"move_path", staging, target}; });
    // Without this count the order check could pass with no write at all, because the position
    // would then be 0 and the comparison -1 < `flush_at`.
    EXPECT_EQ(calls_named(fs, "write_file").size(), fixture.files().size());
    EXPECT_LT(last_write_at - 1, flush_at);
    EXPECT_LT(flush_at, rename_at);
    EXPECT_LT(rename_at, static_cast<std::ptrdiff_t>(calls.size()));
}

TEST(PortableDeploy, AReusedFolderIsNotFlushedAgain) {
    const PayloadFixture fixture;
    FlowFs fs;
    add_copy(fs, target, fixture);
    ASSERT_TRUE(deploy_portable(fs, local, fixture.payload(), trust_all()).has_value());
    // A matching folder involves no write, so there is nothing to flush and a normal start is
    // spared the disk wait.
    EXPECT_TRUE(calls_named(fs, "flush_written_files").empty());
}

// --- Another launcher puts its folder in place first ------------------------------

struct RaceRow {
    const char* name;
    // Builds what the other launcher leaves at the version's path, just before our own rename is
    // attempted.
    std::function<void(FlowFs&, const PayloadFixture&)> winner;
    bool accepted;
};

class PortableLostRace : public ::testing::TestWithParam<RaceRow> {};

// Losing the race means that the rename finds its name taken. The flow then compares the winner
// with the manifest: a match is a success, and anything else ends with the folder error.
TEST_P(PortableLostRace, AcceptsTheWinnerOnlyWhenItMatches) {
    const RaceRow& row = GetParam();
    const PayloadFixture fixture;
    FlowFs fs;
    add_app_folder(fs);
    std::string staging;
    fs.on_staging = [&](const std::string& path) {
        staging = path;
        // The hook is tied to the move whose source is the staging folder. By then the flow has
        // seen the version folder missing and has extracted its own copy, which is the moment at
        // which a rival can get in between.
        fs.before_call("move_path", path, [&] { row.winner(fs, fixture); });
    };
    // The per-user folder check would refuse the version folder: accepting the
    // winner shows that the check is not asked again on this path.
    const auto result = deploy_portable(fs, local, fixture.payload(), trust_all_but(target));
    if (row.accepted) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, target);
        // The winner's folder, not ours: it was made without a descriptor.
        EXPECT_EQ(fs.sddl_of(target), std::nullopt);
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), code::folder_operation_failed);
    }
    ASSERT_FALSE(staging.empty());
    // Our own copy is surplus whether the winner was accepted or not, so it has to be removed in
    // both cases.
    EXPECT_EQ(fs.kind_of(staging), PathKind::Missing);
    EXPECT_EQ(fs.children(app), Strings{"0.4.0"});  // the winner's folder is never removed
}

INSTANTIATE_TEST_SUITE_P(
    Portable, PortableLostRace,
    ::testing::Values(
        RaceRow{"WinnerMatches", [](FlowFs& fs, const PayloadFixture& f) { add_copy(fs, target, f); }, true},
        RaceRow{"WinnerLacksAFile",
                [](FlowFs& fs, const PayloadFixture& f) {
                    add_copy(fs, target, f);
                    // Leaves a folder that looks plausible but lacks one file, so accepting a
                    // winner merely because it exists would fail this row.
                    fs.erase(target + "\\data\\icudtl.dat");
                },
                false},
        RaceRow{"WinnerIsAFile", [](FlowFs& fs, const PayloadFixture&) { fs.add_file(target, "x"); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Launchers of one user take turns on the version folder ----------------------

using fixtures::FakeLockClock;

// Listing the app folder counts as a look below it, because it reveals the versions inside. Asking
// for the kind of the app folder does not count, since that has to happen before the lock inside
// it can be taken.
bool under_app(const FsCall& call) {
    return call.path.starts_with(app + "\\") || (call.op == "list_folder" && call.path == app);
}

struct LockedRunRow {
    const char* name;
    PayloadKnobs knobs;
    std::function<void(FlowFs&, const PayloadFixture&)> arrange;
    // Success or a specific code. The rows cover failing paths as well, since an early return is
    // where a lock could be left held.
    FlowStatus expected;
};

class PortableLock : public ::testing::TestWithParam<LockedRunRow> {};

// Takes the call log as a timeline with the lock and its release as two marks. Calls that concern
// the app folder's contents must lie between them, whichever way the run ends.
TEST_P(PortableLock, EveryLookAndChangeBelowTheAppFolderHappensUnderTheLock) {
    const LockedRunRow& row = GetParam();
    const PayloadFixture fixture(row.knobs);
    FlowFs fs;
    add_app_folder(fs);
    fs.add_folder(app + "\\0.3.9");  // something for the clean-up to remove
    row.arrange(fs, fixture);
    const auto result = deploy_portable(fs, local, fixture.payload(), trust_all());
    EXPECT_EQ(result.has_value(), row.expected.has_value());
    // Reading `error()` from a status that holds a value is undefined, so the codes are compared
    // only when both sides failed. A mismatch of success and failure was reported just above.
    if (!result && !row.expected) {
        EXPECT_EQ(result.error(), row.expected.error());
    }

    const auto& calls = fs.calls();
    const auto taken = std::find(calls.begin(), calls.end(), FsCall{"try_lock_file", lock_file, ""});
    const auto released = std::find(calls.begin(), calls.end(), FsCall{"release_lock", lock_file, ""});
    // Both marks must exist before the iterators are compared with the positions of other calls.
    // These two assertions end the test otherwise.
    ASSERT_NE(taken, calls.end());
    ASSERT_NE(released, calls.end());
    // The clean-up of 0.3.9 also removes something below the app folder, so the lock has to
    // outlast it and be the last thing given up.
    EXPECT_EQ(released, calls.end() - 1) << "nothing after the lock is let go";
    EXPECT_FALSE(fs.lock_held(lock_file));
    for (auto it = calls.begin(); it != calls.end(); ++it) {
        // The lock file itself lies below the app folder, so its two calls would be counted as
        // outside their own span if they were not skipped.
        if (it == taken || it == released || !under_app(*it)) continue;
        EXPECT_TRUE(it > taken && it < released) << it->op << " " << it->path << " outside the lock";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Portable, PortableLock,
    ::testing::Values(
        LockedRunRow{"Missing", {}, [](FlowFs&, const PayloadFixture&) {}, done},
        LockedRunRow{"Matching", {}, [](FlowFs& fs, const PayloadFixture& f) { add_copy(fs, target, f); }, done},
        LockedRunRow{"Damaged",
                     {},
                     [](FlowFs& fs, const PayloadFixture& f) {
                         add_copy(fs, target, f);
                         fs.add_file(target + "\\x.txt", "extra");
                     },
                     done},
        LockedRunRow{"MoveAsideFails",
                     {},
                     [](FlowFs& fs, const PayloadFixture& f) {
                         add_copy(fs, target, f);
                         fs.add_file(target + "\\x.txt", "extra");
                         // A failed move aside takes the early way out, after the lock was taken
                         // and before anything was extracted. The release must still follow.
                         fs.fail_move(target, Error::win32(32, "sharing violation"));
                     },
                     ends_with(code::folder_operation_failed)},
        LockedRunRow{"ExtractionTruncated",
                     {.cut_inside_entry = 3},
                     [](FlowFs&, const PayloadFixture&) {},
                     ends_with(code::payload_truncated)},
        LockedRunRow{"VersionKindUnreadable",
                     {},
                     [](FlowFs& fs, const PayloadFixture&) { fs.fail_read(target, Error::win32(5, "access denied")); },
                     ends_with(code::folder_untrusted)}),
    [](const auto& info) { return std::string(info.param.name); });

// Another launcher holds the lock while it replaces or deploys the folder.
struct TurnRow {
    const char* name;
    std::function<void(FlowFs&, const PayloadFixture&)> before;  // what the other launcher found
    std::function<void(FlowFs&, const PayloadFixture&)> after;   // what it left when it let go
    // False together with a correct copy makes trust the one thing that changes when the other
    // launcher is finished.
    bool version_trusted_before = true;
};

class PortableTakingTurns : public ::testing::TestWithParam<TurnRow> {};

// The version folder is unusable when the flow starts and good by the time the lock is free. A
// flow that judged the folder before waiting would move the good copy away or extract a second
// one.
TEST_P(PortableTakingTurns, WaitsForTheOtherLauncherAndReusesTheFolderItLeft) {
    const TurnRow& row = GetParam();
    const PayloadFixture fixture;
    FlowFs fs;
    add_app_folder(fs);
    row.before(fs, fixture);
    bool version_trusted = row.version_trusted_before;
    // The lock is refused three times. The callback runs as the other launcher lets go, so its new
    // folder is in place before our flow gets its turn.
    fs.hold_lock_elsewhere(lock_file, 3, [&] {
        row.after(fs, fixture);
        version_trusted = true;
    });
    // Captures the flag by reference, so the same callback changes its answer once the lock is
    // released. A trust result remembered from before the wait would be wrong.
    const FolderTrust trusted = [&](std::string_view path) {
        return version_trusted || !winpath::same_components(path, target);
    };
    FakeLockClock clock;
    const auto result = deploy_portable(fs, local, fixture.payload(), trusted, clock.wait());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, target);
    // The folder was judged only after the other launcher let go, so the
    // stale state it found is never acted on: nothing is moved or written.
    EXPECT_TRUE(fs.changing_calls().empty());
    // One pause per refused try: three refusals give three pauses of 50 ms, or 150 ms on the fake
    // clock, with no real time spent.
    EXPECT_EQ(clock.pauses, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(50)));
    EXPECT_EQ(fs.children(app), Strings{"0.4.0"});
    expect_exact_copy(fs, target, fixture);
}

INSTANTIATE_TEST_SUITE_P(Portable, PortableTakingTurns,
                         ::testing::Values(TurnRow{"DamagedFolderReplacedMeanwhile",
                                                   [](FlowFs& fs, const PayloadFixture& f) {
                                                       add_copy(fs, target, f);
                                                       fs.add_file(target + "\\x.txt", "extra");
                                                   },
                                                   [](FlowFs& fs, const PayloadFixture& f) {
                                                       // Erasing first takes the extra file away with the
                                                       // rest, since `add_copy` puts files in place but
                                                       // removes none.
                                                       fs.erase(target);
                                                       add_copy(fs, target, f);
                                                   }},
                                           TurnRow{"UntrustedFolderReplacedMeanwhile",
                                                   [](FlowFs& fs, const PayloadFixture& f) { add_copy(fs, target, f); },
                                                   [](FlowFs& fs, const PayloadFixture& f) {
                                                       // The files before and after are the same. What the
                                                       // new copy stands for is the changed trust answer,
                                                       // which the test switches right after this step.
                                                       fs.erase(target);
                                                       add_copy(fs, target, f);
                                                   },
                                                   false},
                                           TurnRow{
                                               "MissingFolderDeployedMeanwhile", [](FlowFs&, const PayloadFixture&) {},
                                               [](FlowFs& fs, const PayloadFixture& f) { add_copy(fs, target, f); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without the lock the flow does what a lone launcher does.
struct NoLockRow {
    const char* name;
    std::function<void(FlowFs&)> arrange;
    // How often the lock is asked for before the flow goes on without it. The number of pauses
    // follows from it, one fewer than the tries.
    std::size_t tries;
};

class PortableWithoutLock : public ::testing::TestWithParam<NoLockRow> {};

// The lock is a courtesy between launchers and not a condition for starting. Being unable to get
// it must delay the start by the limit at most and must not turn into an error.
TEST_P(PortableWithoutLock, GoesOnAloneAfterABoundedWait) {
    const NoLockRow& row = GetParam();
    const PayloadFixture fixture;
    FlowFs fs;
    // A damaged copy gives the flow real work, so the test shows that it still moves, deletes and
    // extracts without holding the lock.
    add_copy(fs, target, fixture);
    fs.add_file(target + "\\x.txt", "extra");
    row.arrange(fs);
    FakeLockClock clock;
    const auto result = deploy_portable(fs, local, fixture.payload(), trust_all(),
                                        clock.wait(std::chrono::milliseconds(1000), std::chrono::milliseconds(100)));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, target);
    expect_exact_copy(fs, target, fixture);
    // With a limit of 1000 ms and steps of 100 ms, tries fall at 0, 100 and so on up to 1000 ms,
    // which makes 11. A lock that cannot be taken for another reason than being held is tried
    // once, as waiting would not help.
    EXPECT_EQ(calls_named(fs, "try_lock_file").size(), row.tries);
    // A lock that was not obtained must not be released, because it may belong to another
    // launcher.
    EXPECT_TRUE(calls_named(fs, "release_lock").empty());
    // Never longer than the limit, in steps of the given size.
    EXPECT_EQ(clock.pauses, std::vector<std::chrono::milliseconds>(row.tries - 1, std::chrono::milliseconds(100)));
    const auto changes = fs.changing_calls();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes[0].op, "move_path");
    EXPECT_EQ(changes[0].path, target);
}

INSTANTIATE_TEST_SUITE_P(
    Portable, PortableWithoutLock,
    ::testing::Values(NoLockRow{"HeldBeyondTheLimit", [](FlowFs& fs) { fs.hold_lock_elsewhere(lock_file, 1000); }, 11},
                      NoLockRow{"CannotBeTaken",
                                [](FlowFs& fs) { fs.fail_lock(lock_file, Error::win32(5, "access denied")); }, 1},
                      NoLockRow{"FolderAtTheLockName", [](FlowFs& fs) { fs.add_folder(lock_file); }, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Clean-up of other versions ---------------------------------------------------

// The items of an app folder next to version 0.4.0, and whether each goes.
struct StaleItem {
    std::string name;
    PathKind kind;
    bool removed;
};

std::vector<StaleItem> stale_items() {
    return {
        {"0.3.9", PathKind::Folder, true},
        {"0.3.9.tmp-" + suffix, PathKind::Folder, true},
        {"0.4.0.bad-" + suffix, PathKind::Folder, true},
        {"0.3.10.bad-" + suffix, PathKind::Folder, true},
        {"0.2.0", PathKind::File, true},                   // whatever its kind
        {"0.1.0", PathKind::Link, true},                   // removed as itself
        {"00.3.9", PathKind::Folder, true},                // leading zeros read like the manifest's
        {"0.4.0.tmp-" + suffix, PathKind::Folder, false},  // another launcher may be extracting
        {"1.0.0", PathKind::Folder, false},
        {"1.0.0.bad-" + suffix, PathKind::Folder, false},
        {"1.0.0.tmp-" + suffix, PathKind::Folder, false},
        {"notes", PathKind::File, false},
        {"0.4", PathKind::Folder, false},
        {"0.3.9x", PathKind::Folder, false},
        {"4294967296.0.0", PathKind::Folder, false},  // not a 32-bit version
    };
}

void add_stale_items(FlowFs& fs) {
    fs.add_folder(outside);
    fs.add_file(outside + "\\keep.txt", "keep");
    for (const auto& item : stale_items()) {
        const std::string path = winpath::join(app, item.name);
        switch (item.kind) {
            case PathKind::Folder:
                // Adding a nested file creates the folders above it and makes the item non-empty,
                // so removing it takes a recursive deletion.
                fs.add_file(path + "\\inner\\f.bin", "x");
                break;
            case PathKind::File:
                fs.add_file(path, "x");
                break;
            case PathKind::Link:
                // The junction leads to the folder with the kept file. Following it during removal
                // would delete that file, which the clean-up test checks for.
                fs.add_link(path, outside, true);
                break;
            // No item has this kind. The case is there so that the switch covers the enumeration.
            case PathKind::Missing:
                break;
        }
    }
}

// Derives the expected listing from the same table, so a new item needs its entry there and
// nothing here. The current version is not in the table and is added on request, for tests that
// deploy it.
Strings kept_items(bool with_current) {
    Strings out;
    for (const auto& item : stale_items()) {
        if (!item.removed) out.push_back(item.name);
    }
    if (with_current) out.push_back("0.4.0");
    std::sort(out.begin(), out.end());
    return out;
}

// Calls the clean-up directly, without a deployment, so the current version's folder does not
// exist. Its number alone sets the limit between old and new.
TEST(PortableCleanStale, RemovesOlderVersionsAndQuarantinedCurrentOnesOnly) {
    FlowFs fs;
    add_stale_items(fs);
    clean_stale_versions(fs, app, Version{0, 4, 0});
    EXPECT_EQ(sorted_children(fs, app), kept_items(false));
    EXPECT_EQ(fs.contents(outside + "\\keep.txt"), "keep");
    std::size_t removed = 0;
    for (const auto& item : stale_items()) removed += item.removed ? 1 : 0;
    const auto changes = fs.changing_calls();
    // One removal per item, seven for the present table. The count also shows that files inside a
    // folder are not deleted by separate calls and that kept items were not tried.
    EXPECT_EQ(changes.size(), removed);
    for (const auto& call : changes) EXPECT_EQ(call.op, "remove_tree");
}

TEST(PortableCleanStale, UnreadableAppFolderEndsTheCleanUpQuietly) {
    FlowFs fs;
    add_stale_items(fs);
    // Makes the app folder impossible to list. Without a list there is no telling what is old, so
    // nothing may be removed, and the failure does not reach the caller.
    fs.fail_read(app, Error::win32(5, "access denied"));
    clean_stale_versions(fs, app, Version{0, 4, 0});
    EXPECT_TRUE(fs.changing_calls().empty());
}

TEST(PortableDeploy, BothAFreshAndAReusedStartCleanUpStaleVersions) {
    // The clean-up follows both ways to a good version folder. A tree is built anew in each pass,
    // so the second does not profit from what the first removed.
    for (const bool reuse : {false, true}) {
        const PayloadFixture fixture;
        FlowFs fs;
        add_stale_items(fs);
        if (reuse) add_copy(fs, target, fixture);
        const auto result = deploy_portable(fs, local, fixture.payload(), trust_all());
        ASSERT_TRUE(result.has_value()) << "reuse " << reuse;
        EXPECT_EQ(sorted_children(fs, app), kept_items(true)) << "reuse " << reuse;
        if (reuse) {
            // In the reuse pass the removals of stale items are the only changes allowed; a write
            // or a move would mean that the matching folder was replaced.
            for (const auto& call : fs.changing_calls()) EXPECT_EQ(call.op, "remove_tree") << call.path;
        }
    }
}

// An older version still running from its folder keeps that folder; a start
// goes on at once, with nothing waited for, and the folder stays for a later
// start to remove.
TEST(PortableDeploy, AStaleFolderInUseIsLeftWithoutWaiting) {
    const PayloadFixture fixture;
    FlowFs fs;
    add_copy(fs, target, fixture);
    const std::string old_app = winpath::join(app, "0.3.9") + "\\toravine_app.exe";
    fs.add_file(old_app, "old");
    fs.set_in_use(old_app);
    std::chrono::milliseconds waited{0};
    RetryWait wait;
    RetryWait::Clock::time_point now{};
    wait.now = [&] { return now; };
    // Pausing moves the fake time forward as well as adding to the total. A retry loop with a time
    // limit can therefore end, and a wrong wait shows up as a failed check instead of a hanging
    // test.
    wait.pause = [&](std::chrono::milliseconds pause) {
        waited += pause;
        now += pause;
    };
    // The wrapper retries with the given wait, so a removal that went through its patient path
    // would add to `waited`. Zero proves that the stale folder was tried without pausing.
    const auto result = deploy_portable(RetryingFsOps(fs, wait), local, fixture.payload(), trust_all());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(waited, std::chrono::milliseconds(0));
    EXPECT_EQ(fs.contents(old_app), "old");
}

// --- ensure_dir ------------------------------------------------------------------

struct EnsureRow {
    const char* name;
    std::function<void(FlowFs&, const std::string& path)> arrange;
    FlowStatus expected;
    // Stays false when another launcher made the folder, because the descriptor is then not the
    // one passed to this call and cannot be compared.
    bool created_here = false;  // the folder is this call's own creation
};

class PortableEnsureDir : public ::testing::TestWithParam<EnsureRow> {};

// Runs each row twice, without a descriptor and with one, since the two use different creation
// calls but must give the same codes.
TEST_P(PortableEnsureDir, GivesTheTableCode) {
    const EnsureRow& row = GetParam();
    const std::string path = local + "\\Toravine";
    for (const std::optional<std::string_view> sddl :
         {std::optional<std::string_view>{}, std::optional(user_app_folder_sddl)}) {
        // A new file system per pass, so a folder created in the first does not turn the second
        // into the case of an existing folder.
        FlowFs fs;
        row.arrange(fs, path);
        const FlowStatus result = ensure_dir(fs, path, sddl);
        EXPECT_EQ(result.has_value(), row.expected.has_value()) << "with descriptor " << sddl.has_value();
        if (!result && !row.expected) {
            EXPECT_EQ(result.error(), row.expected.error());
        }
        // At most one creation, with the descriptor when one is given.
        const auto creations = fs.changing_calls();
        // No second attempt after a failed creation: the flow looks at what is there now and
        // decides from that.
        EXPECT_LE(creations.size(), 1u);
        for (const auto& call : creations) {
            EXPECT_EQ(call.op, sddl ? "create_folder" : "create_plain_folder");
            EXPECT_EQ(call.path, path);
        }
        if (row.created_here) {
            EXPECT_EQ(fs.kind_of(path), PathKind::Folder);
            EXPECT_EQ(fs.sddl_of(path), sddl ? std::optional<std::string>(*sddl) : std::nullopt);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Portable, PortableEnsureDir,
    ::testing::Values(
        EnsureRow{"MissingIsCreated", [](FlowFs&, const std::string&) {}, done, true},
        EnsureRow{"FolderIsKept", [](FlowFs& fs, const std::string& p) { fs.add_folder(p); }, done},
        EnsureRow{"FileRefused", [](FlowFs& fs, const std::string& p) { fs.add_file(p, "x"); },
                  ends_with(code::folder_untrusted)},
        EnsureRow{"LinkRefused", [](FlowFs& fs, const std::string& p) { fs.add_link(p, outside, true); },
                  ends_with(code::folder_untrusted)},
        EnsureRow{"KindUnreadable",
                  [](FlowFs& fs, const std::string& p) { fs.fail_read(p, Error::win32(5, "access denied")); },
                  ends_with(code::folder_untrusted)},
        EnsureRow{"CreatedByAnotherLauncherMeanwhile",
                  [](FlowFs& fs, const std::string& p) {
                      for (const char* op : {"create_folder", "create_plain_folder"}) {
                          // The folder appears after the first look and before the creation, which
                          // then fails because the name is taken. Finding a folder on the second
                          // look turns that failure into success. The path is copied into the hook
                          // because the hook runs after `arrange` has returned.
                          fs.before_call(op, p, [&fs, p] { fs.add_folder(p); });
                      }
                  },
                  done},
        EnsureRow{"CreationFails",
                  [](FlowFs& fs, const std::string& p) { fs.fail_create(p, Error::win32(5, "access denied")); },
                  ends_with(code::folder_operation_failed)},
        EnsureRow{"CreationFailsAndAFileAppeared",
                  [](FlowFs& fs, const std::string& p) {
                      for (const char* op : {"create_folder", "create_plain_folder"}) {
                          // A file found before a creation is refused as untrusted. Here it shows
                          // up after the first look, so the creation failed first and its code is
                          // the one reported.
                          fs.before_call(op, p, [&fs, p] { fs.add_file(p, "x"); });
                      }
                  },
                  ends_with(code::folder_operation_failed)},
        EnsureRow{"CreationFailsAndTheKindIsThenUnreadable",
                  [](FlowFs& fs, const std::string& p) {
                      fs.fail_create(p, Error::win32(5, "access denied"));
                      for (const char* op : {"create_folder", "create_plain_folder"}) {
                          // The read fault is set just before the creation. Set any earlier, it
                          // would hit the first look and give the untrusted code, which the row
                          // above for an unreadable kind already covers.
                          fs.before_call(op, p, [&fs, p] { fs.fail_read(p, Error::win32(5, "access denied")); });
                      }
                  },
                  ends_with(code::folder_operation_failed)}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Judging a folder against the manifest ----------------------------------------------

struct TreeRow {
    const char* name;
    std::function<void(FlowFs&, const PayloadFixture&)> spoil;
    // True marks the rows where nothing foreign is in the tree, but a file's content is wrong or
    // the file is absent. `tree_matches_manifest` accepts those and the content check has to catch
    // them.
    bool tree_matches;  // folder_matches_manifest is false for every row
};

class PortableFolderCheck : public ::testing::TestWithParam<TreeRow> {};

// Spoils one thing per row in a correct copy and asks both checks. An empty folder `data\app` must
// be rejected although "data/app.so" begins with the same letters, so folder names have to be
// compared up to a separator.
TEST_P(PortableFolderCheck, RejectsAnythingButTheExactTree) {
    const TreeRow& row = GetParam();
    const PayloadFixture fixture;
    FlowFs fs;
    fs.add_folder(outside);
    add_copy(fs, target, fixture);
    // Both checks must accept the untouched copy first. Otherwise a check that rejects everything
    // would pass the rows.
    ASSERT_TRUE(tree_matches_manifest(fs, target, "", fixture.manifest()));
    ASSERT_TRUE(folder_matches_manifest(fs, target, fixture.manifest()));

    row.spoil(fs, fixture);
    EXPECT_EQ(tree_matches_manifest(fs, target, "", fixture.manifest()), row.tree_matches);
    EXPECT_FALSE(folder_matches_manifest(fs, target, fixture.manifest()));
}

INSTANTIATE_TEST_SUITE_P(
    Portable, PortableFolderCheck,
    ::testing::Values(
        TreeRow{"ExtraTopLevelFile", [](FlowFs& fs, const PayloadFixture&) { fs.add_file(target + "\\x.txt", ""); },
                false},
        TreeRow{"ExtraEmptyFolder", [](FlowFs& fs, const PayloadFixture&) { fs.add_folder(target + "\\data\\extra"); },
                false},
        TreeRow{"ExtraNestedFile",
                [](FlowFs& fs, const PayloadFixture&) { fs.add_file(target + "\\data\\flutter_assets\\y.bin", ""); },
                false},
        TreeRow{"ExtraFolderNamedLikeAFilePrefix",
                [](FlowFs& fs, const PayloadFixture&) { fs.add_folder(target + "\\data\\app"); }, false},
        TreeRow{"FolderWhereAFileBelongs",
                [](FlowFs& fs, const PayloadFixture&) {
                    // The name is right and the kind is not, so a comparison of names alone would
                    // let this through.
                    fs.erase(target + "\\native_assets.json");
                    fs.add_folder(target + "\\native_assets.json");
                },
                false},
        TreeRow{"FileWhereAFolderBelongs",
                [](FlowFs& fs, const PayloadFixture&) {
                    // Erasing the folder takes its files along, and a file then occupies the name
                    // that manifest paths use as a folder.
                    fs.erase(target + "\\data\\flutter_assets");
                    fs.add_file(target + "\\data\\flutter_assets", "");
                },
                false},
        TreeRow{"LinkToAFolderInside",
                [](FlowFs& fs, const PayloadFixture&) { fs.add_link(target + "\\data\\more", outside, true); }, false},
        TreeRow{"ManifestFileIsALink",
                [](FlowFs& fs, const PayloadFixture&) {
                    fs.erase(target + "\\data\\icudtl.dat");
                    fs.add_link(target + "\\data\\icudtl.dat", outside, false);
                },
                false},
        TreeRow{"InvalidName",
                [](FlowFs& fs, const PayloadFixture&) { fs.set_invalid_name(target + "\\data\\app.so"); }, false},
        TreeRow{"NameDiffersInCase",
                [](FlowFs& fs, const PayloadFixture& f) {
                    // Windows treats the two spellings as the same file by default and the content
                    // is unchanged. The check still insists on the manifest's exact spelling.
                    fs.erase(target + "\\Toravine.exe");
                    fs.add_file(target + "\\TORAVINE.EXE", f.files()[f.index_of("Toravine.exe")].content);
                },
                false},
        TreeRow{"ItemUnreadable",
                [](FlowFs& fs, const PayloadFixture&) {
                    // An item whose kind cannot be read counts as a mismatch. The check answers no
                    // instead of assuming that the item is fine.
                    fs.fail_read(target + "\\data\\icudtl.dat", Error::win32(5, "access denied"));
                },
                false},
        TreeRow{"SubfolderUnreadable",
                [](FlowFs& fs, const PayloadFixture&) {
                    fs.fail_read(target + "\\data\\flutter_assets", Error::win32(5, "access denied"));
                },
                false},
        // The tree is right; the content is not.
        TreeRow{"FileContentChanged",
                [](FlowFs& fs, const PayloadFixture& f) {
                    fs.erase(target + "\\toravine_app.exe");
                    // New content of the same length, so a comparison of sizes would not notice
                    // the change and the digest has to.
                    const std::size_t size = f.files()[f.index_of("toravine_app.exe")].content.size();
                    fs.add_file(target + "\\toravine_app.exe", fixtures::noise(size, 99));
                },
                true},
        TreeRow{"FileMissing", [](FlowFs& fs, const PayloadFixture&) { fs.erase(target + "\\data\\app.so"); }, true},
        TreeRow{"EmptyFileGrew",
                [](FlowFs& fs, const PayloadFixture&) {
                    fs.erase(target + "\\native_assets.json");
                    // Grows the file from zero to two bytes. An expected size of zero must be
                    // checked like any other and not taken as a reason to skip the file.
                    fs.add_file(target + "\\native_assets.json", "{}");
                },
                true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortableFolderCheck, FolderThatIsALinkOrMissingDoesNotMatch) {
    const PayloadFixture fixture;
    FlowFs fs;
    // A correct copy exists, but elsewhere. The first check finds nothing at the version's path,
    // and the second finds a junction to that copy, which must not be followed even though the
    // files behind it match.
    add_copy(fs, outside, fixture);
    EXPECT_FALSE(folder_matches_manifest(fs, target, fixture.manifest()));
    fs.add_folder(app);
    fs.add_link(target, outside, true);
    EXPECT_FALSE(folder_matches_manifest(fs, target, fixture.manifest()));
}

}  // namespace
}  // namespace toravine
