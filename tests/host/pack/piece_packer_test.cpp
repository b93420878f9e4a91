// The packer's stream in independent pieces: how the files are cut, that the
// output does not depend on the thread count and equals the in-memory
// writer's, that the stream still inflates serially as one stream, and that
// inspect and verify see the pieces and refuse a table that lies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "payload/carried_section.h"
#include "payload/manifest.h"
#include "packer.h"
#include "packer_detail.h"
#include "packer_workspace.h"
#include "payload/payload.h"
#include "le_bytes.h"
#include "payload_fixture.h"
#include "piece_stream.h"
#include "stream_check.h"
#include "payload/stream_pieces.h"

namespace toravine::pack {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace workspace;

// The whole stream inflated serially by the launcher's reader (zlib).
Bytes inflate_serially(std::span<const std::uint8_t> stream) {
    PayloadReader reader(stream);
    Bytes out;
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
        const auto n = reader.read(buffer);
        EXPECT_TRUE(n) << n.error().message;
        if (!n || *n == 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_TRUE(reader.ended());
    EXPECT_EQ(reader.position(), stream.size()) << "nothing may follow the final block";
    return out;
}

// A raw DEFLATE stream of `data` cut at `at` by zlib's sync flush: byte
// aligned there, but what follows refers back to what came before.
Bytes flushed_stream(const Bytes& data, std::size_t at, std::size_t& second_piece) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&z, data.size()) + 64);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(at);
    EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    second_piece = out.size() - z.avail_out;
    z.avail_in = static_cast<uInt>(data.size() - at);
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

using test::put_u64;

