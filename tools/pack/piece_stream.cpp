#include "piece_stream.h"

#include <libdeflate.h>
#include <zlib.h>

#include <array>
#include <optional>

namespace toravine::pack {

Status end_without_final_block(std::vector<std::uint8_t>& stream) {
    // zlib's inflate stops at every block boundary with Z_BLOCK and says how
    // many bits of the last byte it took are still unused; the next block's
    // header, and so its final flag, starts right there.
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return fail(Error::other("piece: cannot start zlib"));
    struct Ender {
        z_stream* z;
        ~Ender() { inflateEnd(z); }
    } ender{&z};
    if (stream.empty()) return fail(Error::other("piece: empty stream"));
    z.next_in = stream.data();
    z.avail_in = static_cast<uInt>(stream.size());
    std::array<std::uint8_t, 1 << 16> scratch{};
    // Where the final flag of the block being read lies: byte and bit mask.
    std::size_t flag_byte = 0;
    std::uint8_t flag_mask = 1;
    // Unused bits of the last byte once the final block has ended (zlib
    // drops them before it reports the stream's end).
    std::optional<int> padding_bits;
    for (;;) {
        z.next_out = scratch.data();
        z.avail_out = static_cast<uInt>(scratch.size());
        const int rc = inflate(&z, Z_BLOCK);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) return fail(Error::other("piece: not a raw DEFLATE stream"));
        if ((z.data_type & 128) == 0) continue;
        if ((z.data_type & 64) != 0) {
            padding_bits = z.data_type & 7;
            continue;
        }
        // At a block boundary, before a header: remember where its flag is.
        const std::size_t used = stream.size() - z.avail_in;
        const int unused_bits = z.data_type & 7;
        if (unused_bits != 0) {
            flag_byte = used - 1;
            flag_mask = static_cast<std::uint8_t>(0x100 >> unused_bits);
        } else {
            flag_byte = used;
            flag_mask = 1;
        }
    }
    if (z.avail_in != 0) return fail(Error::other("piece: bytes follow the final block"));
    if (!padding_bits) return fail(Error::other("piece: the final block's end was not seen"));
    if ((stream[flag_byte] & flag_mask) == 0) return fail(Error::other("piece: final flag not where expected"));
    stream[flag_byte] &= static_cast<std::uint8_t>(~flag_mask);

    // The stored block's three header bits (not final, type 00) go into the
    // padding of the last byte when it has room, else into one more byte;
    // then LEN 0 and NLEN 0xFFFF on the byte boundary.
    const int unused_bits = *padding_bits;
    stream.back() &= static_cast<std::uint8_t>((0x100 >> unused_bits) - 1);
    if (unused_bits < 3) stream.push_back(0x00);
    for (const std::uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) stream.push_back(b);
    return {};
}

Result<std::vector<std::uint8_t>> compress_piece(libdeflate_compressor& compressor, std::span<const std::uint8_t> input,
                                                 bool last) {
    std::vector<std::uint8_t> piece(libdeflate_deflate_compress_bound(&compressor, input.size()) + 5);
    const std::size_t n =
        libdeflate_deflate_compress(&compressor, input.data(), input.size(), piece.data(), piece.size());
    if (n == 0) return fail(Error::other("libdeflate: compression failed"));
    piece.resize(n);
    if (!last) {
        if (auto ended = end_without_final_block(piece); !ended) return fail(ended.error());
    }
    return piece;
}

}  // namespace toravine::pack
