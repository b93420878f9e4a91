// Extraction of a carried payload into a folder: each outcome of a damaged
// payload or a failing disk, judged by the files it leaves and the calls it made.
#include "payload/extract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "fake_fsops.h"
#include "payload_fixture.h"

namespace toravine {
namespace {

using fakes::FakeFsOps;
using fixtures::PayloadFixture;
using fixtures::PayloadKnobs;

constexpr const char* root = "C:\\T";
constexpr const char* stage = "C:\\T\\0.4.0.tmp-0123456789abcdef";

// Wraps a code as the failed state of a FlowStatus, so that a test can compare a whole result in
// one EXPECT_EQ.
FlowStatus ends_with(ResultCode code) {
    return std::unexpected(code);
}

// Uses the join function of the code under test, so the paths expected here are only as right as
// that function; JoinManifestPath checks it against literal paths.
std::string in_stage(std::string_view manifest_path) {
    return join_manifest_path(stage, manifest_path);
}

// Runs one extraction in its constructor, on a fake file system where the root and the stage
// folder already exist. A test then only reads the result and what is left on the fake disk.
struct Extraction {
    FakeFsOps fs{{root}};
    FlowStatus result;

    explicit Extraction(const PayloadFixture& fixture) {
        fs.add_folder(stage);
        run(fixture);
    }
    // The faults are set after the stage folder is added and before the run, so they hit the
    // extraction and not the setup.
    Extraction(const PayloadFixture& fixture, const std::function<void(FakeFsOps&)>& arrange) {
        fs.add_folder(stage);
        arrange(fs);
        run(fixture);
    }

    void run(const PayloadFixture& fixture) { result = extract_to_folder(fs, stage, fixture.payload()); }

    // Counts the files that were started, including one whose write failed, and so shows whether
    // extraction went on after a failure.
    std::size_t write_calls() const {
        std::size_t n = 0;
        for (const auto& call : fs.calls()) n += call.op == "write_file" ? 1 : 0;
        return n;
    }
};

// Entries before `first_absent` are on disk with their true contents; that
// entry and every later one are not.
void expect_files_up_to(const FakeFsOps& fs, const PayloadFixture& fixture, std::size_t first_absent) {
    // The fixture lists its files in manifest order, which is also the order of extraction, so a
    // single index separates the files kept from those absent. Passing the number of files expects
    // all of them.
    const auto& files = fixture.files();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto on_disk = fs.contents(in_stage(files[i].path));
        if (i < first_absent) {
            ASSERT_TRUE(on_disk.has_value()) << files[i].path << " missing";
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing both contents, which for
            // the largest file is over a megabyte each.
            EXPECT_TRUE(*on_disk == files[i].content) << files[i].path << " has other content";
        } else {
            EXPECT_EQ(fs.kind_of(in_stage(files[i].path)), PathKind::Missing) << files[i].path << " present";
        }
    }
}

TEST(Extract, CompletePayloadWritesEveryFileWithItsFoldersAndAnEmptyFile) {
    const PayloadFixture fixture;
    Extraction run(fixture);
    EXPECT_TRUE(run.result.has_value());
    expect_files_up_to(run.fs, fixture, fixture.files().size());
    // The fake returns an optional, so this tells an empty file from a missing one. The entry
    // takes no bytes from the stream but still has to be created.
    EXPECT_EQ(run.fs.contents(in_stage("native_assets.json")), std::string());
    EXPECT_EQ(run.fs.kind_of("C:\\T\\0.4.0.tmp-0123456789abcdef\\data\\flutter_assets\\fonts"), PathKind::Folder);
    EXPECT_EQ(run.fs.children(stage),
              (std::vector<std::string>{"Toravine.exe", "data", "flutter_windows.dll", "native_assets.json",
                                        "toravine_app.exe", "toravine_engine.dll"}));
}

// The digest of the whole stream is checked before the first entry is handled, so a mismatch
// leaves the stage folder empty.
TEST(Extract, PayloadFailingItsDigestWritesNothing) {
    const PayloadFixture fixture(PayloadKnobs{.wrong_payload_digest = true});
    Extraction run(fixture);
    EXPECT_EQ(run.result, ends_with(code::payload_damaged));
    EXPECT_TRUE(run.fs.changing_calls().empty());
    EXPECT_TRUE(run.fs.children(stage).empty());

    std::size_t sink_calls = 0;
    // Calls the layer below directly: the error kind is Corrupt, which the folder flow reports as
    // payload_damaged, and the sink is not called even once.
    const auto direct = extract_payload(fixture.payload(), [&](const ManifestEntry&, ByteReader&) {
        ++sink_calls;
        return WriteOutcome::written();
    });
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().kind, ExtractError::Kind::Corrupt);
    EXPECT_EQ(sink_calls, 0u);
}

