// The one rule for writing an application file: stream the source through
// one buffer into the destination while hashing, never write beyond the
// entry's size, write the data out, then compare the length and the digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/byte_reader.h"
#include "base/sha256.h"
#include "fs/fsops.h"

namespace toravine {

// The one buffer each streamed file costs, when written or checked.
inline constexpr std::size_t copy_buffer_size = 1024 * 1024;

// What streaming a file costs beyond its bytes: the buffer and the hash
// object. Each thread has one of each, made at its first file and reused for
// every later one, so that a thousand small files cost a thousand times
// their bytes and not a thousand fresh megabytes. The buffer may hold bytes
// of an earlier file; every use reads only what it has just put there.
struct StreamScratch {
    std::span<std::uint8_t> buffer;
    Sha256& hasher;  // restarted by each use before its first update
};
StreamScratch thread_scratch();

using ChunkWriter = std::function<Status(std::span<const std::uint8_t> chunk)>;
// Hands the file's data on towards the disk once every chunk is written.
using WriteOut = std::function<Status()>;

// Written only when the source delivered exactly entry.size bytes with the
// entry's digest and the write-out succeeded. A chunk that would pass the
// entry's size is not written (Mismatch). The caller deletes the file
// otherwise. The digest is computed with this thread's hash object.
WriteOutcome copy_checked(ByteReader& source, std::span<std::uint8_t> buffer, const ManifestEntry& entry,
                          const ChunkWriter& write_chunk, const WriteOut& write_out);

}  // namespace toravine
