// A deterministic stand-in for the real application: the same 20 paths and
// sizes, content that compresses like real binaries, its manifest text and
// one raw DEFLATE stream of the files at zlib level 9.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "payload/manifest.h"
#include "payload/payload.h"
#include "base/sha256.h"
#include "piece_stream.h"

namespace toravine::bench {

struct AppFile {
    std::string path;  // manifest form, '/'-separated
    std::vector<std::uint8_t> bytes;
};

// The same files as one stream written in independent pieces (see
// stream_pieces.h), with its piece table and digest.
struct PiecedStream {
    std::vector<std::uint8_t> stream;
    std::vector<std::uint8_t> table;
    std::size_t count = 0;
    std::uint64_t total = 0;  // what the pieces inflate to
    Digest digest{};
};

struct ReferenceApp {
    std::vector<AppFile> files;  // sorted by path bytes, as in the manifest
    std::string manifest_text;
    InstallManifest manifest;
    std::vector<std::uint8_t> stream;  // raw DEFLATE of the concatenated files
    Digest digest{};
    std::uint64_t total_size = 0;

    PiecedStream pieced;        // in the packer's pieces
    PiecedStream pieced_large;  // in pieces of the largest size a piece may have

    EmbeddedPayload payload() const { return EmbeddedPayload{manifest, stream, digest}; }
    EmbeddedPayload pieced_payload() const {
        return EmbeddedPayload{manifest, pieced.stream, pieced.digest, pieced.table};
    }
    EmbeddedPayload pieced_large_payload() const {
        return EmbeddedPayload{manifest, pieced_large.stream, pieced_large.digest, pieced_large.table};
    }
    double ratio() const { return static_cast<double>(stream.size()) / static_cast<double>(total_size); }
};

// scale 1.0 gives the full 43.7 MB app; smaller scales shrink every file
// (used for profiling under valgrind). Ends the process if the manifest
// built from the files does not parse: the benchmark would be meaningless.
ReferenceApp make_reference_app(double scale);

// The same bytes in the shape of an app built on a cross-platform engine:
// the six binaries a manifest requires stay whole (39.4 MB), and the other
// 2.7 MB are cut into about 2,100 asset files of 100 bytes to 5 KB
// (log-uniform: as many below 700 bytes as above) spread over 20 folders. Same total size, same content in the same
// order of the concatenation, so the same compressibility; only the file count differs. No pieced stream (add it with
// pack_pieces).
ReferenceApp make_many_file_app(const ReferenceApp& few);

// The manifest, the one raw DEFLATE stream and its digest of app.files,
// which must already be sorted by path bytes.
void finish_reference_app(ReferenceApp& app);

// The same text a packer writes: magic, version, one line per file.
std::string manifest_text_of(const std::vector<AppFile>& files, const std::string& version);

// The files' concatenation cut into pieces as the packer cuts it (or of
// `piece_size` bytes), each piece compressed by the packer's own piece
// compressor (libdeflate level 12), and the piece table.
PiecedStream pack_pieces(const std::vector<AppFile>& files, std::size_t piece_size = pack::piece_size);

// Raw DEFLATE (window bits -15) of the files in order, as one stream.
std::vector<std::uint8_t> deflate_raw(const std::vector<AppFile>& files, int level);

}  // namespace toravine::bench
