// Small carried payloads for extraction and deployment tests: a manifest text
// built and parsed like the real one, a raw DEFLATE stream of the files in
// manifest order, and the stream's digest, with knobs that damage one thing
// at a time while everything else stays consistent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "payload/manifest.h"
#include "payload/payload.h"
#include "base/sha256.h"
#include "payload/stream_pieces.h"

namespace toravine::fixtures {

struct FileSpec {
    std::string path;  // manifest form, '/'-separated
    std::string content;
};

// The files a Windows manifest must name, plus a nested file, a zero-size
// file and one file larger than the 1 MiB copy buffer.
std::vector<FileSpec> app_files();

struct PayloadKnobs {
    // Keep only the first n bytes of the compressed stream.
    std::optional<std::size_t> cut_at = {};
    // Cut halfway through the compressed bytes of this entry (manifest index).
    std::optional<std::size_t> cut_inside_entry = {};
    // Compress the files followed by one more byte.
    bool extra_inflated_byte = false;
    // Append one byte after the stream's final block.
    bool extra_compressed_byte = false;
    // The manifest states a wrong digest for this entry; the stream is intact.
    std::optional<std::size_t> wrong_entry_digest = {};
    // A block of the reserved type sits halfway through this entry's data.
    std::optional<std::size_t> invalid_block_inside_entry = {};
    // The stream ends properly, one byte before the last file is complete.
    bool last_file_short = false;
    // No compressed bytes at all (the digest is that of empty input).
    bool empty_stream = false;
    // The expected digest differs from the stream's.
    bool wrong_payload_digest = false;
};

class PayloadFixture {
public:
    explicit PayloadFixture(PayloadKnobs knobs = {}, std::vector<FileSpec> files = app_files(),
                            std::string_view version = "0.4.0");
    // payload() borrows the manifest and the stream: the fixture stays put.
    PayloadFixture(const PayloadFixture&) = delete;
    PayloadFixture& operator=(const PayloadFixture&) = delete;

    EmbeddedPayload payload() const { return EmbeddedPayload{manifest_, stream_, digest_}; }
    const InstallManifest& manifest() const { return manifest_; }
    const std::string& manifest_text() const { return manifest_text_; }
    // The files in manifest order, with their true contents.
    const std::vector<FileSpec>& files() const { return files_; }
    std::size_t index_of(std::string_view path) const;
    const std::vector<std::uint8_t>& stream() const { return stream_; }

private:
    std::vector<FileSpec> files_;
    std::string manifest_text_;
    InstallManifest manifest_;
    std::vector<std::uint8_t> stream_;
    Digest digest_{};
};

// `inflated` as a raw DEFLATE stream written in pieces of the given inflated
// sizes (they add up to inflated.size()), and the table that says so. Each
// piece but the last ends with a full flush, so the next one starts on a byte
// boundary and refers to nothing before it; with `independent` false a sync
// flush instead, so later pieces may refer back across the cut.
struct PiecedStream {
    std::vector<std::uint8_t> stream;
    std::vector<StreamPiece> pieces;
    std::vector<std::uint8_t> table() const { return piece_table_bytes(pieces); }
};
PiecedStream pieced_stream(std::string_view inflated, const std::vector<std::size_t>& piece_sizes,
                           bool independent = true);
// Sizes of `piece` bytes each (the last one shorter) adding up to `total`.
std::vector<std::size_t> pieces_of(std::size_t total, std::size_t piece);

Digest digest_of(std::string_view bytes);
// Bytes that compress poorly, different for every seed.
std::string noise(std::size_t size, std::uint32_t seed);

}  // namespace toravine::fixtures
