// Inflating on a thread of its own: the writer's side sees the very reads and
// reader states it would see inflating the stream itself, for every kind of
// damage; extraction outcomes are those of inflating in line; a writer that
// stops early stops the inflater, and every thread started is joined.
#include "payload/inflate_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fs/checked_copy.h"
#include "payload/extract.h"
#include "fake_fsops.h"
#include "payload_fixture.h"
#include "counting_threads.h"

namespace toravine {
namespace {

using fakes::FakeFsOps;
using fixtures::FileSpec;
using fixtures::PayloadFixture;
using fixtures::PayloadKnobs;
using testing_support::CountingThreads;

struct KnobsRow {
    const char* name;
    PayloadKnobs knobs;
};

// Both damage tests run over this table. Entry numbers count from 0 in manifest order, 4 being the
// large file and 7 the last. The cut before the final block is derived from the length of an
// undamaged fixture's stream, less one byte, so it follows the fixture if its files change.
const KnobsRow damage_rows[] = {
    {"Intact", {}},
    {"CutInsideFirstFile", {.cut_inside_entry = 0}},
    {"CutInsideLargeFile", {.cut_inside_entry = 4}},
    {"CutInsideLastFile", {.cut_inside_entry = 7}},
    {"CutBeforeTheFinalBlock", {.cut_at = PayloadFixture().stream().size() - 1}},
    {"EmptyStream", {.empty_stream = true}},
    {"LastFileShort", {.last_file_short = true}},
    {"WrongEntryDigest", {.wrong_entry_digest = 4}},
    {"InvalidBlockInFirstFile", {.invalid_block_inside_entry = 0}},
    {"InvalidBlockInLargeFile", {.invalid_block_inside_entry = 4}},
    {"ExtraInflatedByte", {.extra_inflated_byte = true}},
    {"ExtraCompressedByte", {.extra_compressed_byte = true}},
};

// One read as the writer saw it, with the reader's state after it.
struct Step {
    // A failed read is recorded as ok = false with count 0, which keeps it distinct from a
    // successful read that gave nothing.
    bool ok = false;
    std::size_t count = 0;
    bool ended = false, exhausted = false, used_up = false;
    bool operator==(const Step&) const = default;
};

// Lets gtest print a readable step when two runs differ, for example "4096" for a plain read or
// "error 0 ended" for a failed one after which the reader reports its end.
std::ostream& operator<<(std::ostream& out, const Step& s) {
    return out << (s.ok ? "" : "error ") << s.count << (s.ended ? " ended" : "") << (s.exhausted ? " exhausted" : "")
               << (s.used_up ? " used-up" : "");
}

// Reads every entry to its end (or to the first read that fails or gives
// nothing) in buffers of `buffer_size`, then one probe byte.
std::vector<Step> drive(InflatedStream& stream, const InstallManifest& manifest, std::size_t buffer_size) {
    std::vector<Step> steps;
    std::vector<std::uint8_t> buffer(buffer_size);
    // Does one read, records it and returns the bytes obtained. An error and an empty read both
    // return 0, so the caller stops on either; the recorded step tells them apart. The states are
    // sampled after the read, since they describe the reader once it has answered.
    const auto one = [&](std::size_t size) {
        const auto got = stream.read({buffer.data(), size});
        steps.push_back({got.has_value(), got.value_or(0), stream.ended(), stream.exhausted(), stream.input_used_up()});
        return got && *got != 0 ? *got : 0;
    };
    for (const ManifestEntry& entry : manifest.entries) {
        std::uint64_t remaining = entry.size;
        while (remaining > 0) {
            // A request stays within the current entry, as a writer's would. With a 4096-byte
            // buffer and an entry of 5000 bytes, a full first read is followed by a request for
            // 904. The minimum is taken in 64 bits before narrowing, so a large size is not
            // truncated.
            const std::size_t got = one(static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size, remaining)));
            // Without this the loop would not end, as remaining would stop shrinking. It also
            // leaves out the probe, so a damaged stream's steps finish with the read that failed
            // or came back empty.
            if (got == 0) return steps;
            remaining -= got;
        }
    }
    // Asks for one byte beyond the last entry, which is where surplus inflated data would show.
    // The result is recorded like the other reads and so takes part in the comparison.
    one(1);
    return steps;
}

