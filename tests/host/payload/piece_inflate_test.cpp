// A stream written in independent pieces, inflated on several threads: the
// sink gets exactly what the same stream gives inflated in one pass, a table
// or a piece that lies ends as a damaged payload before anything past it
// reaches the sink, and every thread started is joined, however the
// extraction ends.
#include "payload/piece_inflate.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fs/checked_copy.h"
#include "counting_threads.h"
#include "payload/extract.h"
#include "fake_fsops.h"
#include "le_bytes.h"
#include "payload_fixture.h"

namespace toravine {
namespace {

using fixtures::FileSpec;
using fixtures::PayloadFixture;
using fixtures::PayloadKnobs;
using fixtures::PiecedStream;
using testing_support::CountingThreads;

// Joins the contents in the fixture's file order, giving the bytes the whole stream must inflate
// to. Every piece size and every count of bytes before a piece is measured along this string.
std::string concatenated(const PayloadFixture& fixture) {
    std::string all;
    for (const FileSpec& file : fixture.files()) all += file.content;
    return all;
}

// The fixture's manifest over a stream of its files written in pieces; the
// stream and table may then be damaged, the digest following the stream.
struct PiecedPayload {
    PayloadFixture fixture;
    PiecedStream pieced;
    std::vector<std::uint8_t> table;
    Digest digest{};

    // `cut` gets the total number of plain bytes and returns the inflated size of each piece in
    // order, sizes that add up to that total. With `independent` false the pieces are marked at
    // the same places, but the stream may refer back across the cuts.
    PiecedPayload(std::vector<FileSpec> files, const std::function<std::vector<std::size_t>(std::size_t)>& cut,
                  PayloadKnobs knobs = {}, bool independent = true)
        : fixture(knobs, std::move(files)) {
        // The files are read back from the fixture because the `files` argument has already been
        // moved into it.
        const std::string all = concatenated(fixture);
        pieced = fixtures::pieced_stream(all, cut(all.size()), independent);
        seal();
    }
    // After a change to the stream or the pieces.
    void seal() {
        // Lengths follow from the offsets: a piece ends where the next begins, and the last ends
        // with the stream. Moving piece 3's offset up by one therefore makes piece 2 a byte longer
        // and piece 3 a byte shorter, and a byte appended to the stream falls to the last piece.
        for (std::size_t i = 0; i < pieced.pieces.size(); ++i) {
            const std::size_t end =
                i + 1 < pieced.pieces.size() ? pieced.pieces[i + 1].offset : pieced.stream.size();
            pieced.pieces[i].length = end - pieced.pieces[i].offset;
        }
        // Table and digest come last, as they are made from the lengths and the stream as they now
        // stand. With the digest matching even a damaged stream, verification passes and the
        // damage has to be found while inflating.
        table = pieced.table();
        digest = sha256(pieced.stream);
    }
    EmbeddedPayload with_table() const { return {fixture.manifest(), pieced.stream, digest, table}; }
    // The table as the launcher reads it.
    PieceTable checked_table() const {
        // The files' total size is taken here as the sum of the pieces' inflated sizes, so it
        // agrees with the table by construction.
        std::uint64_t total = 0;
        for (const StreamPiece& piece : pieced.pieces) total += piece.inflated;
        auto read = read_piece_table(table, pieced.stream.size(), total);
        EXPECT_TRUE(read) << read.error().message;
        // The expectation above does not stop the test, so a rejected table is recorded as a
        // failure and an empty one is handed on.
        return read.value_or(PieceTable{});
    }
    EmbeddedPayload without_table() const { return {fixture.manifest(), pieced.stream, digest}; }
    // Counts the plain bytes in front of a piece, which is the most a sink may see when that piece
    // is the first bad one. With pieces of 5000 bytes, piece 2 has 10000 before it.
    std::uint64_t inflated_before(std::size_t piece) const {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < piece; ++i) sum += pieced.pieces[i].inflated;
        return sum;
    }
};

// How the sink treats one entry: read it to its end through `buffer`-byte
// reads and keep it when its size and digest match, as write_file does; or,
// for entry `stop_in`, stop after `stop_after` bytes with `outcome`.
struct SinkPlan {
    std::size_t buffer = copy_buffer_size;
    // Index of the sink call to stop in, counted from zero in the order the entries come. Left
    // empty, no entry is cut short and `stop_after` and `outcome` go unused.
    std::optional<std::size_t> stop_in = {};
    // The default is beyond any entry's size, so a plan that names an entry but no byte count
    // reads it to its end and then returns `outcome`.
    std::size_t stop_after = std::numeric_limits<std::size_t>::max();
    WriteOutcome outcome = WriteOutcome::written();
};

// What one extraction did, as far as the sink can tell.
struct Seen {
    // Default construction means success, so a result that was not assigned looks like a finished
    // extraction.
    std::expected<void, ExtractError> result;
    // One string per call, kept for empty entries and for entries stopped or failed part way as
    // well.
    std::vector<std::string> entries;  // the bytes each sink call read