class PiecePackerTest : public PackerWorkspace {
protected:
    // The required files, toravine_engine.dll sized so that the package
    // (the launcher included) totals exactly `total` bytes. Its bytes repeat
    // with a short period, so the compressor refers back across pieces
    // wherever it may.
    void write_app(std::uint64_t total) {
        const std::vector<std::pair<std::string, std::string>> small = {
            {"toravine_app.exe", "runner\n"},
            {"flutter_windows.dll", fixtures::noise(70'000, 2)},
            {"data/app.so", "app\n"},
            {"data/icudtl.dat", "icu\n"},
        };
        std::uint64_t rest = launcher_bytes_.size();
        for (const auto& [path, content] : small) {
            write_text(app_ / path, content);
            rest += content.size();
        }
        ASSERT_GE(total, rest);
        std::string engine(static_cast<std::size_t>(total - rest), '\0');
        const std::string period = fixtures::noise(5000, 3);
        for (std::size_t i = 0; i < engine.size(); ++i) engine[i] = period[i % period.size()];
        write_text(app_ / "toravine_engine.dll", engine);
    }

    // The files' bytes in manifest order, as the stream must inflate to.
    Bytes concatenation(const std::vector<ManifestEntry>& entries) {
        Bytes all;
        for (const ManifestEntry& e : entries) {
            const Bytes bytes = e.path == "Toravine.exe" ? launcher_bytes_ : read_bytes(app_ / e.path);
            all.insert(all.end(), bytes.begin(), bytes.end());
        }
        return all;
    }

    // The packed executable at out_ rewritten with its stream and table
    // replaced; the manifest and digest follow the stream.
    void repack(const Bytes& stream, const Bytes& table) {
        const Bytes exe = read_bytes(out_);
        const auto carried = find_carried_payload(exe, ImageLayout::File);
        ASSERT_TRUE(carried && *carried);
        const std::string manifest((*carried)->manifest);
        const auto rewritten = append_carried_section(launcher_bytes_, {manifest, stream, sha256(stream), table});
        ASSERT_TRUE(rewritten) << rewritten.error().message;
        write_bytes(out_, *rewritten);
    }
};

TEST_F(PiecePackerTest, TheOutputIsTheSameForAnyThreadCountAndEqualsTheInMemoryWriters) {
    write_app(3 * piece_size + 12'345);
    const fs::path other = root_ / "dist" / "Four.exe";
    ASSERT_TRUE(pack_exe({launcher_, std::nullopt, app_, out_, 1}));
    ASSERT_TRUE(pack_exe({launcher_, std::nullopt, app_, other, 4}));
    const Bytes one = read_bytes(out_);
    EXPECT_EQ(read_bytes(other), one);

    // The payload it carries, appended to the launcher in memory, gives the
    // same file byte for byte: headers, padding, checksum and all.
    const auto carried = find_carried_payload(one, ImageLayout::File);
    ASSERT_TRUE(carried && *carried);
    ASSERT_FALSE((*carried)->piece_table.empty());
    const auto in_memory = append_carried_section(launcher_bytes_, **carried);
    ASSERT_TRUE(in_memory) << in_memory.error().message;
    EXPECT_EQ(*in_memory, one);
}

TEST_F(PiecePackerTest, FilesAreCutIntoPiecesThatJoinIntoOneSerialStream) {
    const struct {
        const char* name;
        std::uint64_t total;
    } cases[] = {
        {"an exact multiple of the piece size", 2 * piece_size},
        {"one byte below it", 2 * piece_size - 1},
        {"one file larger than several pieces", 4 * piece_size + 777},
        {"less than one piece", 300'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        write_app(c.total);
        const auto summary = pack_app();
        ASSERT_TRUE(summary) << summary.error().message;
        ASSERT_EQ(summary->input_bytes, c.total);

        const Bytes exe = read_bytes(out_);
        const auto carried = find_carried_payload(exe, ImageLayout::File);
        ASSERT_TRUE(carried && *carried);
        const auto manifest = parse_manifest((*carried)->manifest, ManifestLayout::Windows);
        ASSERT_TRUE(manifest);
        EXPECT_EQ(inflate_serially((*carried)->stream), concatenation(manifest->entries));

        const auto pieces = read_piece_table((*carried)->piece_table, (*carried)->stream.size(), c.total);
        ASSERT_TRUE(pieces) << pieces.error().message;
        const std::uint64_t count = (c.total + piece_size - 1) / piece_size;
        ASSERT_EQ(pieces->size(), count);
        EXPECT_EQ(summary->pieces, count);
        for (std::size_t i = 0; i + 1 < pieces->size(); ++i) EXPECT_EQ((*pieces)[i].inflated, piece_size) << i;
        EXPECT_EQ((*pieces)[pieces->size() - 1].inflated, c.total - (count - 1) * piece_size);

        // inspect reports the table as read.
        const auto inspection = inspect_exe(out_);
        ASSERT_TRUE(inspection) << inspection.error().message;
        ASSERT_EQ(inspection->pieces.size(), pieces->size());
        EXPECT_EQ(inspection->pieces.back().offset, (*pieces)[pieces->size() - 1].offset);
    }
}

TEST_F(PiecePackerTest, APackageOfNoBytesIsOneEmptyLastPiece) {
    for (const char* path : {"toravine_app.exe", "toravine_engine.dll", "flutter_windows.dll", "data/app.so",
                             "data/icudtl.dat", "Toravine.exe"})
        write_text(app_ / path, "");
    const auto plan = detail::plan_package("0.4.0", app_, nullptr);
    ASSERT_TRUE(plan) << plan.error().message;
    ASSERT_EQ(plan->total, 0u);
    Bytes stream;
    const auto written = detail::write_stream("0.4.0", app_, *plan, {}, 2, [&](std::span<const std::uint8_t> piece) {
        stream.insert(stream.end(), piece.begin(), piece.end());
        return Status{};
    });
    ASSERT_TRUE(written) << written.error().message;
    ASSERT_EQ(written->pieces.size(), 1u);
    EXPECT_EQ(written->pieces[0].offset, 0u);
    EXPECT_EQ(written->pieces[0].length, stream.size());
    EXPECT_EQ(written->pieces[0].inflated, 0u);
    EXPECT_EQ(written->size, stream.size());
    EXPECT_EQ(written->digest, sha256(stream));
    EXPECT_TRUE(inflate_serially(stream).empty());

    const auto table = piece_table_bytes(written->pieces);
    const auto pieces = read_piece_table(table, stream.size(), 0);
    ASSERT_TRUE(pieces) << pieces.error().message;
    detail::PieceChecker each(pieces->pieces(), written->entries);
    ASSERT_TRUE(each.feed(stream));
    EXPECT_TRUE(each.finish());
}

TEST_F(PiecePackerTest, VerifyRefusesATableThatLiesNamingTheFault) {
    write_app(3 * piece_size + 100);
    ASSERT_TRUE(pack_app());
    const Bytes exe = read_bytes(out_);
    const auto carried = find_carried_payload(exe, ImageLayout::File);
    ASSERT_TRUE(carried && *carried);
    const Bytes stream((*carried)->stream.begin(), (*carried)->stream.end());
    const Bytes table((*carried)->piece_table.begin(), (*carried)->piece_table.end());
    const auto pieces = read_piece_table(table, stream.size(), 3 * piece_size + 100);
    ASSERT_TRUE(pieces);

    const struct {
        const char* name;
        std::function<void(Bytes&)> lie;  // on the table's records; nothing else changes
        std::string fault;
    } cases[] = {
        {"a piece's offset moved", [&](Bytes& t) { put_u64(t, 16, (*pieces)[1].offset + 1); },
         "pieces: piece 1 (at stream offset 0)"},
        {"sizes moved between pieces",
         [&](Bytes& t) {
             put_u64(t, 8, piece_size - 1);
             put_u64(t, 3 * piece_record_size + 8, 101);
         },
         "pieces: piece 1 (at stream offset 0) inflates to more bytes than the table says"},
        {"a size that breaks the total", [&](Bytes& t) { put_u64(t, 8, piece_size - 1); },
         "piece table: the pieces inflate to"},
        {"a piece dropped", [&](Bytes& t) { t.resize(t.size() - piece_record_size); }, "piece table: the pieces"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes lying = table;
        c.lie(lying);
        repack(stream, lying);
        // inspect reads the table's framing; verify also inflates each piece.
        const auto verified = verify_exe(out_);
        ASSERT_FALSE(verified);
        EXPECT_THAT(verified.error().message, HasSubstr(c.fault));
    }
    repack(stream, table);
    EXPECT_TRUE(verify_exe(out_));
}

TEST_F(PiecePackerTest, VerifyRefusesAPieceThatDoesNotInflateAlone) {
    write_app(piece_size + 100);
    ASSERT_TRUE(pack_app());
    const Bytes exe = read_bytes(out_);
    const auto carried = find_carried_payload(exe, ImageLayout::File);
    ASSERT_TRUE(carried && *carried);
    const Bytes inflated = inflate_serially((*carried)->stream);

    // One stream cut on byte boundaries at the pieces' places, but whose
    // second part refers back into the first: sound as a whole, not in pieces.
    std::size_t second = 0;
    const Bytes stream = flushed_stream(inflated, piece_size, second);
    const std::vector<StreamPiece> pieces = {{0, second, piece_size},
                                             {second, stream.size() - second, inflated.size() - piece_size}};
    repack(stream, piece_table_bytes(pieces));
    const auto verified = verify_exe(out_);
    ASSERT_FALSE(verified);
    EXPECT_THAT(verified.error().message, HasSubstr("pieces: piece 2 (at stream offset " + std::to_string(second) +
                                                    ") is not a DEFLATE stream on its own"));
}

// Pieces the launcher refuses are what verify refuses: one rule decides for
// both. Each first piece holds the package's first bytes in stored blocks.
TEST_F(PiecePackerTest, VerifyRefusesWhatTheLauncherRefuses) {
    write_app(piece_size + 100);
    ASSERT_TRUE(pack_app());
    const Bytes exe = read_bytes(out_);
    const auto carried = find_carried_payload(exe, ImageLayout::File);
    ASSERT_TRUE(carried && *carried);
    const Bytes inflated = inflate_serially((*carried)->stream);
    const auto manifest = parse_manifest((*carried)->manifest, ManifestLayout::Windows);
    ASSERT_TRUE(manifest);

    // The rest as a stream of its own: a last piece.
    const std::size_t head = 1000;
    std::size_t unused = 0;
    const Bytes rest_stream =
        flushed_stream(Bytes(inflated.begin() + head, inflated.end()), inflated.size() - head, unused);
    const auto stored = [&](std::size_t from, std::size_t count, bool final, std::size_t length) {
        Bytes block = {static_cast<std::uint8_t>(final ? 1 : 0), 0, 0, 0, 0};
        test::put_u16(block, 1, static_cast<std::uint16_t>(length));
        test::put_u16(block, 3, static_cast<std::uint16_t>(~length));
        block.insert(block.end(), inflated.begin() + static_cast<std::ptrdiff_t>(from),
                     inflated.begin() + static_cast<std::ptrdiff_t>(from + count));
        return block;
    };
    const struct {
        const char* name;
        Bytes first;
        std::string fault;
    } cases[] = {
        {"ends on a byte boundary without the empty stored block", stored(0, head, false, head),
         "pieces: piece 1 (at stream offset 0) does not end where a piece may end"},
        // Alone and given an empty final block, a final stored block that
        // runs 2 bytes on takes that block as its data; read in one pass, it
        // ends the stream 2 bytes into the next piece.
        {"a final stored block covering the end the piece is given", stored(0, head - 2, true, head),
         "(truncated payload)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream = c.first;
        stream.insert(stream.end(), rest_stream.begin(), rest_stream.end());
        const std::vector<StreamPiece> pieces = {{0, c.first.size(), head},
                                                 {c.first.size(), rest_stream.size(), inflated.size() - head}};
        repack(stream, piece_table_bytes(pieces));
        const auto verified = verify_exe(out_);
        ASSERT_FALSE(verified);
        EXPECT_THAT(verified.error().message, HasSubstr(c.fault));
    }
}

// A launcher from before the formats marker reads format 1 only: it gets
// the same stream without the table, which it reads in one pass.
TEST_F(PiecePackerTest, ALauncherWithoutTheFormatsMarkerGetsFormatOne) {
    Bytes old = launcher_bytes_;
    const std::string_view magic = "TRVREADS";
    for (auto at = std::search(old.begin(), old.end(), magic.begin(), magic.end()); at != old.end();
         at = std::search(at, old.end(), magic.begin(), magic.end()))
        std::fill_n(at, magic.size(), std::uint8_t{0});
    launcher_bytes_ = old;
    write_bytes(launcher_, old);
    write_app(3 * piece_size + 100);
    ASSERT_TRUE(pack_app());
    const Bytes exe = read_bytes(out_);
    const auto carried = find_carried_payload(exe, ImageLayout::File);
    ASSERT_TRUE(carried && *carried);
    EXPECT_TRUE((*carried)->piece_table.empty());
    const auto manifest = parse_manifest((*carried)->manifest, ManifestLayout::Windows);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(inflate_serially((*carried)->stream), concatenation(manifest->entries));
    EXPECT_TRUE(verify_exe(out_));
}

TEST_F(PiecePackerTest, TheProgramInspectsThePieces) {
    write_app(piece_size + 10);
    ASSERT_TRUE(pack_app());
    const auto inspection = inspect_exe(out_);
    ASSERT_TRUE(inspection);
    ASSERT_EQ(inspection->pieces.size(), 2u);
    const std::string command = std::string(TORAVINE_PACK_PROGRAM) + " inspect '" + out_.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << out;
    const auto& p = inspection->pieces;
    EXPECT_THAT(out, HasSubstr("pieces: 2 (offset in the stream, compressed bytes, inflated bytes)\n"
                               "piece 1 at 0: " +
                               std::to_string(p[0].length) +
                               " -> " + std::to_string(piece_size) + "\n"
                               "piece 2 at " +
                               std::to_string(p[1].offset) + ": " + std::to_string(p[1].length) + " -> " +
                               std::to_string(p[1].inflated) + "\n"));
}

}  // namespace
}  // namespace toravine::pack
