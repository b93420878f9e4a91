// The one rule for writing an application file: stream the source through
// one buffer into the destination while hashing, never write beyond the
// entry's size, flush, then compare the length and the digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/byte_reader.h"
#include "fs/fsops.h"

namespace toravine {

// The one buffer each streamed file costs, when written or checked.
inline constexpr std::size_t copy_buffer_size = 1024 * 1024;

using ChunkWriter = std::function<Status(std::span<const std::uint8_t> chunk)>;
using Flusher = std::function<Status()>;

// Written only when the source delivered exactly entry.size bytes with the
// entry's digest and the flush succeeded. A chunk that would pass the entry's
// size is not written (Mismatch). The caller deletes the file otherwise.
WriteOutcome copy_checked(ByteReader& source, std::span<std::uint8_t> buffer, const ManifestEntry& entry,
                          const ChunkWriter& write_chunk, const Flusher& flush);

}  // namespace toravine
