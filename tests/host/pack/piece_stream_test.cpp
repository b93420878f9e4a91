/*
 * Checks that DEFLATE pieces compressed one at a time join into a single raw stream, and that
 * bytes which are not exactly one complete stream are refused. The first test decompresses each
 * piece alone with libdeflate and then the joined bytes with zlib, so two independent decoders
 * have to agree with the input. Only the last piece is compressed as final, so pieces must be
 * appended in input order.
 */
#include "piece_stream.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace toravine::pack {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The whole stream inflated by zlib, which knows nothing of pieces; empty
// when it is not exactly one complete stream.
std::optional<Bytes> zlib_inflate(const Bytes& stream, std::size_t expected) {
    // One spare byte: a stream that makes one byte too many comes back with the wrong size, and a
    // longer one runs out of room and yields nullopt.
    Bytes out(expected + 1);
    z_stream z{};
    // Negative window bits select raw DEFLATE, without zlib header or checksum, with a window of
    // 2^15 bytes.
    if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const std::size_t produced = out.size() - z.avail_out;
    // Input left over after the end of the stream means that bytes follow the final block.
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    out.resize(produced);
    return out;
}

// Inputs whose compressed pieces end at every bit position: runs, text,
// noise (stored blocks) and mixtures, of many lengths.
std::vector<Bytes> sample_inputs() {
    std::mt19937 random(7);
    std::vector<Bytes> inputs = {Bytes(1, 'x'), Bytes(piece_size, 0), Bytes(3 * 65536 + 17, 'a')};
    for (int i = 0; i < 60; ++i) {
        Bytes input(static_cast<std::size_t>(random() % 5000) + 1);
        const int kind = i % 3;
        for (std::size_t j = 0; j < input.size(); ++j) {
            if (kind == 0) input[j] = static_cast<std::uint8_t>(random());
            // The text has 20 characters and 7 shares no factor with 20, so the index visits them
            // all: for i = 1 it goes 1, 8, 15, 2.
            if (kind == 1) input[j] = static_cast<std::uint8_t>("the quick brown fox "[(j * 7 + i) % 20]);
            // Alternates 256 random bytes from 0 to 3 with a ramp from 0 to 255.
            if (kind == 2) input[j] = static_cast<std::uint8_t>(j % 512 < 256 ? random() % 4 : j);
        }
        inputs.push_back(std::move(input));
    }
    Bytes noise(piece_size);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    inputs.push_back(std::move(noise));
    return inputs;
}

TEST(PieceStream, PiecesJoinIntoOneStreamAndEachInflatesOnItsOwn) {
    std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(12));
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(libdeflate_alloc_decompressor());
    const std::vector<Bytes> inputs = sample_inputs();
    Bytes stream, all;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE("piece " + std::to_string(i));
        const bool last = i + 1 == inputs.size();
        auto piece = compress_piece(*compressor, inputs[i], last);
        ASSERT_TRUE(piece.has_value()) << piece.error().message;
        if (!last) {
            // Ends with an empty stored block, on a byte boundary.
            ASSERT_GE(piece->size(), 5u);
            EXPECT_EQ(Bytes(piece->end() - 4, piece->end()), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
        }
        // On its own, closed by an empty final block where it is not the last.
        Bytes alone = *piece;
        // 0x03 0x00 holds the final bit, the fixed Huffman type and the seven-bit end-of-block
        // code. It can be appended as whole bytes only because the piece ends on a byte boundary.
        if (!last) alone.insert(alone.end(), {0x03, 0x00});
        Bytes out(inputs[i].size());
        std::size_t in_used = 0, out_made = 0;
        ASSERT_EQ(libdeflate_deflate_decompress_ex(decompressor.get(), alone.data(), alone.size(), out.data(),
                                                   out.size(), &in_used, &out_made),
                  LIBDEFLATE_SUCCESS);
        EXPECT_EQ(in_used, alone.size());
        EXPECT_EQ(out, inputs[i]);
        stream.insert(stream.end(), piece->begin(), piece->end());
        all.insert(all.end(), inputs[i].begin(), inputs[i].end());
    }
    // Together: one stream, inflated by zlib to everything in order.
    EXPECT_EQ(zlib_inflate(stream, all.size()), all);
}

TEST(PieceStream, WhatIsNotOneCompleteStreamIsRefused) {
    std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(12));
    auto whole = compress_piece(*compressor, Bytes(1000, 'q'), true);
    ASSERT_TRUE(whole.has_value());
    Bytes cut(whole->begin(), whole->end() - 1);
    Bytes trailing = *whole;
    trailing.push_back(0);
    // The low three bits of 0xFF read as a final block of type 3, which DEFLATE reserves, so
    // decoding fails at once.
    Bytes garbage = {0xFF, 0xFF, 0xFF};
    Bytes empty;
    for (Bytes* stream : {&cut, &trailing, &garbage, &empty}) {
        EXPECT_FALSE(end_without_final_block(*stream).has_value());
    }
}

}  // namespace
}  // namespace toravine::pack
