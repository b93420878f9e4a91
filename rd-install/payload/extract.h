// Extraction of the payload into a folder, every file verified as written.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "base/codes.h"
#include "fs/fsops.h"
#include "payload/payload.h"
#include "base/thread_starter.h"

namespace toravine {

struct ExtractError {
    enum class Kind { Io, Corrupt, Truncated };
    Kind kind = Kind::Corrupt;
    Error io;  // only for Io
};

using EntrySink = std::function<WriteOutcome(const ManifestEntry& entry, ByteReader& source)>;

// Checks the payload's digest first; nothing reaches the sink from a payload
// that fails it.
std::expected<void, ExtractError> extract_payload(const EmbeddedPayload& payload, const EntrySink& sink);
// How the stream is inflated: on a thread of its own, a few reads ahead of
// the sink (see inflate_ahead.h), or on the sink's thread as the sink reads.
// A sink that reads each entry to its end through buffers of copy_buffer_size
// bytes, as write_file does, sees the same reads and results either way, so
// every outcome is the same; ahead is the faster, and the one used when the
// system gives a second thread.
enum class Inflation { Ahead, InLine };
inline constexpr std::size_t inflate_ahead_chunks = 1;

// The same for a caller that already holds the verified payload: hashing
// 18 MB twice is a sizeable part of a cold start. The inflating threads, if
// any, come from `starter`.
//
// A payload with a piece table has its pieces inflated on several threads
// (piece_inflate.h; in line: on the sink's thread, one by one). Its table is
// checked against the stream and the files first, and each piece against
// what the table says it inflates to: a table or a piece that lies is
// Corrupt, the sink having seen nothing past the piece before it. Otherwise
// every outcome is the one the same stream gives without its table.
std::expected<void, ExtractError> extract_verified_payload(const VerifiedPayload& verified, const EntrySink& sink,
                                                           Inflation inflation = Inflation::Ahead,
                                                           ThreadStarter& starter = system_threads());

// Every file through FsOps::write_file, then FsOps::flush_written_files on
// the folder, so that on success every file is durable. The error is 13
// (corrupt), 18 (I/O, a failed flush included) or 23 (truncated).
FlowStatus extract_to_folder(const FsOps& fs, std::string_view folder, const EmbeddedPayload& payload);
FlowStatus extract_verified_to_folder(const FsOps& fs, std::string_view folder, const VerifiedPayload& verified);

// folder + each '/'-separated segment as one '\'-separated component.
std::string join_manifest_path(std::string_view folder, std::string_view manifest_path);

}  // namespace toravine
