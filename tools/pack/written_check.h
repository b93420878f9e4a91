// The packer's check of the executable it wrote, before it is moved into
// place: the file read back from start to end in chunks, every byte but the
// stream's compared with what was meant, and the stream checked against its
// digest and inflated whole with zlib and piece by piece with libdeflate.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "payload/carried_section.h"
#include "base/error.h"
#include "base/thread_starter.h"
#include "pack_platform.h"
#include "packer_detail.h"
#include "progress.h"

namespace toravine::pack::detail {

// What the finished file was meant to hold besides the stream's bytes.
struct MeantFile {
    std::span<const std::uint8_t> head;  // the launcher with the new headers, checksum not yet set
    const CarriedLayout& layout;
    std::span<const std::uint8_t> body_header;
    std::string_view manifest;
    std::span<const std::uint8_t> table;
    const WrittenStream& stream;
    std::uint64_t inflated_total;
};

// Reads the written file back from start to end in chunks, compares every
// byte but the stream's with what was meant, checks the stream against its
// digest, inflates it whole with zlib and piece by piece with libdeflate
// against every file, and returns the checksum of what it read.
// The phase "checking" is reported to progress.
// A stream written without its table (for a launcher that reads format 1
// only) is inflated whole alone. The checking thread comes from `starter`.
Result<std::uint32_t> check_written(platform::TempFile& file, const MeantFile& meant, Progress& progress,
                                    ThreadStarter& starter);

}  // namespace toravine::pack::detail
