// A payload written in pieces, built from the input and then damaged by it,
// extracted into memory twice: through its piece table (on threads or in
// line) and as one stream without the table. Where every piece inflates
// alone as the table says, both must end alike: the same result and the same
// bytes handed to the sink (or, where zlib refuses what libdeflate inflates,
// libdeflate inflates the whole stream to the files). Where the table or a piece lies, the pieces path
// must end as a damaged payload, having handed the sink nothing but what the
// stream inflates to in one pass before any fault. The digest always matches
// the stream (its check is fuzz_extract's).
//
// Input: a flag byte (bit 0: in line; bits 1-4: zlib level, mod 10), seven
// file sizes (4 times each byte), the piece count (1 + byte mod 16) and one
// byte per cut (4 times each byte: the inflated size of each piece but the
// last), then damage in records of 4 bytes: target (bit 0: the table, else
// the stream; bit 1: append the value instead), offset (2 bytes), value to
// XOR in.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "fs/checked_copy.h"
#include "payload/extract.h"
#include "payload/manifest.h"
#include "payload/piece_inflate.h"
#include "payload/stream_pieces.h"
#include "require.h"

namespace {

using fuzz::require;


const char* const paths[] = {"Toravine.exe",        "data/app.so",      "data/icudtl.dat",    "flutter_windows.dll",
                             "native_assets.json", "toravine_app.exe", "toravine_engine.dll"};

// File i: a pattern with repeats, so that pieces that were not cut apart
// would refer back.
std::vector<std::uint8_t> content(std::size_t index, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t j = 0; j < size; ++j) bytes[j] = static_cast<std::uint8_t>((index * 37 + (j % 97) * 5) & 0xff);
    return bytes;
}

void deflate_into(z_stream& stream, std::span<const std::uint8_t> input, int flush, std::vector<std::uint8_t>& out) {
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    std::uint8_t chunk[4096];
    while (true) {
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        const int result = deflate(&stream, flush);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
        if (result == Z_STREAM_END) return;
        require(result == Z_OK || result == Z_BUF_ERROR);
        if (flush != Z_FINISH && stream.avail_in == 0 && stream.avail_out != 0) return;
    }
}

struct Seen {
    std::expected<void, toravine::ExtractError> result;
    std::vector<std::vector<std::uint8_t>> entries;
};

Seen extract(const toravine::EmbeddedPayload& payload, toravine::Inflation inflation) {
    Seen seen;
    const auto verified = toravine::verify_payload(payload);
    require(verified.has_value());
    std::vector<std::uint8_t> buffer(4096);
    seen.result = toravine::extract_verified_payload(
        *verified,
        [&](const toravine::ManifestEntry& entry, toravine::ByteReader& source) {
            std::vector<std::uint8_t>& file = seen.entries.emplace_back();
            return toravine::copy_checked(
                source, buffer, entry,
                [&](std::span<const std::uint8_t> chunk) {
                    file.insert(file.end(), chunk.begin(), chunk.end());
                    return toravine::Status{};
                },
                [] { return toravine::Status{}; });
        },
        inflation);
    return seen;
}

// Whether the table and every piece are as they say, judged on their own.
bool pieces_honest(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> table, std::uint64_t total) {
    const auto pieces = toravine::read_piece_table(table, stream.size(), total);
    if (!pieces) return false;
    const toravine::PieceDecompressor decompressor;
    for (std::size_t i = 0; i < pieces->size(); ++i) {
        const toravine::StreamPiece& piece = (*pieces)[i];
        std::vector<std::uint8_t> copy(piece.length + 2);
        std::vector<std::uint8_t> out(piece.inflated);
        if (!toravine::inflate_piece(decompressor, stream, piece, i, i + 1 == pieces->size(), copy, out)) return false;
    }
    return true;
}

