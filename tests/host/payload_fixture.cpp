/*
 * Builds the compressed streams, manifests and digests that payload tests run on. The fixture
 * sorts its files, writes and parses a manifest of their true sizes, compresses them into one
 * stream, damages that stream as the knobs ask, and takes the digest last. A separate builder cuts
 * arbitrary bytes into pieces and records where each begins. Both feed zlib through the same loop,
 * and problems are reported as test failures rather than thrown.
 */
#include "payload_fixture.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "base/ascii.h"

namespace toravine::fixtures {

namespace {

// Raw DEFLATE of the files back to back. Each non-empty file ends with a
// sync flush, so its compressed bytes form whole blocks that start on a byte
// boundary; starts[k] and ends[k] delimit entry k's blocks in the stream.
// The entry `split` is flushed once more halfway, and `middle` is where its
// second half's blocks start.
struct Compressed {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> starts;
    std::vector<std::size_t> ends;
    // Stays 0 when no entry is split.
    std::size_t middle = 0;
};

// Feeds all of `input` to the open stream and appends whatever comes out. The stream keeps its
// state between calls, so successive calls continue one DEFLATE stream.
void run_deflate(z_stream& stream, std::string_view input, int flush, std::vector<std::uint8_t>& out) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    std::uint8_t chunk[16384];
    while (true) {
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        const int result = deflate(&stream, flush);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
        if (result == Z_STREAM_END) return;
        // Z_BUF_ERROR only says that no progress was possible, which is not fatal, so the exit
        // tests below decide.
        if (result != Z_OK && result != Z_BUF_ERROR) {
            ADD_FAILURE() << "deflate failed: " << result;
            return;
        }
        // Done when the input is used up and zlib had room to spare.
        if (flush != Z_FINISH && stream.avail_in == 0 && stream.avail_out != 0) return;
    }
}

// One deflate state runs through all the files, and a sync flush keeps its window, so a later file
// may refer back to an earlier one. An entry's blocks therefore cannot be inflated alone.
Compressed compress(const std::vector<FileSpec>& files, bool extra_byte, std::optional<std::size_t> split) {
    Compressed out;
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        ADD_FAILURE() << "deflateInit2 failed";
        return out;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string_view content = files[i].content;
        out.starts.push_back(out.bytes.size());
        // An empty `split` equals no index, so without the knob every entry takes the plain path.
        if (split == i) {
            run_deflate(stream, content.substr(0, content.size() / 2), Z_SYNC_FLUSH, out.bytes);
            out.middle = out.bytes.size();
            run_deflate(stream, content.substr(content.size() / 2), Z_SYNC_FLUSH, out.bytes);
        } else if (!content.empty()) {
            // An empty file gets no flush and no bytes, which leaves its start equal to its end.
            run_deflate(stream, content, Z_SYNC_FLUSH, out.bytes);
        }
        out.ends.push_back(out.bytes.size());
    }
    // The closing block lies after the last recorded end and so belongs to no entry. With the
    // extra byte, the stream inflates to one byte more than the files hold.
    run_deflate(stream, extra_byte ? std::string_view("+") : std::string_view(), Z_FINISH, out.bytes);
    deflateEnd(&stream);
    return out;
}

std::string manifest_line(const Digest& digest, std::size_t size, std::string_view path) {
    return hex_lower(digest) + ' ' + std::to_string(size) + ' ' + std::string(path) + '\n';
}

}  // namespace

PiecedStream pieced_stream(std::string_view inflated, const std::vector<std::size_t>& piece_sizes,
                           bool independent) {
    PiecedStream out;
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        ADD_FAILURE() << "deflateInit2 failed";
        return out;
    }
    std::size_t at = 0;
    for (std::size_t i = 0; i < piece_sizes.size(); ++i) {
        const bool last = i + 1 == piece_sizes.size();
        const std::string_view piece = inflated.substr(at, piece_sizes[i]);
        // The length is left 0 here, because a piece's end is known only once the next one starts.
        out.pieces.push_back({out.stream.size(), 0, piece.size()});
        if (piece.empty() && !last) {
            // zlib writes no second flush in a row: the empty stored block
            // that ends a piece, by hand.
            out.stream.insert(out.stream.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
        } else {
            // Only the last piece may finish the stream. A full flush also resets the compressor's
            // window, which a sync flush does not.
            run_deflate(stream, piece, last ? Z_FINISH : independent ? Z_FULL_FLUSH : Z_SYNC_FLUSH, out.stream);
        }
        at += piece.size();
    }
    deflateEnd(&stream);
    EXPECT_EQ(at, inflated.size()) << "piece sizes do not add up";
    // With offsets 0 and 700 in a 1000-byte stream, the lengths become 700 and 300.
    for (std::size_t i = 0; i < out.pieces.size(); ++i) {
        const std::size_t end = i + 1 < out.pieces.size() ? out.pieces[i + 1].offset : out.stream.size();
        out.pieces[i].length = end - out.pieces[i].offset;
    }
    return out;
}

