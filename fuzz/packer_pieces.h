// Pieces as the packer writes them: its own compressor (libdeflate level 12)
// on each piece alone, the final flag of every piece but the last cleared
// and an empty stored block after it.
#pragma once

#include <libdeflate.h>

#include <cstdint>
#include <span>
#include <vector>

#include "piece_stream.h"

namespace fuzz {

class PackerPieces {
public:
    PackerPieces() : compressor_(libdeflate_alloc_compressor(12)) {}
    ~PackerPieces() { libdeflate_free_compressor(compressor_); }
    PackerPieces(const PackerPieces&) = delete;
    PackerPieces& operator=(const PackerPieces&) = delete;

    toravine::Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> input, bool last) {
        if (compressor_ == nullptr) return toravine::fail(toravine::Error::other("no compressor"));
        return toravine::pack::compress_piece(*compressor_, input, last);
    }

private:
    libdeflate_compressor* compressor_;
};

}  // namespace fuzz