// Whether `prefix` is what libdeflate inflates the start of `stream` to.
// Room for one longest match more than the prefix: libdeflate stops for want
// of room before a match it cannot write whole. A fault within that margin
// leaves the question open (false).
bool libdeflate_begins_with(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> prefix) {
    std::vector<std::uint8_t> out(prefix.size() + 258);
    std::size_t produced = 0;
    const toravine::PieceDecompressor decompressor;
    const auto result = libdeflate_deflate_decompress_ex(decompressor.get(), stream.data(), stream.size(), out.data(),
                                                         out.size(), nullptr, &produced);
    if (result == LIBDEFLATE_SUCCESS) return produced >= prefix.size() && std::equal(prefix.begin(), prefix.end(), out.begin());
    return result == LIBDEFLATE_INSUFFICIENT_SPACE && std::equal(prefix.begin(), prefix.end(), out.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return 0;
    const bool in_line = (data[0] & 1) != 0;
    const int level = ((data[0] >> 1) & 0x0f) % 10;

    std::string text = "toravine-install-manifest 1\nversion 0.4.0\n";
    std::vector<std::uint8_t> files;
    for (std::size_t i = 0; i < std::size(paths); ++i) {
        const std::vector<std::uint8_t> file = content(i, std::size_t{data[1 + i]} * 4);
        text += toravine::hex_lower(toravine::sha256(file)) + " " + std::to_string(file.size()) + " " + paths[i] + "\n";
        files.insert(files.end(), file.begin(), file.end());
    }
    const auto manifest = toravine::parse_manifest(text, toravine::ManifestLayout::Windows);
    require(manifest.has_value());

    std::size_t at = 8;
    const std::size_t count = 1 + data[at++] % 16;
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i + 1 < count && at < size; ++i) cuts.push_back(std::size_t{data[at++]} * 4);

    // The pieces: a full flush after each but the last, which finishes the stream.
    z_stream deflater{};
    require(deflateInit2(&deflater, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    std::vector<std::uint8_t> stream;
    std::vector<toravine::StreamPiece> pieces;
    std::size_t used = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const bool last = i == cuts.size();
        const std::size_t length = last ? files.size() - used : std::min(cuts[i], files.size() - used);
        // zlib writes no flush after a flush: a piece of no bytes only first or last.
        if (length == 0 && !last && !pieces.empty()) continue;
        pieces.push_back({stream.size(), 0, length});
        deflate_into(deflater, std::span(files).subspan(used, length), last ? Z_FINISH : Z_FULL_FLUSH, stream);
        used += length;
    }
    deflateEnd(&deflater);
    std::vector<std::uint8_t> table = toravine::piece_table_bytes(pieces);

    for (; at + 4 <= size; at += 4) {
        std::vector<std::uint8_t>& target = (data[at] & 1) != 0 ? table : stream;
        if ((data[at] & 2) != 0) {
            target.push_back(data[at + 3]);
        } else if (!target.empty()) {
            target[(data[at + 1] | (std::size_t{data[at + 2]} << 8)) % target.size()] ^= data[at + 3];
        }
    }

    const toravine::EmbeddedPayload with_table{*manifest, stream, toravine::sha256(stream), table};
    const toravine::EmbeddedPayload without_table{*manifest, stream, toravine::sha256(stream)};
    const Seen one_pass = extract(without_table, toravine::Inflation::InLine);
    const Seen pieced =
        extract(with_table, in_line ? toravine::Inflation::InLine : toravine::Inflation::Ahead);

    if (pieces_honest(stream, table, files.size())) {
        if (pieced.result && !one_pass.result && one_pass.result.error().kind == toravine::ExtractError::Kind::Corrupt) {
            // libdeflate inflates some streams that zlib refuses (symbols the
            // format reserves, found by this target): then libdeflate must
            // inflate the whole stream in one pass to exactly the files too,
            // and the sink kept every file, each matching its digest.
            std::vector<std::uint8_t> whole(files.size());
            std::size_t used = 0;
            std::size_t produced = 0;
            const toravine::PieceDecompressor decompressor;
            require(libdeflate_deflate_decompress_ex(decompressor.get(), stream.data(), stream.size(), whole.data(),
                                                     whole.size(), &used, &produced) == LIBDEFLATE_SUCCESS);
            require(used == stream.size() && produced == files.size() && whole == files);
            require(pieced.entries.size() == std::size(paths));
            return 0;
        }
        require(pieced.result.has_value() == one_pass.result.has_value());
        if (!pieced.result) require(pieced.result.error().kind == one_pass.result.error().kind);
        require(pieced.entries == one_pass.entries);
        return 0;
    }
    require(!pieced.result && pieced.result.error().kind == toravine::ExtractError::Kind::Corrupt);
    // What the sink got is what the stream inflates to in one pass before
    // any fault (or, where zlib refuses what libdeflate inflates, what
    // libdeflate inflates in one pass). Taken from zlib itself: the single pass's reader drops what
    // a failing read inflated, and zlib reads on past the last byte it writes
    // into a block header that may be the fault.
    std::vector<std::uint8_t> got;
    for (const auto& entry : pieced.entries) got.insert(got.end(), entry.begin(), entry.end());
    std::vector<std::uint8_t> inflated(got.size());
    z_stream inflater{};
    require(inflateInit2(&inflater, -15) == Z_OK);
    inflater.next_in = stream.data();
    inflater.avail_in = static_cast<uInt>(stream.size());
    inflater.next_out = inflated.data();
    inflater.avail_out = static_cast<uInt>(inflated.size());
    while (inflater.avail_out > 0 && inflate(&inflater, Z_NO_FLUSH) == Z_OK) {
    }
    const std::size_t produced = inflated.size() - inflater.avail_out;
    inflateEnd(&inflater);
    // Where zlib refuses what libdeflate inflates (see above), what
    // libdeflate inflates in one pass.
    require((produced == got.size() && inflated == got) || libdeflate_begins_with(stream, got));
    return 0;
}
