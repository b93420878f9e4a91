// A payload written in pieces, built from the input and then damaged by it,
// extracted into memory twice: through its piece table (on threads or in
// line) and as one stream without the table. Whatever the table says, the
// table path never deploys what the one pass refuses: where it deploys, the
// one pass deploys the same files. Where every piece is a piece by the rule
// (inflate_piece), both end alike, with the same bytes handed to the sink.
// Where the table or a piece lies, the table path ends as a damaged payload,
// having handed the sink nothing but what the stream inflates to in one pass
// before any fault. The digest always matches the stream (its check is
// fuzz_extract's).
//
// Input: a flag byte, seven file sizes, the piece count (1 + byte mod 16) and
// one byte per cut (the inflated size of each piece but the last, in the
// same unit as the files), a sink byte and a threads byte, then damage in
// records of 4 bytes: target (bit 0: the table, else the stream; bit 1:
// append the value instead), offset (2 bytes), value to XOR in.
// Flag bits: 0 in line; 1 the packer's own compressor (libdeflate level 12,
// each piece's final flag cleared) instead of zlib's full flush; 2-3 the
// manifest's digests: 0 of the files, 1 of what the table path inflates the
// pieces to, 2 taken from the damage records' bytes; 4 the sink fails after
// (sink byte * 97) bytes; 5 the thread starter refuses after (threads byte
// mod 4) threads; 6-7 the unit of sizes and cuts: 4 bytes, 256, 4096 (a piece
// up to the largest a piece may be), or 1.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/ascii.h"
#include "base/thread_starter.h"
#include "fs/checked_copy.h"
#include "payload/extract.h"
#include "payload/manifest.h"
#include "payload/piece_inflate.h"
#include "payload/stream_pieces.h"
#include "packer_pieces.h"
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
    std::vector<std::uint8_t> chunk(1 << 16);
    while (true) {
        stream.next_out = chunk.data();
        stream.avail_out = static_cast<uInt>(chunk.size());
        const int result = deflate(&stream, flush);
        out.insert(out.end(), chunk.begin(), chunk.end() - stream.avail_out);
        if (result == Z_STREAM_END) return;
        require(result == Z_OK || result == Z_BUF_ERROR);
        if (flush != Z_FINISH && stream.avail_in == 0 && stream.avail_out != 0) return;
    }
}

// Threads until `limit` have started, then the system's refusal.
class RefusingThreads final : public toravine::ThreadStarter {
public:
    explicit RefusingThreads(std::size_t limit) : limit_(limit) {}
    std::jthread start(std::function<void(std::stop_token)> work) override {
        if (started_ == limit_)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        ++started_;
        return std::jthread(std::move(work));
    }
    void join(std::jthread& thread) override { thread.join(); }

private:
    std::size_t limit_;
    std::size_t started_ = 0;
};

struct Seen {
    std::expected<void, toravine::ExtractError> result;
    std::vector<std::vector<std::uint8_t>> entries;
};

// The sink keeps each file as write_file would; with `fail_after`, the write
// that reaches that many bytes in all fails, keeping exactly that many.
Seen extract(const toravine::EmbeddedPayload& payload, toravine::Inflation inflation,
             std::optional<std::size_t> fail_after, toravine::ThreadStarter& starter) {
    Seen seen;
    const auto verified = toravine::verify_payload(payload);
    require(verified.has_value());
    std::vector<std::uint8_t> buffer(4096);
    toravine::Sha256 hasher;
    std::size_t written = 0;
    seen.result = toravine::extract_verified_payload(
        *verified,
        [&](const toravine::ManifestEntry& entry, toravine::ByteReader& source) {
            std::vector<std::uint8_t>& file = seen.entries.emplace_back();
            return toravine::copy_checked(
                source, buffer, hasher, entry,
                [&](std::span<const std::uint8_t> chunk) {
                    // The write that reaches the limit keeps the bytes before
                    // it, wherever the reads happen to be cut.
                    if (fail_after && written + chunk.size() >= *fail_after) {
                        const std::size_t keep = *fail_after - written;
                        file.insert(file.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(keep));
                        written = *fail_after;
                        return toravine::Status(toravine::fail(toravine::Error::win32(112, "disk full")));
                    }
                    written += chunk.size();
                    file.insert(file.end(), chunk.begin(), chunk.end());
                    return toravine::Status{};
                },
                [] { return toravine::Status{}; });
        },
        inflation, starter);
    return seen;
}

