/*
 * Turns the payload's single compressed stream back into the manifest's files, handing them to a
 * sink one at a time in manifest order. The entries lie end to end in the inflated bytes, so every
 * entry is read through a size-limited view over one shared reader, and its position carries over
 * from file to file. The reader is chosen first: by pieces when there is a piece table, otherwise
 * ahead on a second thread or in line. One loop then serves all three and sorts failures into
 * corrupt, truncated or I/O. The folder functions supply a sink that writes files, flush once at
 * the end and turn the error into a result code.
 */
#include "payload/extract.h"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include "fs/checked_copy.h"
#include "payload/inflate_ahead.h"
#include "payload/piece_inflate.h"
#include "payload/stream_pieces.h"
#include "fs/winpath.h"

namespace toravine {

namespace {

// A reader over the payload limited to one entry's size.
class EntryView final : public ByteReader {
public:
    EntryView(InflatedStream& reader, std::uint64_t size) : reader_(reader), remaining_(size) {}

    // Reports the end of the entry as a zero count even though the shared reader may hold more, so
    // a sink cannot run into the next file. With 10 bytes remaining and a 64-byte buffer, only 10
    // are asked for.
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        if (remaining_ == 0) return 0;
        // The minimum is taken in 64 bits before narrowing, so a size too big for size_t is not
        // cut; the result never exceeds the buffer.
        const std::size_t allowed = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
        auto count = reader_.read(buffer.first(allowed));
        if (count) remaining_ -= *count;
        return count;
    }

    std::uint64_t remaining() const { return remaining_; }

private:
    InflatedStream& reader_;
    std::uint64_t remaining_;
};

// The input ran out, or the stream ended before this entry was complete.
bool stream_cut_short(const InflatedStream& reader, const EntryView& view) {
    // The remaining count matters because a stream may end exactly with its last file: a mismatch
    // there, with nothing remaining, is corruption and not truncation.
    return reader.exhausted() || (reader.ended() && view.remaining() > 0);
}

std::unexpected<ExtractError> failure(ExtractError::Kind kind, Error io = {}) {
    return std::unexpected<ExtractError>(ExtractError{kind, std::move(io)});
}

}  // namespace

std::expected<void, ExtractError> extract_payload(const EmbeddedPayload& payload, const EntrySink& sink) {
    const auto verified = verify_payload(payload);
    if (!verified) return failure(ExtractError::Kind::Corrupt);
    return extract_verified_payload(*verified, sink);
}

namespace {

// Relies on the sink reading an entry to its end before it returns Written, as nothing here skips
// leftovers. If it took 4 bytes of a 5-byte file, the next file would begin with the fifth.
std::expected<void, ExtractError> extract_from(InflatedStream& reader, const InstallManifest& manifest,
                                               const EntrySink& sink) {
    for (const ManifestEntry& entry : manifest.entries) {
        EntryView view(reader, entry.size);
        WriteOutcome outcome = sink(entry, view);
        switch (outcome.kind) {
            case WriteOutcome::Kind::Written:
                continue;
            case WriteOutcome::Kind::Mismatch:
                return failure(stream_cut_short(reader, view) ? ExtractError::Kind::Truncated
                                                              : ExtractError::Kind::Corrupt);
            case WriteOutcome::Kind::Failed:
                // Asked before the sink's own error is looked at, since input that ran out would
                // otherwise be reported as corrupt or as an I/O failure.
                if (stream_cut_short(reader, view)) return failure(ExtractError::Kind::Truncated);
                if (outcome.error.kind == ErrorKind::InvalidData) return failure(ExtractError::Kind::Corrupt);
                return failure(ExtractError::Kind::Io, std::move(outcome.error));
        }
    }

    // Nothing may follow the last file: neither inflated bytes nor compressed ones.
    std::array<std::uint8_t, 1> probe{};
    // For an empty manifest this is the first read of the stream, so even then the stream has to
    // inflate to nothing.
    const auto extra = reader.read(probe);
    if (!extra || *extra != 0) return failure(ExtractError::Kind::Corrupt);
    if (reader.ended() && reader.input_used_up()) return {};
    return failure(reader.exhausted() ? ExtractError::Kind::Truncated : ExtractError::Kind::Corrupt);
}

}  // namespace