    std::size_t bytes() const {
        return std::accumulate(entries.begin(), entries.end(), std::size_t{0},
                               [](std::size_t n, const std::string& e) { return n + e.size(); });
    }
};

// Verifies the payload, then extracts it into a sink that records what it reads and follows
// `plan`. The sink's lambda holds references to `seen` and `buffer`, which works because the
// extraction ends before this function returns.
Seen extract_seen(const EmbeddedPayload& payload, Inflation inflation, ThreadStarter& starter,
                  const SinkPlan& plan = {}) {
    Seen seen;
    const auto verified = verify_payload(payload);
    if (!verified) {
        // The early return carries a default, successful result, so the failure added here is what
        // marks the test as failed.
        ADD_FAILURE() << "the payload does not match its digest";
        return seen;
    }
    std::vector<std::uint8_t> buffer(plan.buffer);
    seen.result = extract_verified_payload(
        *verified,
        [&](const ManifestEntry& entry, ByteReader& source) {
            // Compared before this call's string is added, so the count of entries so far is this
            // entry's index. An empty `stop_in` equals no index.
            const bool stopping = plan.stop_in == seen.entries.size();
            std::string& got = seen.entries.emplace_back();
            while (true) {
                std::size_t want = buffer.size();
                // Caps the read so that the entry stops at exactly `stop_after` bytes. With a
                // 4096-byte buffer and a stop after 8192, two full reads leave a want of 0 and the
                // loop ends.
                if (stopping) want = std::min(want, plan.stop_after - got.size());
                if (want == 0) break;
                const auto read = source.read({buffer.data(), want});
                // A read error is passed back as a failed write, so the extraction also has to
                // tell a damaged source from a sink that could not write.
                if (!read) return WriteOutcome::failed(read.error());
                // A read of no bytes is the end of the entry, which an empty file gives on its
                // first read.
                if (*read == 0) break;
                got.append(reinterpret_cast<const char*>(buffer.data()), *read);
            }
            // The planned outcome is returned without looking at size or digest, even when the
            // entry was read whole.
            if (stopping) return plan.outcome;
            const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(got.data()), got.size());
            if (got.size() != entry.size || sha256(bytes) != entry.digest) return WriteOutcome::mismatch();
            return WriteOutcome::written();
        },
        inflation, starter);
    return seen;
}

// Success gives an empty optional, which equals no kind, so a comparison with Corrupt also fails
// when the extraction succeeded.
std::optional<ExtractError::Kind> kind_of(const Seen& seen) {
    if (seen.result) return std::nullopt;
    return seen.result.error().kind;
}

// Today's single pass over the same stream without its table.
Seen in_one_pass(const PiecedPayload& payload, const SinkPlan& plan = {}) {
    CountingThreads none;
    return extract_seen(payload.without_table(), Inflation::InLine, none, plan);
}