// What the pieces inflate to by the rule, piece after piece up to the first
// that is not a piece; and whether all of them are.
struct ByTheRule {
    std::vector<std::uint8_t> inflated;
    bool honest = false;
};

ByTheRule inflate_by_the_rule(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> table,
                              std::uint64_t total) {
    ByTheRule got;
    const auto pieces = toravine::read_piece_table(table, stream.size(), total);
    if (!pieces) return got;
    toravine::PieceDecompressor decompressor;
    for (std::size_t i = 0; i < pieces->size(); ++i) {
        const toravine::StreamPiece piece = (*pieces)[i];
        std::vector<std::uint8_t> out(piece.inflated);
        if (!toravine::inflate_piece(decompressor, stream, piece, i, i + 1 == pieces->size(), out)) return got;
        got.inflated.insert(got.inflated.end(), out.begin(), out.end());
    }
    got.honest = true;
    return got;
}

// What zlib inflates the start of the stream to, up to `limit` bytes.
std::vector<std::uint8_t> one_pass_prefix(std::span<const std::uint8_t> stream, std::size_t limit) {
    std::vector<std::uint8_t> inflated(limit);
    z_stream inflater{};
    require(inflateInit2(&inflater, -15) == Z_OK);
    inflater.next_in = const_cast<Bytef*>(stream.data());
    inflater.avail_in = static_cast<uInt>(stream.size());
    inflater.next_out = inflated.data();
    inflater.avail_out = static_cast<uInt>(inflated.size());
    while (inflater.avail_out > 0 && inflate(&inflater, Z_NO_FLUSH) == Z_OK) {
    }
    const std::size_t produced = limit - inflater.avail_out;
    inflateEnd(&inflater);
    inflated.erase(inflated.begin() + static_cast<std::ptrdiff_t>(produced), inflated.end());
    return inflated;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 11) return 0;
    const std::uint8_t flags = data[0];
    const bool in_line = (flags & 1) != 0;
    const bool packer_pieces = (flags & 2) != 0;
    const int digests = (flags >> 2) & 3;
    const bool sink_fails = (flags & 16) != 0;
    const bool threads_refused = (flags & 32) != 0;
    const std::size_t unit = std::array<std::size_t, 4>{4, 256, 4096, 1}[(flags >> 6) & 3];

    // At most a few mebibytes in all, so that a run stays quick.
    constexpr std::size_t most = std::size_t{5} << 19;
    std::vector<std::size_t> sizes;
    std::vector<std::uint8_t> files;
    for (std::size_t i = 0; i < std::size(paths); ++i) {
        const std::size_t wanted = std::min(std::size_t{data[1 + i]} * unit, most - files.size());
        const std::vector<std::uint8_t> file = content(i, wanted);
        sizes.push_back(file.size());
        files.insert(files.end(), file.begin(), file.end());
    }

    std::size_t at = 8;
    const std::size_t count = 1 + data[at++] % 16;
    // Each piece's inflated size: the cuts the input gives, then pieces of
    // the largest size a piece may have, then the rest.
    constexpr auto largest = static_cast<std::size_t>(toravine::max_piece_inflated);
    std::vector<std::size_t> lengths;
    std::size_t left = files.size();
    for (std::size_t i = 0; i + 1 < count && at < size; ++i) {
        lengths.push_back(std::min({std::size_t{data[at++]} * unit, left, largest}));
        left -= lengths.back();
    }
    for (; left > largest; left -= largest) lengths.push_back(largest);
    lengths.push_back(left);
    const std::size_t sink_byte = at < size ? data[at++] : 0;
    const std::size_t threads_byte = at < size ? data[at++] : 0;

    // The pieces: zlib's full flush after each but the last, which finishes
    // the stream; or the packer's compressor on each piece alone.
    std::vector<std::uint8_t> stream;
    std::vector<toravine::StreamPiece> pieces;
    std::size_t used = 0;
    z_stream deflater{};
    require(deflateInit2(&deflater, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    fuzz::PackerPieces packer;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const bool last = i + 1 == lengths.size();
        const auto input = std::span(files).subspan(used, lengths[i]);
        if (packer_pieces) {
            pieces.push_back({stream.size(), 0, lengths[i]});
            const auto piece = packer.compress(input, last);
            require(piece.has_value());
            stream.insert(stream.end(), piece->begin(), piece->end());
        } else {
            // zlib writes no flush after a flush: a piece of no bytes only first or last.
            if (lengths[i] == 0 && !last && !pieces.empty()) continue;
            pieces.push_back({stream.size(), 0, lengths[i]});
            deflate_into(deflater, input, last ? Z_FINISH : Z_FULL_FLUSH, stream);
        }
        used += lengths[i];
    }
    deflateEnd(&deflater);
    std::vector<std::uint8_t> table = toravine::piece_table_bytes(pieces);

    std::vector<std::uint8_t> given_digests;
    for (; at + 4 <= size; at += 4) {
        given_digests.insert(given_digests.end(), data + at, data + at + 4);
        std::vector<std::uint8_t>& target = (data[at] & 1) != 0 ? table : stream;
        if ((data[at] & 2) != 0) {
            target.push_back(data[at + 3]);
        } else if (!target.empty()) {
            target[(data[at + 1] | (std::size_t{data[at + 2]} << 8)) % target.size()] ^= data[at + 3];
        }
    }

    const ByTheRule by_the_rule = inflate_by_the_rule(stream, table, files.size());
    // The manifest: digests of the files, of what the pieces inflate to by
    // the rule (so that the table path deploys whatever they give), or
    // arbitrary.
    std::string text = "toravine-install-manifest 1\nversion 0.4.0\n";
    std::size_t from = 0;
    for (std::size_t i = 0; i < std::size(paths); ++i) {
        toravine::Digest digest = toravine::sha256(std::span(files).subspan(from, sizes[i]));
        if (digests == 1 && by_the_rule.inflated.size() >= from + sizes[i])
            digest = toravine::sha256(std::span(by_the_rule.inflated).subspan(from, sizes[i]));
        if (digests == 2) {
            for (std::size_t j = 0; j < digest.size() && j < given_digests.size(); ++j)
                digest[j] = given_digests[(i * 32 + j) % given_digests.size()];
        }
        text += toravine::hex_lower(digest) + " " + std::to_string(sizes[i]) + " " + paths[i] + "\n";
        from += sizes[i];
    }
    const auto manifest = toravine::parse_manifest(text, toravine::ManifestLayout::Windows);
    require(manifest.has_value());

    const std::optional<std::size_t> fail_after =
        sink_fails ? std::optional<std::size_t>(sink_byte * 97) : std::nullopt;
    const toravine::EmbeddedPayload with_table{*manifest, stream, toravine::sha256(stream), table};
    const toravine::EmbeddedPayload without_table{*manifest, stream, toravine::sha256(stream)};
    RefusingThreads one_pass_threads(0);
    const Seen one_pass = extract(without_table, toravine::Inflation::InLine, fail_after, one_pass_threads);
    RefusingThreads refusing(threads_refused ? threads_byte % 4 : 64);
    const Seen pieced =
        extract(with_table, in_line ? toravine::Inflation::InLine : toravine::Inflation::Ahead, fail_after, refusing);

    // The table path never deploys what the one pass would not.
    if (pieced.result) {
        require(one_pass.result.has_value());
        require(pieced.entries == one_pass.entries);
    }
    if (by_the_rule.honest) {
        require(pieced.result.has_value() == one_pass.result.has_value());
        if (!pieced.result) require(pieced.result.error().kind == one_pass.result.error().kind);
        require(pieced.entries == one_pass.entries);
        return 0;
    }
    // A table or piece that lies: a damaged payload, unless the sink failed
    // first; what the sink got is what the stream inflates to in one pass
    // before any fault. Taken from zlib itself: the one pass's reader drops
    // what a failing read inflated.
    require(!pieced.result);
    if (!sink_fails) require(pieced.result.error().kind == toravine::ExtractError::Kind::Corrupt);
    std::vector<std::uint8_t> got;
    for (const auto& entry : pieced.entries) got.insert(got.end(), entry.begin(), entry.end());
    require(one_pass_prefix(stream, got.size()) == got);
    return 0;
}