// Extraction that skips the digest check accepts only what verify_payload
// made: handing it a payload nobody checked does not compile.
template <class P>
concept ExtractsWithoutCheck = requires(const P& payload, const EntrySink& sink, const FsOps& fs) {
    // Both calls have to compile for the concept to hold.
    extract_verified_payload(payload, sink);
    extract_verified_to_folder(fs, stage, payload);
};
static_assert(ExtractsWithoutCheck<VerifiedPayload>);
static_assert(!ExtractsWithoutCheck<EmbeddedPayload>);
// False for a missing constructor and for an inaccessible one alike, so code out here cannot turn
// an unchecked payload into a verified one by construction.
static_assert(!std::is_constructible_v<VerifiedPayload, const EmbeddedPayload&>);
static_assert(!std::is_default_constructible_v<VerifiedPayload>);

// The flow's result carries no success code: done, or the code to end with.
static_assert(std::is_same_v<decltype(extract_to_folder(std::declval<const FsOps&>(), stage,
                                                        std::declval<const EmbeddedPayload&>())),
                             FlowStatus>);

TEST(ExtractVerified, OnlyAPayloadThatMatchedItsDigestBecomesVerifiedAndItExtractsAsIs) {
    const PayloadFixture damaged(PayloadKnobs{.wrong_payload_digest = true});
    EXPECT_FALSE(verify_payload(damaged.payload()).has_value());

    const PayloadFixture fixture;
    const auto verified = verify_payload(fixture.payload());
    ASSERT_TRUE(verified.has_value());
    // It borrows the caller's copy of the stream; nothing is copied.
    EXPECT_EQ(verified->payload().data.data(), fixture.payload().data.data());
    EXPECT_EQ(&verified->payload().manifest, &fixture.manifest());

    // Sets up the fake by hand, as Extraction runs the variant that checks the digest itself.
    FakeFsOps fs{{root}};
    fs.add_folder(stage);
    EXPECT_TRUE(extract_verified_to_folder(fs, stage, *verified).has_value());
    expect_files_up_to(fs, fixture, fixture.files().size());
}

// Each row damages the payload in one way: what the extraction returns and
// how many entries (in manifest order) are left on disk.
struct DamageRow {
    // files_left is both the number of files kept and the index of the entry that fails, because
    // extraction follows the manifest's order and stops at the first failure.
    const char* name;
    PayloadKnobs knobs;
    ResultCode expected;
    std::size_t files_left;
};

class ExtractDamage : public ::testing::TestWithParam<DamageRow> {};

// Damage inside the stream is found only while its entry is being extracted, so earlier files are
// complete and stay. For a wrong digest on entry 1, entry 0 is kept, entry 1 is absent and two
// writes were started. The digest of the whole stream has to match the damaged bytes in these
// rows; otherwise the check up front would end the run before any write.
TEST_P(ExtractDamage, StopsAtTheDamageKeepingOnlyEarlierFiles) {
    const DamageRow& row = GetParam();
    const PayloadFixture fixture(row.knobs);
    Extraction run(fixture);
    EXPECT_EQ(run.result, ends_with(row.expected));
    expect_files_up_to(run.fs, fixture, row.files_left);
    // Nothing after the failing entry was started.
    EXPECT_EQ(run.write_calls(), std::min(row.files_left + 1, fixture.files().size()));
}