// Extracts with the table on threads and in line, each run checked to have
// joined every thread it started, and hands each run's result on.
void for_each_way(const PiecedPayload& payload, const SinkPlan& plan,
                  const std::function<void(const Seen&, const char* way)>& check) {
    for (const Inflation inflation : {Inflation::Ahead, Inflation::InLine}) {
        const char* way = inflation == Inflation::Ahead ? "on threads" : "in line";
        CountingThreads threads;
        const Seen seen = extract_seen(payload.with_table(), inflation, threads, plan);
        // Checked after the extraction has returned, whatever its result, so a thread left behind
        // by a failed run shows up too.
        EXPECT_EQ(threads.started(), threads.joined()) << way;
        if (inflation == Inflation::InLine) {
            EXPECT_EQ(threads.started(), 0u) << way;
        }
        check(seen, way);
    }
}

// Every file a Windows manifest must name, two of them empty, and one more
// empty file: 7151 bytes in all.
std::vector<FileSpec> small_files() {
    return {{"Toravine.exe", fixtures::noise(700, 11)},
            {"data/app.so", fixtures::noise(300, 12)},
            {"data/empty.bin", ""},
            {"data/icudtl.dat", "x"},
            {"flutter_windows.dll", std::string(900, 'a')},
            {"native_assets.json", ""},
            {"toravine_app.exe", fixtures::noise(200, 13)},
            {"toravine_engine.dll", std::string(5000, 'z') + fixtures::noise(50, 14)}};
}

struct LayoutRow {
    const char* name;
    std::vector<FileSpec> files;
    std::function<std::vector<std::size_t>(std::size_t)> cut;
    std::size_t sink_buffer = copy_buffer_size;
};

// The one-pass result is the reference for every layout. In the last row the cut sizes are those
// of small_files in order, 700, 300, 0, 1, 900, 0, 200 and 5050, with a final piece of no bytes;
// changing a size there means changing that row as well.
TEST(PieceInflate, HonestPiecesGiveTheSinkWhatOnePassOverTheStreamGives) {
    const std::vector<FileSpec> app = fixtures::app_files();  // 1.33 MB, an empty file
    const std::vector<LayoutRow> rows = {
        {"one piece", small_files(), [](std::size_t n) { return std::vector<std::size_t>{n}; }},
        {"pieces of 997 bytes, files spanning pieces and pieces spanning files", app,
         [](std::size_t n) { return fixtures::pieces_of(n, 997); }, 4096},
        {"pieces of the largest size, incompressible", app,
         [](std::size_t n) { return fixtures::pieces_of(n, max_piece_inflated); }},
        {"pieces of no bytes among others, read a byte at a time", small_files(),
         [](std::size_t n) { return std::vector<std::size_t>{0, 1000, 0, 0, n - 1000 - 1, 1}; }, 1},
        {"a piece per file, the empty ones too, the last piece empty", small_files(),
         [](std::size_t) { return std::vector<std::size_t>{700, 300, 0, 1, 900, 0, 200, 5050, 0}; }},
    };
    for (const LayoutRow& row : rows) {
        SCOPED_TRACE(row.name);
        const PiecedPayload payload(row.files, row.cut);
        const SinkPlan plan{.buffer = row.sink_buffer};
        const Seen expected = in_one_pass(payload, plan);
        // Without this, two runs that failed alike would compare equal and the row would prove
        // nothing.
        ASSERT_TRUE(expected.result.has_value());
        // Every file must reach the sink, the empty ones included, or the comparison below would
        // miss an entry skipped by both.
        ASSERT_EQ(expected.entries.size(), payload.fixture.files().size());
        for_each_way(payload, plan, [&](const Seen& seen, const char* way) {
            EXPECT_TRUE(seen.result.has_value()) << way;
            // The comparison is made inside EXPECT_TRUE, so a mismatch does not print over a
            // megabyte of file contents.
            EXPECT_TRUE(seen.entries == expected.entries) << way;
        });
    }
}

// No inflation mode or thread starter is passed, so this run goes through extract_to_folder's own
// choice of both and compares what lands in the folder file by file.
TEST(PieceInflate, ExtractsIntoAFolderOnTheSystemsThreads) {
    const PiecedPayload payload(fixtures::app_files(), [](std::size_t n) { return fixtures::pieces_of(n, 65536); });
    fakes::FakeFsOps fs{{"C:\\T"}};
    fs.add_folder("C:\\T\\x");
    EXPECT_TRUE(extract_to_folder(fs, "C:\\T\\x", payload.with_table()).has_value());
    for (const FileSpec& file : payload.fixture.files()) {
        EXPECT_EQ(fs.contents(join_manifest_path("C:\\T\\x", file.path)), file.content) << file.path;
    }
}

