// The one rule for writing an application file: stream the source through
// one buffer into the destination while hashing, never write beyond the
// entry's size, write the data out, then compare the length and the digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/byte_reader.h"
#include "base/sha256.h"
#include "fs/fsops.h"

namespace toravine {

// The one buffer each streamed file costs, when written or checked.
inline constexpr std::size_t copy_buffer_size = 1024 * 1024;

// What streaming a file costs beyond its bytes: the buffer and the hash
// object. A lease borrows one pair from a process-wide shelf and gives it
// back when it ends, so a thousand small files cost one pair per file being
// streamed at once, not a thousand fresh megabytes. The hash object comes
// restarted; the buffer may hold bytes of an earlier file, and every use
// reads only what it has just put there.
//
// The pairs are not kept per thread on purpose: an object with a destructor
// in thread-local storage is destroyed at thread exit after the MinGW
// runtime has already freed its storage, so a worker thread's end would
// read freed memory.
class StreamScratch {
public:
    StreamScratch();
    ~StreamScratch();
    StreamScratch(const StreamScratch&) = delete;
    StreamScratch& operator=(const StreamScratch&) = delete;

    std::span<std::uint8_t> buffer();
    Sha256& hasher();

    struct Pair;

private:
    std::unique_ptr<Pair> pair_;
};

using ChunkWriter = std::function<Status(std::span<const std::uint8_t> chunk)>;
// Hands the file's data on towards the disk once every chunk is written.
using WriteOut = std::function<Status()>;

// Written only when the source delivered exactly entry.size bytes with the
// entry's digest and the write-out succeeded. A chunk that would pass the
// entry's size is not written (Mismatch). The caller deletes the file
// otherwise. The hash object is restarted first, so what an earlier file
// given up half-way left in it does not count.
WriteOutcome copy_checked(ByteReader& source, std::span<std::uint8_t> buffer, Sha256& hasher,
                          const ManifestEntry& entry, const ChunkWriter& write_chunk, const WriteOut& write_out);

}  // namespace toravine
