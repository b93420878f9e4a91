// Hand-built pieces at the edges of what a piece is: the stream read through
// its table and the same stream read in one pass must agree. Where the table
// path deploys, the one pass deploys the same files; a piece the one pass
// would not stop after is refused, as a damaged payload, before the sink sees
// a byte of it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "counting_threads.h"
#include "fs/checked_copy.h"
#include "le_bytes.h"
#include "payload/extract.h"
#include "payload/piece_inflate.h"
#include "payload/stream_pieces.h"
#include "payload_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of the bytes allocated and not yet freed,
// and its hooks called on every allocation and release.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#define TORAVINE_COUNTS_ALLOCATIONS 1
#endif

namespace toravine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using fixtures::FileSpec;
using fixtures::PayloadFixture;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A complete raw DEFLATE stream of `data` (zlib, level 6).
Bytes deflated(const Bytes& data) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 16);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// A stored block holding `data`: final or not, on a byte boundary.
Bytes stored_block(const Bytes& data, bool final, std::size_t length) {
    Bytes block = {static_cast<std::uint8_t>(final ? 1 : 0)};
    test::put_u16(block, 1, static_cast<std::uint16_t>(length));
    test::put_u16(block, 3, static_cast<std::uint16_t>(~length));
    block.insert(block.end(), data.begin(), data.end());
    return block;
}

const Bytes empty_stored_block = {0x00, 0x00, 0x00, 0xFF, 0xFF};

// A stream, its pieces and a manifest whose one non-empty file holds
// `inflated`; the digest always matches the stream.
struct HandBuilt {
    Bytes stream;
    std::vector<StreamPiece> pieces;
    PayloadFixture fixture;

    HandBuilt(std::vector<Bytes> piece_bytes, std::vector<std::uint64_t> piece_inflated, const Bytes& inflated)
        : fixture({}, files_holding(inflated)) {
        for (std::size_t i = 0; i < piece_bytes.size(); ++i) {
            pieces.push_back({stream.size(), piece_bytes[i].size(), piece_inflated[i]});
            stream.insert(stream.end(), piece_bytes[i].begin(), piece_bytes[i].end());
        }
        table = piece_table_bytes(pieces);
        digest = sha256(stream);
    }
    static std::vector<FileSpec> files_holding(const Bytes& inflated) {
        return {{"Toravine.exe", ""},
                {"data/app.so", ""},
                {"data/icudtl.dat", ""},
                {"flutter_windows.dll", ""},
                {"toravine_app.exe", ""},
                {"toravine_engine.dll", std::string(inflated.begin(), inflated.end())}};
    }
    EmbeddedPayload with_table() const { return {fixture.manifest(), stream, digest, table}; }
    EmbeddedPayload without_table() const { return {fixture.manifest(), stream, digest}; }

    Bytes table;
    Digest digest{};
};

struct Outcome {
    std::expected<void, ExtractError> result;
    std::string written;  // every byte the sink kept
};

Outcome extract(const EmbeddedPayload& payload, Inflation inflation) {
    Outcome outcome;
    const auto verified = verify_payload(payload);
    EXPECT_TRUE(verified.has_value());
    if (!verified) return outcome;
    std::vector<std::uint8_t> buffer(4096);
    Sha256 hasher;
    outcome.result = extract_verified_payload(
        *verified,
        [&](const ManifestEntry& entry, ByteReader& source) {
            return copy_checked(
                source, buffer, hasher, entry,
                [&](std::span<const std::uint8_t> chunk) {
                    outcome.written.append(chunk.begin(), chunk.end());
                    return Status{};
                },
                [] { return Status{}; });
        },
        inflation);
    return outcome;
}

std::optional<ExtractError::Kind> kind(const Outcome& outcome) {
    if (outcome.result) return std::nullopt;
    return outcome.result.error().kind;
}

#ifdef TORAVINE_COUNTS_ALLOCATIONS
std::atomic<bool> watching{false};
std::atomic<std::size_t> peak_allocated{0};

void on_allocation(const volatile void*, std::size_t) {
    if (!watching.load()) return;
    const std::size_t now = __sanitizer_get_current_allocated_bytes();
    std::size_t peak = peak_allocated.load();
    while (now > peak && !peak_allocated.compare_exchange_weak(peak, now)) {
    }
}
void on_release(const volatile void*) {}

// The most the process's heap rose above where it was when the watch began,
// on any thread, until rise() is asked.
class PeakWatch {
public:
    PeakWatch() {
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_allocation, on_release) != 0;
        EXPECT_TRUE(installed);
        before_ = __sanitizer_get_current_allocated_bytes();
        peak_allocated = before_;
        watching = true;
    }
    ~PeakWatch() { watching = false; }
    std::size_t rise() const { return peak_allocated.load() - before_; }

private:
    std::size_t before_ = 0;
};
#endif