TEST(InflateAhead, GivesTheWriterTheReadsAndStatesOfInflatingInLine) {
    for (const KnobsRow& row : damage_rows) {
        const PayloadFixture fixture(row.knobs);
        const auto& entries = fixture.manifest().entries;
        for (const std::size_t chunk : {std::size_t{4096}, copy_buffer_size}) {
            // One buffer is the tightest arrangement for the two threads, while three give the
            // inflater room to run ahead. The expected steps come from an in-line reader driven
            // with the same read size, so the counts can be compared read by read.
            for (const std::size_t chunks : {std::size_t{1}, std::size_t{3}}) {
                PayloadReader in_line(fixture.stream());
                const auto expected = drive(in_line, fixture.manifest(), chunk);
                InflateAhead ahead(fixture.stream(), entries, chunk, chunks);
                EXPECT_EQ(drive(ahead, fixture.manifest(), chunk), expected)
                    << row.name << ", chunks of " << chunk << " x" << chunks;
            }
        }
    }
}

TEST(InflateAhead, AWriterWithSmallerBuffersGetsTheSameBytes) {
    const PayloadFixture fixture;
    InflateAhead ahead(fixture.stream(), fixture.manifest().entries, copy_buffer_size, 3);
    std::string all;
    // 777 bytes is smaller than the inflater's chunks, so one chunk has to serve several reads.
    // These reads ignore entry boundaries, unlike those of drive, and run until one gives 0.
    std::vector<std::uint8_t> buffer(777);
    for (;;) {
        const auto got = ahead.read(buffer);
        ASSERT_TRUE(got.has_value());
        if (*got == 0) break;
        all.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
    std::string expected;
    for (const FileSpec& file : fixture.files()) expected += file.content;
    // Compared as a bool so that a failure does not print both byte strings in full.
    EXPECT_TRUE(all == expected);
}

// The application's files, the first (in manifest order) and the large one
// several buffers long and poorly compressing.
std::vector<FileSpec> big_files() {
    std::vector<FileSpec> files = fixtures::app_files();
    for (FileSpec& file : files) {
        // 5 MiB is 80 buffers of 64 KiB, far more than the two buffers the early-stop test allows,
        // so the inflater cannot finish before the stream is dropped.
        if (file.path == "Toravine.exe") file.content = fixtures::noise(5 << 20, 3);
        if (file.path == "flutter_windows.dll") file.content = fixtures::noise(4 << 20, 4);
    }
    return files;
}

TEST(InflateAhead, EndingTheStreamAnywhereStopsAndJoinsTheInflater) {
    // Files of poorly compressing bytes, many buffers each: the inflater is
    // always ahead, waiting for a free buffer, when the stream is dropped.
    const PayloadFixture fixture({}, big_files());
    for (const std::size_t reads : {0, 1, 2, 5}) {
        // Declared outside the block below so that it outlives the stream and can be asked for its
        // counts after the stream's destructor has run.
        CountingThreads started;
        {
            InflateAhead ahead(fixture.stream(), fixture.manifest().entries, 64 * 1024, 2, started);
            std::vector<std::uint8_t> buffer(64 * 1024);
            // Even five full reads take at most 320 KiB of the 5 MiB first file. With 0 reads the
            // stream is destroyed untouched, and a started and joined thread is still expected.
            for (std::size_t i = 0; i < reads; ++i) ASSERT_TRUE(ahead.read(buffer).has_value());
        }
        EXPECT_EQ(started.started(), 1u) << "after " << reads << " reads";
        EXPECT_EQ(started.joined(), 1u) << "after " << reads << " reads";
    }
}

// --------------------------------------------------------------- extraction

constexpr const char* root = "C:\\T";
constexpr const char* stage = "C:\\T\\0.4.0.tmp-0123456789abcdef";

// What an extraction leaves behind, in a form that can be compared between the two ways of
// inflating. kind keeps its default on success, so two successes with the same files are equal.
struct Outcome {
    bool ok = false;
    ExtractError::Kind kind = ExtractError::Kind::Corrupt;
    std::vector<std::string> files;  // left in the stage, as "path=size"
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << (o.ok ? "ok" : "failed " + std::to_string(static_cast<int>(o.kind))) << " [";
    for (const auto& f : o.files) out << f << " ";
    return out << "]";
}

Outcome extract_with(Inflation inflation, const PayloadFixture& fixture,
                     const std::function<void(FakeFsOps&)>& arrange) {
    FakeFsOps fs({root});
    fs.add_folder(stage);
    // Faults are set up once the stage folder exists and before any entry is written. An empty
    // function, as made from nullptr, means no fault.
    if (arrange) arrange(fs);
    // Verification is expected to succeed for the damaged fixtures too, so their damage has to
    // come out during the extraction below.
    const auto verified = verify_payload(fixture.payload());
    EXPECT_TRUE(verified.has_value());
    const EntrySink sink = [&](const ManifestEntry& entry, ByteReader& source) {
        return fs.write_file(source, join_manifest_path(stage, entry.path), entry);
    };
    CountingThreads started;
    const auto result = extract_verified_payload(*verified, sink, inflation, started);
    // Inflating in line must start no thread at all, and inflating ahead exactly one, whether or
    // not the extraction succeeds.
    EXPECT_EQ(started.started(), inflation == Inflation::Ahead ? 1u : 0u);
    EXPECT_EQ(started.joined(), started.started()) << "a thread the extraction started was not joined";
    Outcome outcome;
    outcome.ok = result.has_value();
    if (!result) outcome.kind = result.error().kind;
    // Files are looked up in the fixture's order, and one that is absent is left out of the list.
    // Partly written files left in the stage would therefore show up with their size.
    for (const FileSpec& file : fixture.files()) {
        const auto contents = fs.contents(join_manifest_path(stage, file.path));
        if (contents) outcome.files.push_back(file.path + "=" + std::to_string(contents->size()));
    }
    return outcome;
}

TEST(InflateAhead, EveryDamagedPayloadExtractsAsWhenInflatingInLine) {
    for (const KnobsRow& row : damage_rows) {
        const PayloadFixture fixture(row.knobs);
        // The in-line run is the reference; this test asks for equal outcomes and does not say
        // which rows succeed.
        EXPECT_EQ(extract_with(Inflation::Ahead, fixture, nullptr), extract_with(Inflation::InLine, fixture, nullptr))
            << row.name;
    }
}

std::string in_stage(std::string_view path) {
    // The sink builds its paths the same way, so a fault placed on this path hits the file the
    // extraction writes.
    return join_manifest_path(stage, path);
}

// Writer failures, each while the inflater is a few buffers ahead of it.
TEST(InflateAhead, AWriterFailingWhileTheInflaterIsAheadEndsAsInLineAndLeavesNoThread) {
    const Error disk_full = Error::win32(112, "disk full");
    const struct {
        const char* name;
        std::function<void(FakeFsOps&)> arrange;
    } faults[] = {
        {"FirstWriteOfFirstFile", [&](FakeFsOps& fs) { fs.fail_write_after(in_stage("Toravine.exe"), 0, disk_full); }},
        {"InsideFirstFile",
         [&](FakeFsOps& fs) { fs.fail_write_after(in_stage("Toravine.exe"), (1 << 20) + 5, disk_full); }},
        {"FirstFileCannotBeCreated",
         [&](FakeFsOps& fs) { fs.fail_create(in_stage("Toravine.exe"), Error::win32(5, "access denied")); }},
        {"ParentOfSecondFile",
         [&](FakeFsOps& fs) { fs.fail_create(in_stage("data"), Error::win32(5, "access denied")); }},
        {"InsideTheOtherLargeFile",
         [&](FakeFsOps& fs) { fs.fail_write_after(in_stage("flutter_windows.dll"), 3 << 20, disk_full); }},
        {"LastFile", [&](FakeFsOps& fs) { fs.fail_write_after(in_stage("toravine_engine.dll"), 1, disk_full); }},
    };
    // With the large files the inflater still has data to produce when a write fails. The fault
    // inside the first file comes after 1,048,581 of its 5,242,880 bytes, and the one in the other
    // large file after 3 of its 4 MiB.
    const PayloadFixture fixture({}, big_files());
    for (const auto& fault : faults) {
        const Outcome ahead = extract_with(Inflation::Ahead, fixture, fault.arrange);
        // Equality with the in-line run would also hold if both succeeded, so the failure and its
        // kind are checked on their own. Io shows that the writer's error is reported and not
        // mistaken for a corrupt payload.
        EXPECT_FALSE(ahead.ok) << fault.name;
        EXPECT_EQ(ahead.kind, ExtractError::Kind::Io) << fault.name;
        // The same arrangement is applied again to a new file system, so the second run meets the
        // fault afresh.
        EXPECT_EQ(ahead, extract_with(Inflation::InLine, fixture, fault.arrange)) << fault.name;
    }
}

}  // namespace
}  // namespace toravine