// Manifest order: 0 Toravine.exe, 1 data/app.so, 2 data/flutter_assets/fonts/x.otf,
// 3 data/icudtl.dat, 4 flutter_windows.dll (1.3 MB), 5 native_assets.json (empty),
// 6 toravine_app.exe, 7 toravine_engine.dll.
INSTANTIATE_TEST_SUITE_P(
    Extract, ExtractDamage,
    ::testing::Values(
        DamageRow{"CutInsideFirstFile", {.cut_inside_entry = 0}, code::payload_truncated, 0},
        DamageRow{"CutInsideNestedFile", {.cut_inside_entry = 2}, code::payload_truncated, 2},
        DamageRow{"CutInsideLargeFile", {.cut_inside_entry = 4}, code::payload_truncated, 4},
        DamageRow{"CutInsideLastFile", {.cut_inside_entry = 7}, code::payload_truncated, 7},
        DamageRow{"EmptyStreamWithMatchingDigest", {.empty_stream = true}, code::payload_truncated, 0},
        DamageRow{"StreamEndsBeforeTheLastFileIsComplete", {.last_file_short = true}, code::payload_truncated, 7},
        DamageRow{"SecondFileDigestWrong", {.wrong_entry_digest = 1}, code::payload_damaged, 1},
        DamageRow{"LastFileDigestWrong", {.wrong_entry_digest = 7}, code::payload_damaged, 7},
        DamageRow{"InvalidBlockInsideFourthFile", {.invalid_block_inside_entry = 3}, code::payload_damaged, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Extract, StreamEndingBeforeItsFinalBlockIsTruncatedAfterEveryFile) {
    // Every file is complete, but the end of the stream never arrives.
    const PayloadFixture whole;
    // The intact fixture serves only to learn the stream's length; the cut drops its last byte.
    // All files can still be inflated, so what is missing shows only when the end of the stream is
    // asked for after the last entry.
    const PayloadFixture cut(PayloadKnobs{.cut_at = whole.stream().size() - 1});
    Extraction run(cut);
    EXPECT_EQ(run.result, ends_with(code::payload_truncated));
    expect_files_up_to(run.fs, cut, cut.files().size());
}

// Surplus data is looked for on both levels: a byte too many in the inflated output, and a byte
// too many behind the compressed stream. Both are found after the last file, so a full folder
// alone does not mean success.
TEST(Extract, DataAfterTheLastFileIsCorruptAfterEveryFileWasWritten) {
    for (const PayloadKnobs& knobs :
         {PayloadKnobs{.extra_inflated_byte = true}, PayloadKnobs{.extra_compressed_byte = true}}) {
        const PayloadFixture fixture(knobs);
        Extraction run(fixture);
        EXPECT_EQ(run.result, ends_with(code::payload_damaged)) << "extra inflated byte: " << knobs.extra_inflated_byte;
        expect_files_up_to(run.fs, fixture, fixture.files().size());
    }
}

// Files are created as new and not overwritten. The cleanup that removes a failed file must also
// leave this one alone, as the extraction did not create it. The entry before it stays, and later
// ones are not started.
TEST(Extract, ExistingFileAtAnEntryNameIsAnIoFailureAndStaysUntouched) {
    const PayloadFixture fixture;
    Extraction run(fixture, [](FakeFsOps& fs) { fs.add_file(in_stage("data/app.so"), "mine"); });
    EXPECT_EQ(run.result, ends_with(code::folder_operation_failed));
    EXPECT_EQ(run.fs.contents(in_stage("data/app.so")), "mine");
    EXPECT_TRUE(run.fs.contents(in_stage("Toravine.exe")).has_value());
    EXPECT_EQ(run.fs.kind_of(in_stage("data/icudtl.dat")), PathKind::Missing);
}

struct IoFaultRow {
    const char* name;
    std::function<void(FakeFsOps&)> arrange;
    std::size_t files_left;
};

class ExtractIoFault : public ::testing::TestWithParam<IoFaultRow> {};

// In contrast to damage, the payload is intact here and the disk fails. The failing entry must be
// gone even when part of it had been written, so the first absent index is again the entry that
// failed.
TEST_P(ExtractIoFault, IsCode18WithTheFailingFileRemoved) {
    const IoFaultRow& row = GetParam();
    const PayloadFixture fixture;
    Extraction run(fixture, row.arrange);
    EXPECT_EQ(run.result, ends_with(code::folder_operation_failed));
    expect_files_up_to(run.fs, fixture, row.files_left);
}

INSTANTIATE_TEST_SUITE_P(
    Extract, ExtractIoFault,
    ::testing::Values(IoFaultRow{"DiskFullInsideLargeFile",
                                 [](FakeFsOps& fs) {
                                     // The write fails after 1 MiB and 10 bytes, inside the 1.3 MB
                                     // file, so a partial file exists at that moment and has to be
                                     // removed.
                                     fs.fail_write_after(in_stage("flutter_windows.dll"), 1048576 + 10,
                                                         Error::win32(112, "disk full"));
                                 },
                                 4},
                      IoFaultRow{"FirstFileCannotBeCreated",
                                 [](FakeFsOps& fs) {
                                     fs.fail_create(in_stage("Toravine.exe"), Error::win32(5, "access denied"));
                                 },
                                 0},
                      IoFaultRow{"ParentFolderCannotBeCreated",
                                 [](FakeFsOps& fs) {
                                     // Entry 2 is the first that needs this folder. Entries 0 and
                                     // 1 are complete by then, and data itself was already created
                                     // for entry 1.
                                     fs.fail_create("C:\\T\\0.4.0.tmp-0123456789abcdef\\data\\flutter_assets",
                                                    Error::win32(5, "access denied"));
                                 },
                                 2},
                      IoFaultRow{"EmptyFileCannotBeCreated",
                                 [](FakeFsOps& fs) {
                                     // With no bytes to write, creating the file is the step that
                                     // can fail, and its error has to be reported like the others.
                                     fs.fail_create(in_stage("native_assets.json"), Error::win32(5, "access denied"));
                                 },
                                 5}),
    [](const auto& info) { return std::string(info.param.name); });

// The sink's outcome is read together with the reader's state: a failure is
// "truncated" whenever the input ran out or the stream ended inside the entry,
// whatever the sink blamed; otherwise the sink's error is passed on.
TEST(ExtractPayload, SinkFailureIsTruncatedOnlyWhenTheEntryWasCutShort) {
    const Error disk_full = Error::win32(112, "disk full");
    const struct {
        const char* what;
        PayloadKnobs knobs;
        const char* failing;  // the entry whose sink reads to the end and then fails
        ExtractError::Kind expected;
    } rows[] = {
        {"input ran out inside it", {.cut_inside_entry = 1}, "data/app.so", ExtractError::Kind::Truncated},
        {"stream ended inside it", {.last_file_short = true}, "toravine_engine.dll", ExtractError::Kind::Truncated},
        {"intact, a middle entry", {}, "data/app.so", ExtractError::Kind::Io},
        // The stream may end together with the last file: complete, so the error stands.
        {"intact, the last entry", {}, "toravine_engine.dll", ExtractError::Kind::Io},
    };
    for (const auto& row : rows) {
        const PayloadFixture fixture(row.knobs);
        // Reads each entry to its end or to a read error, so the reader knows whether the entry
        // was complete before the sink gives its outcome. Only the named entry then reports the
        // disk error.
        const auto drain_then_fail = [&](const ManifestEntry& entry, ByteReader& source) {
            std::vector<std::uint8_t> buffer(4096);
            while (true) {
                const auto got = source.read(buffer);
                if (!got || *got == 0) break;
            }
            return entry.path == row.failing ? WriteOutcome::failed(disk_full) : WriteOutcome::written();
        };
        const auto result = extract_payload(fixture.payload(), drain_then_fail);
        ASSERT_FALSE(result.has_value()) << row.what;
        EXPECT_EQ(result.error().kind, row.expected) << row.what;
        // Only this kind passes on the sink's own error, so the stored value is compared here
        // alone.
        if (row.expected == ExtractError::Kind::Io) {
            EXPECT_EQ(result.error().io, disk_full) << row.what;
        }
    }
}

// The reader handed to a sink ends at its entry's last byte, although the stream goes on with the
// next file. Reading on until 0 must therefore not take bytes from the neighbour.
TEST(ExtractPayload, EachSinkSeesExactlyItsEntrysBytes) {
    const PayloadFixture fixture;
    std::vector<std::string> seen;
    const auto result = extract_payload(fixture.payload(), [&](const ManifestEntry&, ByteReader& source) {
        std::string bytes;
        std::vector<std::uint8_t> buffer(1000);  // smaller than most files
        while (true) {
            const auto got = source.read(buffer);
            if (!got || *got == 0) break;
            bytes.append(reinterpret_cast<const char*>(buffer.data()), *got);
        }
        // An empty entry also reaches the sink and adds an empty string, so the number of results
        // must equal the number of files.
        seen.push_back(std::move(bytes));
        return WriteOutcome::written();
    });
    EXPECT_TRUE(result.has_value());
    // Fatal, because the loop below uses the same index for both lists.
    ASSERT_EQ(seen.size(), fixture.files().size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_TRUE(seen[i] == fixture.files()[i].content) << fixture.files()[i].path;
    }
}

// Manifest paths use forward slashes and the joined path backslashes. A folder that already ends
// in a backslash, such as a drive root, gets no second one, and the leading pair of a network path
// is kept.
TEST(JoinManifestPath, AppendsEachSegmentAsOneComponent) {
    struct Row {
        const char* folder;
        const char* path;
        const char* joined;
    };
    for (const Row& row : {
             Row{"C:\\T\\0.4.0.tmp-0123456789abcdef", "data/flutter_assets/NOTICES.Z",
                 "C:\\T\\0.4.0.tmp-0123456789abcdef\\data\\flutter_assets\\NOTICES.Z"},
             Row{"C:\\T", "Toravine.exe", "C:\\T\\Toravine.exe"},
             Row{"C:\\T\\", "a/b", "C:\\T\\a\\b"},
             Row{"C:\\", "x", "C:\\x"},
             Row{"\\\\server\\share\\app", "data/.config", "\\\\server\\share\\app\\data\\.config"},
         }) {
        EXPECT_EQ(join_manifest_path(row.folder, row.path), row.joined) << row.folder << " + " << row.path;
    }
}

}  // namespace
}  // namespace toravine