TEST(PieceRule, EveryHandBuiltPieceIsJudgedAlikeThroughTheTableAndInOnePass) {
    const Bytes data = bytes_of("a piece that looks as if it ended here");
    const Bytes tail = bytes_of("and the last piece's own bytes");
    Bytes cut_end = data;
    cut_end.insert(cut_end.end(), {0x00, 0x00, 0xFF, 0xFF});
    Bytes covering = cut_end;  // what a final stored block covering the appended end holds
    covering.insert(covering.end(), {0x03, 0x00});
    Bytes covering_and_tail = covering;
    covering_and_tail.insert(covering_and_tail.end(), tail.begin(), tail.end());
    Bytes data_and_tail = data;
    data_and_tail.insert(data_and_tail.end(), tail.begin(), tail.end());
    Bytes stored_then_cut = stored_block(data, false, data.size());
    stored_then_cut.insert(stored_then_cut.end(), empty_stored_block.begin(), empty_stored_block.end());

    const struct Case {
        const char* name;
        std::vector<Bytes> pieces;
        std::vector<std::uint64_t> inflated;
        Bytes files;
        bool deploys;
    } cases[] = {
        {"a piece cut as the packer cuts it", {stored_then_cut, deflated(tail)}, {data.size(), tail.size()},
         data_and_tail, true},
        // The final stored block runs over the end of the piece: alone, with
        // an empty final block after it, it takes that block as data; in one
        // pass it takes the next piece's first bytes instead.
        {"a final stored block covering the end a piece is given",
         {stored_block(cut_end, true, covering.size()), deflated(tail)}, {covering.size(), tail.size()},
         covering_and_tail, false},
        // Stops on a byte boundary, but not with the empty stored block a cut
        // ends with.
        {"a piece ending on a byte boundary without the empty stored block",
         {stored_block(data, false, data.size()), deflated(tail)}, {data.size(), tail.size()}, data_and_tail, false},
        // Its last bytes look like a cut, but belong to a stored block that
        // goes on into the next piece.
        {"a piece ending inside a stored block", {stored_block(cut_end, false, cut_end.size() + 3), deflated(tail)},
         {cut_end.size(), tail.size()}, [&] {
             Bytes b = cut_end;
             b.insert(b.end(), tail.begin(), tail.end());
             return b;
         }(), false},
        {"a piece that ends the stream before the last one",
         {[&] {
              Bytes b = stored_block(data, false, data.size());
              b.insert(b.end(), {0x01, 0x00, 0x00, 0xFF, 0xFF});
              return b;
          }(),
          deflated(tail)},
         {data.size(), tail.size()},
         data_and_tail,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HandBuilt built(c.pieces, c.inflated, c.files);
        for (const Inflation inflation : {Inflation::InLine, Inflation::Ahead}) {
            const Outcome pieced = extract(built.with_table(), inflation);
            const Outcome one_pass = extract(built.without_table(), Inflation::InLine);
            if (c.deploys) {
                EXPECT_TRUE(pieced.result.has_value());
                EXPECT_TRUE(one_pass.result.has_value());
                EXPECT_EQ(pieced.written, std::string(c.files.begin(), c.files.end()));
            } else {
                EXPECT_EQ(kind(pieced), ExtractError::Kind::Corrupt);
                // The one pass deploys a piece that stops on a byte boundary
                // without the cut's empty block; it never deploys where the
                // table path would have deployed something else.
                EXPECT_TRUE(pieced.written.empty());
            }
            if (pieced.result) {
                EXPECT_TRUE(one_pass.result.has_value());
                EXPECT_EQ(pieced.written, one_pass.written);
            }
        }
    }
}

TEST(PieceRule, APieceTooShortToEndBeforeAnotherIsRefusedByTheTableReader) {
    // An empty stored block is the shortest end a piece may have: 5 bytes.
    const std::vector<StreamPiece> short_first = {{0, 0, 0}, {4, 0, 3}};
    const auto read = read_piece_table(piece_table_bytes(short_first), 10, 3);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find("piece 1"), std::string::npos) << read.error().message;
    const std::vector<StreamPiece> five = {{0, 0, 0}, {5, 0, 3}};
    EXPECT_TRUE(read_piece_table(piece_table_bytes(five), 10, 3));
}

// The reader refuses a count the stream cannot hold before it holds a byte
// per record: a 64 MiB table of a tiny stream costs nothing.
TEST(PieceRule, AHugeTableIsRefusedBeforeAnythingIsAllocatedForIt) {
#ifndef TORAVINE_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "needs the address sanitizer's allocation count";
#else
    Bytes table(std::size_t{64} << 20, 0);
    test::put_u64(table, piece_record_size, 1);  // the second record is the first to lie
    const PeakWatch watch;
    const auto read = read_piece_table(table, 1000, 1000);
    const std::size_t rise = watch.rise();
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find("more pieces than"), std::string::npos) << read.error().message;
    EXPECT_LT(rise, std::size_t{1} << 16);
#endif
}

// The buffers the inflater holds follow from the largest piece the table
// names: at the largest a piece may be, within what the threads may take.
TEST(PieceRule, TheInflatersMemoryStaysWithinItsBudgetForTheLargestPieces) {
#ifndef TORAVINE_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "needs the address sanitizer's allocation count";
#else
    const std::string noise = fixtures::noise(4 * max_piece_inflated, 7);
    const auto pieced = fixtures::pieced_stream(noise, fixtures::pieces_of(noise.size(), max_piece_inflated));
    const Bytes table = pieced.table();
    for (const std::size_t threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        testing_support::CountingThreads starter;
        auto pieces = read_piece_table(table, pieced.stream.size(), noise.size());
        ASSERT_TRUE(pieces);
        Bytes buffer(1 << 16);
        std::size_t rise = 0;
        {
            const PeakWatch watch;
            PieceInflater inflater(pieced.stream, std::move(*pieces), threads, starter);
            std::size_t at = 0;
            while (true) {
                const auto n = inflater.read(buffer);
                ASSERT_TRUE(n);
                if (*n == 0) break;
                ASSERT_EQ(std::memcmp(buffer.data(), noise.data() + at, *n), 0);
                at += *n;
            }
            EXPECT_EQ(at, noise.size());
            rise = watch.rise();
        }
        const std::size_t budget = piece_memory_base + (threads - 1) * piece_memory_per_extra_thread;
        EXPECT_LE(rise, budget);
        RecordProperty("heap_rise_with_" + std::to_string(threads) + "_threads", std::to_string(rise));
    }
#endif
}

}  // namespace
}  // namespace toravine
