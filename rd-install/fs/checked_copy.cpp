#include "fs/checked_copy.h"

#include <exception>
#include <vector>

namespace toravine {

StreamScratch thread_scratch() {
    thread_local std::vector<std::uint8_t> buffer(copy_buffer_size);
    thread_local Sha256 hasher;
    return {buffer, hasher};
}

WriteOutcome copy_checked(ByteReader& source, std::span<std::uint8_t> buffer, const ManifestEntry& entry,
                          const ChunkWriter& write_chunk, const WriteOut& write_out) {
    Sha256& hasher = thread_scratch().hasher;
    hasher.restart();
    std::uint64_t total = 0;
    for (;;) {
        auto count = source.read(buffer);
        if (!count) return WriteOutcome::failed(std::move(count.error()));
        if (*count == 0) break;
        if (*count > buffer.size()) std::terminate();  // a reader that overran the buffer it was given
        if (*count > entry.size - total) return WriteOutcome::mismatch();
        total += *count;
        const std::span<const std::uint8_t> chunk = buffer.first(*count);
        if (auto written = write_chunk(chunk); !written) return WriteOutcome::failed(std::move(written.error()));
        hasher.update(chunk);
    }
    if (auto done = write_out(); !done) return WriteOutcome::failed(std::move(done.error()));
    if (total != entry.size) return WriteOutcome::mismatch();
    return hasher.finish() == entry.digest ? WriteOutcome::written() : WriteOutcome::mismatch();
}

}  // namespace toravine
