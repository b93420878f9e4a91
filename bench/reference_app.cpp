/*
 * Generates an artificial application with a fixed list of paths and sizes, then derives the
 * manifest, the compressed stream and its digest from it. Three fillers imitate executables, text
 * and already packed data, so that compression has realistic work. All randomness comes from
 * seeded Rng objects, which keeps the benchmark input repeatable. The order of app.files is shared
 * state: manifest entries and stream bytes both follow it, so sorting has to come before
 * finish_reference_app. pack_pieces offers a second form of the stream, cut into separately
 * compressed pieces.
 */
#include "reference_app.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/ascii.h"
#include "piece_stream.h"
#include "payload/stream_pieces.h"

namespace toravine::bench {

namespace {

// splitmix64: tiny, fast and the same on every platform, unlike the
// distributions of <random>.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        // The state is a plain counter that wraps at 64 bits; the shifts and multiplications
        // scramble a copy and leave the state alone.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, bound), bound > 0 (the modulo bias is irrelevant here).
    std::uint32_t below(std::uint32_t bound) { return static_cast<std::uint32_t>(next() % bound); }

private:
    std::uint64_t state_;
};

// Selects the filler in make_reference_app, and with it how well a file compresses.
enum class Kind { Binary, Text, Packed };

struct FilePlan {
    std::string_view path;
    std::uint64_t size;
    Kind kind;
};

// The real application's files and sizes; what the files hold decides how
// they compress.
constexpr std::array<FilePlan, 20> app_files{{
    {"Toravine.exe", 613'888, Kind::Binary},
    {"LICENSE", 1'856, Kind::Text},
    {"README.md", 8'547, Kind::Text},
    {"SECURITY.md", 3'221, Kind::Text},
    {"THIRD_PARTY_NOTICES.txt", 724'628, Kind::Text},
    {"toravine_app.exe", 301'056, Kind::Binary},
    {"toravine_engine.dll", 12'838'400, Kind::Binary},
    {"configuration.md", 7'286, Kind::Text},
    {"data/app.so", 8'029'104, Kind::Binary},
    {"data/flutter_assets/AssetManifest.bin", 95, Kind::Packed},
    {"data/flutter_assets/FontManifest.json", 171, Kind::Text},
    {"data/flutter_assets/NOTICES.Z", 103'604, Kind::Packed},
    {"data/flutter_assets/NativeAssetsManifest.json", 45, Kind::Text},
    {"data/flutter_assets/assets/fonts/HankenGrotesk-Variable.ttf", 132'892, Kind::Packed},
    {"data/flutter_assets/fonts/MaterialIcons-Regular.otf", 1'645'184, Kind::Packed},
    {"data/flutter_assets/shaders/ink_sparkle.frag", 21'320, Kind::Text},
    {"data/flutter_assets/shaders/stretch_effect.frag", 17'368, Kind::Text},
    {"data/icudtl.dat", 778'864, Kind::Binary},
    {"flutter_windows.dll", 18'511'872, Kind::Binary},
    {"native_assets.json", 45, Kind::Text},
}};

// Byte values of machine code and data are far from uniform: a Zipf-like
// table over a per-file permutation gives about 6 bits of entropy per byte.
class SkewedBytes {
public:
    explicit SkewedBytes(Rng& rng) {
        std::array<std::uint8_t, 256> order{};
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint8_t>(i);
        // A Fisher-Yates shuffle: position i swaps with one of 0 to i, so each file gets its own
        // set of frequent byte values.
        for (std::size_t i = order.size() - 1; i > 0; --i) {
            std::swap(order[i], order[rng.below(static_cast<std::uint32_t>(i + 1))]);
        }

        std::array<double, 256> cumulative{};
        double sum = 0;
        for (std::size_t i = 0; i < cumulative.size(); ++i) {
            // Rank 1 weighs 1 and rank 2 about 0.48, so the running sum starts 1, 1.48. The array
            // ends up holding the upper bound of each rank's share.
            sum += 1.0 / std::pow(static_cast<double>(i) + 1.0, 1.05);
            cumulative[i] = sum;
        }
        std::size_t symbol = 0;
        for (std::size_t slot = 0; slot < table_.size(); ++slot) {
            // Maps the middle of the slot onto the range up to sum. A rank thus fills slots in
            // proportion to its weight: the first gets about 18 percent of them. The middle of the
            // last slot still lies below sum, so symbol stays within the array.
            const double at = (static_cast<double>(slot) + 0.5) / static_cast<double>(table_.size()) * sum;
            while (cumulative[symbol] < at) ++symbol;
            table_[slot] = order[symbol];
        }
    }

    std::uint8_t draw(Rng& rng) const { return table_[rng.below(static_cast<std::uint32_t>(table_.size()))]; }

private:
    // Spends 64 KiB per file so that drawing a skewed byte costs one random number and one lookup.
    std::array<std::uint8_t, 65536> table_{};
};

// Executable-like content: short runs of skewed literals, back-references
// into the last 32 KiB (repeated instruction sequences, tables, strings) and
// zero runs (alignment and section padding).
void fill_binary(std::vector<std::uint8_t>& out, std::size_t size, Rng& rng) {
    const SkewedBytes skewed(rng);
    while (out.size() < size) {
        const std::uint32_t pick = rng.below(1000);
        // Out of 1000 picks, 580 give literals, 405 back-references and 15 zero runs. The first 64
        // bytes are always literals, so that a reference has something to point at.
        if (pick < 580 || out.size() < 64) {
            const std::size_t length = 1 + rng.below(12);
            for (std::size_t i = 0; i < length; ++i) out.push_back(skewed.draw(rng));
        } else if (pick < 985) {
            // Starts at 3 to 8 bytes, then grows by 0 to 7 as long as a three-in-four chance
            // holds, which makes long matches possible but rare.
            std::size_t length = 3 + rng.below(6);
            while (rng.below(4) != 0) length += rng.below(8);
            const std::size_t window = std::min<std::size_t>(out.size(), 32768);
            // Near references are the common case in real code.
            const std::size_t distance =
                rng.below(2) == 0 ? 1 + rng.below(static_cast<std::uint32_t>(std::min<std::size_t>(window, 2048)))
                                  : 1 + rng.below(static_cast<std::uint32_t>(window));
            const std::size_t from = out.size() - distance;
            // Copies byte by byte because the source may overlap the bytes being written: distance
            // 1 and length 5 repeat the last byte five times.
            for (std::size_t i = 0; i < length; ++i) out.push_back(out[from + i]);
        } else {
            // One zero run in 64 is long, 512 to 4095 bytes; the others have 1 to 32.
            const std::size_t length = rng.below(64) == 0 ? 512 + rng.below(3584) : 1 + rng.below(32);
            out.insert(out.end(), length, 0);
        }
    }
    // The last run may overshoot the wanted size, so the surplus is cut off.
    out.resize(size);
}

// Prose and source text from a small vocabulary.
void fill_text(std::vector<std::uint8_t>& out, std::size_t size, Rng& rng) {
    std::vector<std::string> words(600);
    for (auto& word : words) {
        const std::size_t length = 2 + rng.below(9);
        for (std::size_t i = 0; i < length; ++i) word.push_back(static_cast<char>('a' + rng.below(26)));
    }
    std::size_t line = 0;
    while (out.size() < size) {
        // Frequent words come first, as in natural language.
        const std::size_t index = std::min<std::size_t>(words.size() - 1, rng.below(40) * rng.below(16));
        // The index is the product of two draws, at most 39 * 15 = 585, which favours low numbers.
        // Word 0 comes up whenever either draw is 0, in about 9 percent of cases.
        const std::string& word = words[index];
        out.insert(out.end(), word.begin(), word.end());
        line += word.size() + 1;
        const std::uint32_t pick = rng.below(100);
        // The break comes after the word that takes the line past 72, so words stay whole and
        // lines can run somewhat longer.
        if (line > 72) {
            out.push_back('\n');
            line = 0;
        } else if (pick < 6) {
            // Picks 0 to 3 give a comma and 4 to 5 a full stop, so commas are twice as frequent.
            out.push_back(pick < 4 ? ',' : '.');
            out.push_back(' ');
        } else {
            out.push_back(' ');
        }
    }
    out.resize(size);
}

// Already-compressed content (fonts, zipped notices): close to random.
void fill_packed(std::vector<std::uint8_t>& out, std::size_t size, Rng& rng) {
    while (out.size() < size) {
        const std::uint64_t word = rng.next();
        // Takes the lowest byte first by shifting, so the result does not depend on the host's
        // byte order. The size check inside the loop stops in the middle of a word, and nothing
        // needs trimming.
        for (int i = 0; i < 8 && out.size() < size; ++i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "deploy_bench: %s\n", what);
    std::exit(2);
}

}  // namespace

std::string manifest_text_of(const std::vector<AppFile>& files, const std::string& version) {
    std::string text = std::string(manifest_magic) + "\nversion " + version + "\n";
    for (const AppFile& file : files) {
        // One line per file: digest, size in bytes, path. The digest covers the uncompressed
        // content.
        text += hex_lower(sha256(file.bytes)) + " " + std::to_string(file.bytes.size()) + " " + file.path + "\n";
    }
    return text;
}

std::vector<std::uint8_t> deflate_raw(const std::vector<AppFile>& files, int level) {
    z_stream stream{};
    // Negative window bits ask zlib for raw deflate with a 32 KiB window, without header or
    // checksum.
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2 failed");
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> chunk(1 << 20);
    const auto pump = [&](int flush) {
        int result = Z_OK;
        do {
            stream.next_out = chunk.data();
            stream.avail_out = static_cast<uInt>(chunk.size());
            result = deflate(&stream, flush);
            if (result == Z_STREAM_ERROR) die("deflate failed");
            out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - stream.avail_out));
        } while (stream.avail_out == 0);
        return result;
    };
    for (const AppFile& file : files) {
        // zlib's next_in may be declared without const, but deflate does not write through it.
        stream.next_in = const_cast<Bytef*>(file.bytes.data());
        stream.avail_in = static_cast<uInt>(file.bytes.size());
        // Nothing is flushed between files, so they form one continuous stream and matches can
        // reach back into the previous file.
        pump(Z_NO_FLUSH);
    }
    stream.next_in = nullptr;
    stream.avail_in = 0;
    // Z_FINISH writes out what is still buffered and the final block; without it the stream would
    // have no end.
    if (pump(Z_FINISH) != Z_STREAM_END) die("deflate did not finish");
    deflateEnd(&stream);
    return out;
}

PiecedStream pack_pieces(const std::vector<AppFile>& files, std::size_t piece_size) {
    // The packer's own pieces: libdeflate level 12 on each, joined into one stream.
    std::vector<std::uint8_t> all;
    for (const AppFile& file : files) all.insert(all.end(), file.bytes.begin(), file.bytes.end());
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
        libdeflate_alloc_compressor(12), libdeflate_free_compressor);
    if (!compressor) die("libdeflate_alloc_compressor failed");
    PiecedStream out;
    std::vector<StreamPiece> pieces;
    std::size_t at = 0;
    // The body runs at least once, so empty input still yields one final piece. piece_size must be
    // above zero, or at would never advance.
    do {
        // The last piece takes what is left: 10 bytes with a piece size of 4 make pieces of 4, 4
        // and 2.
        const std::size_t length = std::min(piece_size, all.size() - at);
        const bool last = at + length == all.size();
        // The offset is the compressed length so far, so it has to be noted before this piece is
        // appended.
        pieces.push_back({out.stream.size(), 0, length});
        auto piece = pack::compress_piece(*compressor, std::span(all).subspan(at, length), last);
        if (!piece) die(piece.error().message.c_str());
        out.stream.insert(out.stream.end(), piece->begin(), piece->end());
        at += length;
    } while (at < all.size());
    out.table = piece_table_bytes(pieces);
    out.count = pieces.size();
    out.total = all.size();
    // Covers the joined compressed bytes, as the digest in finish_reference_app does.
    out.digest = sha256(out.stream);
    return out;
}

ReferenceApp make_reference_app(double scale) {
    ReferenceApp app;
    std::uint64_t seed = 0x70726176696E65ULL;  // fixed: every run builds the same bytes
    for (const FilePlan& plan : app_files) {
        AppFile file;
        file.path = std::string(plan.path);
        // A small scale never empties a file: 45 bytes at 0.01 round down to 0 and are raised to
        // 1.
        const auto size = static_cast<std::size_t>(std::max(1.0, std::floor(static_cast<double>(plan.size) * scale)));
        // The extra room holds the overshoot of even the longest zero run, which usually spares a
        // reallocation.
        file.bytes.reserve(size + 4096);
        // Each file has its own seed, so its content depends on its place in the table and its
        // size, not on how many numbers earlier files drew.
        Rng rng(seed++);
        switch (plan.kind) {
            case Kind::Binary:
                fill_binary(file.bytes, size, rng);
                break;
            case Kind::Text:
                fill_text(file.bytes, size, rng);
                break;
            case Kind::Packed:
                fill_packed(file.bytes, size, rng);
                break;
        }
        app.total_size += file.bytes.size();
        app.files.push_back(std::move(file));
    }
    // Orders by byte value, so capitals come before small letters: README.md precedes
    // configuration.md.
    std::sort(app.files.begin(), app.files.end(), [](const AppFile& a, const AppFile& b) { return a.path < b.path; });
    finish_reference_app(app);
    return app;
}

// Recomputes all that depends on app.files, in their present order, so it must run again after
// they change. It leaves total_size alone; both callers add that up themselves.
void finish_reference_app(ReferenceApp& app) {
    app.manifest_text = manifest_text_of(app.files, TORAVINE_VERSION_TEXT);
    // The manifest is obtained by parsing the generated text, so the structure and the text cannot
    // disagree.
    auto parsed = parse_manifest(app.manifest_text, ManifestLayout::Windows);
    if (!parsed) die("the generated manifest does not parse");
    app.manifest = std::move(*parsed);
    app.stream = deflate_raw(app.files, 9);
    app.digest = sha256(app.stream);
}

// Keeps the content and total size of the given app but spreads it over many more files. Files
// outside the list are joined in order and cut into small assets, so the comparison changes the
// file count and not the amount of data.
ReferenceApp make_many_file_app(const ReferenceApp& few) {
    // The files a Windows manifest must name stay whole: the executables,
    // the engine, the runtime, the app library and the ICU data.
    constexpr std::array<std::string_view, 6> whole = {"Toravine.exe",        "toravine_app.exe", "toravine_engine.dll",
                                                       "flutter_windows.dll", "data/app.so",      "data/icudtl.dat"};
    constexpr std::uint32_t folders = 20;
    constexpr double smallest = 100, largest = 5000;

    ReferenceApp app;
    std::vector<std::uint8_t> rest;
    for (const AppFile& file : few.files) {
        if (std::find(whole.begin(), whole.end(), file.path) != whole.end()) {
            app.files.push_back(file);
        } else {
            rest.insert(rest.end(), file.bytes.begin(), file.bytes.end());
        }
    }
    // Log-uniform sizes: as many files of 100 to 200 bytes as of 2.5 KB to 5.
    Rng rng(0x6D616E7966696C65ULL);
    std::size_t at = 0;
    for (std::uint32_t index = 0; at < rest.size(); ++index) {
        // Gives a fraction from 0 up to, but not including, 1. At 0.5 the size below is 100 *
        // sqrt(50), about 707 bytes; the last file takes whatever remains.
        const double unit = static_cast<double>(rng.below(1u << 20)) / static_cast<double>(1u << 20);
        const auto size = std::min(rest.size() - at,
                                   static_cast<std::size_t>(smallest * std::pow(largest / smallest, unit)));
        char name[80];
        // Deals the files out to the folders in turn: index 23 becomes pack03/asset0023.bin.
        std::snprintf(name, sizeof name, "data/flutter_assets/assets/pack%02u/asset%04u.bin", index % folders, index);
        app.files.push_back({name, std::vector<std::uint8_t>(rest.begin() + static_cast<std::ptrdiff_t>(at),
                                                             rest.begin() + static_cast<std::ptrdiff_t>(at + size))});
        at += size;
    }
    for (const AppFile& file : app.files) app.total_size += file.bytes.size();
    // Generated names were appended after the whole files, so the list needs sorting again before
    // the manifest and stream are built.
    std::sort(app.files.begin(), app.files.end(), [](const AppFile& a, const AppFile& b) { return a.path < b.path; });
    finish_reference_app(app);
    return app;
}

}  // namespace toravine::bench