std::vector<std::size_t> pieces_of(std::size_t total, std::size_t piece) {
    std::vector<std::size_t> sizes(total / piece, piece);
    // 10 in pieces of 4 gives 4, 4, 2, and 8 gives 4, 4. A total of 0 still gives one empty piece,
    // so there is a last piece to finish the stream. `piece` must not be 0.
    if (total % piece != 0 || sizes.empty()) sizes.push_back(total % piece);
    return sizes;
}

Digest digest_of(std::string_view bytes) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string noise(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    // A xorshift generator, so the same seed repeats the same bytes. Adding 1 keeps seed 0 from
    // starting at state 0, which xorshift never leaves.
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& c : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state >> 24);
    }
    return out;
}

std::vector<FileSpec> app_files() {
    return {
        {"toravine_engine.dll", noise(4500, 1)},
        {"Toravine.exe", noise(3000, 2)},
        {"toravine_app.exe", noise(3500, 3)},
        {"flutter_windows.dll", noise(1300000, 4)},  // spans two 1 MiB buffers
        {"data/app.so", noise(5000, 5)},
        {"data/icudtl.dat", noise(2500, 6)},
        {"data/flutter_assets/fonts/x.otf", noise(4000, 7)},
        {"native_assets.json", ""},
    };
}

// The order of steps matters: the manifest is built from the true contents before anything is
// damaged, and the digest is taken after the damage.
PayloadFixture::PayloadFixture(PayloadKnobs knobs, std::vector<FileSpec> files, std::string_view version)
    : files_(std::move(files)) {
    // The stream holds the files in manifest order, which is byte order.
    std::sort(files_.begin(), files_.end(), [](const FileSpec& a, const FileSpec& b) { return a.path < b.path; });

    manifest_text_ = std::string(manifest_magic) + "\nversion " + std::string(version) + '\n';
    for (std::size_t i = 0; i < files_.size(); ++i) {
        const FileSpec& file = files_[i];
        // Only the digest is wrong; the size on the line stays true, so a size check cannot catch
        // the entry first.
        const Digest stated = knobs.wrong_entry_digest == i ? digest_of(file.content + "#") : digest_of(file.content);
        manifest_text_ += manifest_line(stated, file.content.size(), file.path);
    }
    auto parsed = parse_manifest(manifest_text_, ManifestLayout::Windows);
    if (parsed) {
        manifest_ = std::move(*parsed);
    } else {
        ADD_FAILURE() << "fixture manifest does not parse: kind " << static_cast<int>(parsed.error().kind) << " line "
                      << parsed.error().line << " name " << parsed.error().name;
    }

    // A copy, so that shortening the last file leaves the manifest and files() with its full
    // content.
    std::vector<FileSpec> packed = files_;
    if (knobs.last_file_short) {
        if (packed.empty() || packed.back().content.empty()) {
            ADD_FAILURE() << "no last file to shorten";
        } else {
            packed.back().content.pop_back();
        }
    }
    Compressed compressed = compress(packed, knobs.extra_inflated_byte, knobs.invalid_block_inside_entry);
    stream_ = std::move(compressed.bytes);
    if (knobs.invalid_block_inside_entry) {
        // Bits 1-2 of a block's first byte give its type; 11 is reserved.
        // Halfway through the entry, so the decompressor meets it while it
        // delivers this entry's bytes, not while it finishes the previous one.
        EXPECT_GE(files_.at(*knobs.invalid_block_inside_entry).content.size(), 2u);
        // OR sets both type bits whatever they were and leaves bit 0, the final-block flag, alone.
        // The flush before `middle` makes this byte the first of a block.
        stream_.at(compressed.middle) |= 0x06;
    }
    if (knobs.cut_inside_entry) {
        const std::size_t k = *knobs.cut_inside_entry;
        const std::size_t start = compressed.starts.at(k);
        const std::size_t end = compressed.ends.at(k);
        EXPECT_GT(end - start, 16u) << "entry " << k << " is too small to be cut inside";
        // An entry spanning bytes 1000 to 3000 is cut at 2000: everything before it survives,
        // along with half of its own bytes.
        stream_.resize(start + (end - start) / 2);
    }
    // The minimum keeps a cut beyond the end from growing the stream with zeros.
    if (knobs.cut_at) stream_.resize(std::min(stream_.size(), *knobs.cut_at));
    if (knobs.extra_compressed_byte) stream_.push_back(0x00);
    // Applied last, so it overrides the other changes to the stream.
    if (knobs.empty_stream) stream_.clear();

    // Hashing the damaged bytes keeps the digest in agreement with them, so the damage is left for
    // extraction to meet.
    digest_ = sha256(stream_);
    // Flipping one bit of the last byte is certain to change the digest.
    if (knobs.wrong_payload_digest) digest_[31] ^= 0x01;
}

// Gives the index the knobs use. An unknown path fails the test and returns one past the last
// index, which the caller must not use to index files().
std::size_t PayloadFixture::index_of(std::string_view path) const {
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (files_[i].path == path) return i;
    }
    ADD_FAILURE() << "no fixture file " << path;
    return files_.size();
}

}  // namespace toravine::fixtures