TEST(PieceInflate, ATableThatLiesIsADamagedPayloadBeforeTheSinkIsCalled) {
    struct Row {
        const char* name;
        std::function<void(std::vector<std::uint8_t>& table, const PiecedPayload& payload)> lie;
    };
    // A record takes 16 bytes: the piece's offset at 0 and its inflated size at 8, each a 64-bit
    // number. So 8 is the first piece's size, 32 is the third piece's offset, and size() - 16 is
    // the last piece's offset.
    const auto set_u64 = test::put_u64;
    const Row rows[] = {
        {"a partial record", [](auto& table, const auto&) { table.pop_back(); }},
        {"the first piece not at the start", [&](auto& table, const auto&) { set_u64(table, 0, 1); }},
        {"offsets not increasing", [&](auto& table, const auto& p) { set_u64(table, 32, p.pieced.pieces[1].offset); }},
        {"a piece outside the stream",
         [&](auto& table, const auto& p) { set_u64(table, table.size() - 16, p.pieced.stream.size()); }},
        {"more inflated bytes than the files hold",
         [&](auto& table, const auto& p) { set_u64(table, 8, p.pieced.pieces[0].inflated + 1); }},
        {"a piece inflating to more than a piece may", [&](auto& table, const auto&) {
             // Leaves a single record, still starting at offset 0, so that the size written next
             // is one past the limit for a piece.
             table.resize(16);
             set_u64(table, 8, max_piece_inflated + 1);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PiecedPayload payload(fixtures::app_files(), [](std::size_t n) { return fixtures::pieces_of(n, 50000); });
        // The bytes of the finished table are changed and seal() is not called afterwards, since
        // it would rebuild the table from the pieces and undo the lie.
        row.lie(payload.table, payload);
        for_each_way(payload, {}, [&](const Seen& seen, const char* way) {
            EXPECT_EQ(kind_of(seen), ExtractError::Kind::Corrupt) << way;
            // The table has to be rejected as a whole before the first entry, so not even a sink
            // call without bytes is allowed.
            EXPECT_TRUE(seen.entries.empty()) << way;
        });
    }
}

TEST(PieceInflate, APieceThatLiesIsADamagedPayloadWithNothingPastItGiven) {
    struct Row {
        const char* name;
        std::function<std::size_t(PiecedPayload&)> lie;  // returns the first piece that lies
        bool independent = true;
        bool one_pass_succeeds = true;  // whether the stream without its table extracts
    };
    const Row rows[] = {
        {"inflates to one byte more than it says",
         [](PiecedPayload& p) {
             // One byte is moved from piece 2 to piece 3, making them 4999 and 5001. The total
             // still matches the files, so checking the table's sums cannot reveal this; inflating
             // piece 2 does.
             --p.pieced.pieces[2].inflated;
             ++p.pieced.pieces[3].inflated;
             return std::size_t{2};
         }},
        {"inflates to one byte less than it says",
         [](PiecedPayload& p) {
             ++p.pieced.pieces[2].inflated;
             --p.pieced.pieces[3].inflated;
             return std::size_t{2};
         }},
        {"cut a byte after a piece's end",
         [](PiecedPayload& p) {
             // Piece 2 is now handed the first byte of piece 3 as well. The stream itself is
             // unchanged, which is why one pass still succeeds.
             ++p.pieced.pieces[3].offset;
             return std::size_t{2};
         }},
        {"cut a byte before a piece's end",
         [](PiecedPayload& p) {
             --p.pieced.pieces[3].offset;
             return std::size_t{2};
         }},
        {"refers back into the piece before it",
         [](PiecedPayload&) { return std::size_t{1}; }, false},
        {"a block of the reserved type",
         [](PiecedPayload& p) {
             // A deflate block starts with one final-block bit and two type bits. Setting bits 1
             // and 2 of the piece's first byte makes the type 11, which is reserved, so the stream
             // cannot be inflated in one pass either.
             p.pieced.stream.at(p.pieced.pieces[2].offset) |= 0x06;
             return std::size_t{2};
         },
         true, false},
        {"a byte after the last piece's final block",
         [](PiecedPayload& p) {
             // seal() gives the extra byte to the last piece, which then has input left after its
             // final block.
             p.pieced.stream.push_back(0x00);
             return p.pieced.pieces.size() - 1;
         },
         true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Repeated content, so that a stream not cut into independent pieces
        // refers back across each cut.
        const std::string block = fixtures::noise(5000, 21);
        std::vector<FileSpec> files = {{"Toravine.exe", block + block}, {"data/app.so", block + block + block},
                                       {"data/icudtl.dat", ""},           {"flutter_windows.dll", ""},
                                       {"toravine_app.exe", block},        {"toravine_engine.dll", ""}};
        // The files hold 10000, 15000 and 5000 bytes, so there are six pieces, each one copy of
        // the block. In the stream that is not independent, piece 1 is the first with earlier
        // bytes to refer back to.
        PiecedPayload payload(files, [](std::size_t n) { return fixtures::pieces_of(n, 5000); }, {},
                              row.independent);
        const std::size_t fault = row.lie(payload);
        const std::uint64_t before = payload.inflated_before(fault);
        // Must come after the lie and before any extraction: it brings lengths, table and digest
        // into line with the changed pieces or stream. Otherwise verification would refuse a
        // changed stream before any of it was inflated.
        payload.seal();
        // Separates a table that misdescribes a good stream from a stream that is itself broken.
        EXPECT_EQ(in_one_pass(payload).result.has_value(), row.one_pass_succeeds);
        for_each_way(payload, {}, [&](const Seen& seen, const char* way) {
            EXPECT_EQ(kind_of(seen), ExtractError::Kind::Corrupt) << way;
            // An upper bound, not an exact count: sound bytes before the fault may be held back,
            // but no byte of the faulty piece may be given, not even those that inflated
            // correctly.
            EXPECT_LE(seen.bytes(), before) << way;
        });
    }
}

TEST(PieceInflate, ASinkThatFailsOrStopsEndsAsInOnePassAndLeavesNoThread) {
    // One value serves both as what the sink returns and as what the result is compared with.
    const Error disk_full = Error::win32(112, "disk full");
    struct Row {
        const char* name;
        SinkPlan plan;
        PayloadKnobs knobs = {};
    };
    // Manifest order: 0 Toravine.exe, 1 data/app.so, 2 data/flutter_assets/fonts/x.otf,
    // 3 data/icudtl.dat, 4 flutter_windows.dll (1.3 MB), 5 native_assets.json (empty),
    // 6 toravine_app.exe, 7 toravine_engine.dll.
    const Row rows[] = {
        {"a write failing after the whole first file", {.stop_in = 0, .outcome = WriteOutcome::failed(disk_full)}},
        {"a write failing inside the large file",
         {.buffer = 4096, .stop_in = 4, .stop_after = 8192, .outcome = WriteOutcome::failed(disk_full)}},
        {"a write failing after the last file", {.stop_in = 7, .outcome = WriteOutcome::failed(disk_full)}},
        {"an entry read short and dropped", {.stop_in = 3, .stop_after = 10, .outcome = WriteOutcome::mismatch()}},
        {"an empty entry failing", {.stop_in = 5, .outcome = WriteOutcome::failed(disk_full)}},
        {"a file whose digest differs from the manifest's", {}, {.wrong_entry_digest = 4}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PiecedPayload payload(fixtures::app_files(), [](std::size_t n) { return fixtures::pieces_of(n, 30000); },
                                    row.knobs);
        const Seen expected = in_one_pass(payload, row.plan);
        // Each row must end in an error in one pass, or matching kinds below would say nothing
        // about failures.
        ASSERT_FALSE(expected.result.has_value());
        for_each_way(payload, row.plan, [&](const Seen& seen, const char* way) {
            EXPECT_EQ(kind_of(seen), kind_of(expected)) << way;
            if (!seen.result && seen.result.error().kind == ExtractError::Kind::Io) {
                // The caller must get the sink's own error back, not one that arose from stopping
                // the threads.
                EXPECT_EQ(seen.result.error().io, disk_full) << way;
            }
            // Equal entries mean the sink was not called again after the stop and got no extra
            // bytes, however far the threads had inflated ahead.
            EXPECT_TRUE(seen.entries == expected.entries) << way;
        });
    }
}

// Gives `threads` threads, then none.
class ScarceThreads final : public ThreadStarter {
public:
    explicit ScarceThreads(std::size_t threads) : left_(threads) {}
    std::jthread start(std::function<void(std::stop_token)> work) override {
        // Throws what std::jthread's constructor throws when the system has no thread to give. It
        // does so before anything is counted, so a refusal does not upset the balance of started
        // and joined.
        if (left_ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        --left_;
        return counting_.start(std::move(work));
    }
    void join(std::jthread& thread) override { counting_.join(thread); }
    const CountingThreads& counted() const { return counting_; }

private:
    std::size_t left_;
    CountingThreads counting_;
};

TEST(PieceInflate, WithFewerThreadsThanAskedOrNoneTheSameBytesComeOut) {
    const PiecedPayload payload(fixtures::app_files(), [](std::size_t n) { return fixtures::pieces_of(n, 20000); });
    const std::string all = concatenated(payload.fixture);
    // Three threads are asked for each time, so every round falls short. With none given, all
    // inflating has to happen on the thread that calls read.
    for (const std::size_t given : {0u, 1u, 2u}) {
        SCOPED_TRACE("threads given: " + std::to_string(given));
        ScarceThreads threads(given);
        {
            // The reader lives in a scope of its own so that it is destroyed, and its threads
            // joined, before the counts are read below.
            PieceInflater reader(payload.pieced.stream, payload.checked_table(), 3, threads);
            // The reader reports the threads it got, not the three it asked for.
            EXPECT_EQ(reader.threads(), given);
            std::string out;
            std::vector<std::uint8_t> buffer(65536);
            while (true) {
                const auto read = reader.read(buffer);
                ASSERT_TRUE(read.has_value()) << read.error().message;
                if (*read == 0) break;
                out.append(reinterpret_cast<const char*>(buffer.data()), *read);
            }
            EXPECT_TRUE(out == all);
            // The end must be a clean one: the stream ended and all its input was consumed, with
            // nothing asked for beyond it.
            EXPECT_TRUE(reader.ended() && reader.input_used_up() && !reader.exhausted());
        }
        EXPECT_EQ(threads.counted().started(), given);
        EXPECT_EQ(threads.counted().joined(), given);
    }
}

TEST(PieceInflate, AReaderDroppedBeforeTheEndStopsAndJoinsItsThreads) {
    const PiecedPayload payload(fixtures::app_files(), [](std::size_t n) { return fixtures::pieces_of(n, 4000); });
    // Even 50 reads of at most 1000 bytes take 50000 of about 1.33 MB, so the reader is dropped
    // with most pieces still to give. Zero reads covers threads whose work nobody has asked for
    // yet.
    for (const std::size_t reads : {0u, 1u, 50u}) {
        CountingThreads threads;
        {
            PieceInflater reader(payload.pieced.stream, payload.checked_table(), 4, threads);
            std::vector<std::uint8_t> buffer(1000);
            for (std::size_t i = 0; i < reads; ++i) ASSERT_TRUE(reader.read(buffer).has_value());
        }
        // Holds with no reads too, so the threads are started when the reader is built, not on the
        // first read.
        EXPECT_EQ(threads.started(), 4u) << reads;
        // Joining is the destructor's work here, since the scope ends without a read having
        // reached the end of the stream.
        EXPECT_EQ(threads.joined(), 4u) << reads;
    }
}

}  // namespace
}  // namespace toravine