std::expected<void, ExtractError> extract_verified_payload(const VerifiedPayload& verified, const EntrySink& sink,
                                                           Inflation inflation, ThreadStarter& starter) {
    const EmbeddedPayload& payload = verified.payload();
    const std::span<const std::uint8_t> stream = payload.data.bytes();
    if (!payload.piece_table.empty()) {
        // The table is not covered by the digest: one that lies about the
        // stream or the files is a damaged payload before anything is read.
        std::uint64_t total = 0;
        // The table has to account for the inflated size of all files together: files of 5 and 3
        // bytes give a total of 8.
        for (const ManifestEntry& entry : payload.manifest.entries) total += entry.size;
        auto pieces = read_piece_table(payload.piece_table, stream.size(), total);
        if (!pieces) return failure(ExtractError::Kind::Corrupt);
        const std::size_t threads = inflation == Inflation::Ahead ? piece_threads(*pieces) : 0;
        PieceInflater reader(stream, *pieces, threads, starter);
        return extract_from(reader, payload.manifest, sink);
    }
    if (inflation == Inflation::Ahead) {
        std::optional<InflateAhead> ahead;
        try {
            ahead.emplace(stream, payload.manifest.entries, copy_buffer_size, inflate_ahead_chunks, starter);
        } catch (const std::system_error&) {
            // No second thread to be had: inflate on this one.
        }
        // Runs outside the try block, so a system_error thrown by the sink is not mistaken for a
        // missing thread, which would start the extraction again from the first file.
        if (ahead) return extract_from(*ahead, payload.manifest, sink);
    }
    PayloadReader reader(stream);
    return extract_from(reader, payload.manifest, sink);
}

namespace {

// The sink keeps a reference and a view, not copies, so fs and the folder's characters must
// outlive it.
EntrySink folder_sink(const FsOps& fs, std::string_view folder) {
    return [&fs, folder](const ManifestEntry& entry, ByteReader& source) {
        return fs.write_file(source, join_manifest_path(folder, entry.path), entry);
    };
}

ResultCode result_code_of(const ExtractError& error) {
    switch (error.kind) {
        case ExtractError::Kind::Corrupt:
            return code::payload_damaged;
        case ExtractError::Kind::Io:
            return code::folder_operation_failed;
        case ExtractError::Kind::Truncated:
            return code::payload_truncated;
    }
    return code::internal;
}

// Each file was written out as it was finished; one flush of the disk's
// cache now makes all of them durable before the caller renames the folder
// into place.
FlowStatus finish_folder(const FsOps& fs, std::string_view folder, const std::expected<void, ExtractError>& result) {
    // A failed extraction skips the flush, and files already written are left in the folder for
    // the caller to deal with.
    if (!result) return std::unexpected(result_code_of(result.error()));
    if (!fs.flush_written_files(folder)) return std::unexpected(code::folder_operation_failed);
    return {};
}

}  // namespace

FlowStatus extract_to_folder(const FsOps& fs, std::string_view folder, const EmbeddedPayload& payload) {
    return finish_folder(fs, folder, extract_payload(payload, folder_sink(fs, folder)));
}

FlowStatus extract_verified_to_folder(const FsOps& fs, std::string_view folder, const VerifiedPayload& verified) {
    return finish_folder(fs, folder, extract_verified_payload(verified, folder_sink(fs, folder)));
}

std::string join_manifest_path(std::string_view folder, std::string_view manifest_path) {
    std::string path(folder);
    std::size_t start = 0;
    while (start <= manifest_path.size()) {
        // The minimum turns "not found" into the path's length, so the last segment needs no
        // special case. For "bin/a.dll" (length 9) the slash is at 3, giving "bin"; then start is
        // 4 and the end 9, giving "a.dll"; start becomes 10 and the loop stops.
        const std::size_t slash = std::min(manifest_path.find('/', start), manifest_path.size());
        path = winpath::join(path, manifest_path.substr(start, slash - start));
        start = slash + 1;
    }
    return path;
}

}  // namespace toravine
