// The threaded halves of the pieces format under ThreadSanitizer: the
// launcher's piece inflater and the packer's piece compressor, each over a
// small table of cases (thread counts, a piece that lies, a sink or a worker
// that fails, threads the system does not give). Each case also checks its
// result, so that a race that changes what comes out fails here too.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "base/thread_starter.h"
#include "payload/piece_inflate.h"
#include "payload/stream_pieces.h"
#include "piece_compressor.h"
#include "piece_stream.h"

namespace toravine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes that compress somewhat, different at every offset.
Bytes sample(std::size_t size) {
    Bytes bytes(size);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<std::uint8_t>((state >> 16) % 7 + (i % 13));
    }
    return bytes;
}

// System threads until `limit` have started, then the system's refusal.
class LimitedThreads final : public ThreadStarter {
public:
    explicit LimitedThreads(std::size_t limit) : limit_(limit) {}
    std::jthread start(std::function<void(std::stop_token)> work) override {
        if (started_.load() >= limit_)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        ++started_;
        return system_threads().start(std::move(work));
    }
    void join(std::jthread& thread) override { system_threads().join(thread); }

private:
    std::size_t limit_;
    std::atomic<std::size_t> started_{0};
};

// The packer's pieces of `data`, piece_size bytes each, and their table.
struct Packed {
    Bytes stream;
    std::vector<StreamPiece> pieces;
};

Packed pack_pieces(const Bytes& data, std::size_t piece_size, unsigned threads) {
    Packed packed;
    auto compressor = pack::PieceCompressor::start(
        threads, [&](std::uint64_t, std::uint64_t inflated, std::span<const std::uint8_t> piece) -> Status {
            packed.pieces.push_back({packed.stream.size(), piece.size(), inflated});
            packed.stream.insert(packed.stream.end(), piece.begin(), piece.end());
            return {};
        });
    EXPECT_TRUE(compressor);
    if (!compressor) return packed;
    const std::size_t count = (data.size() + piece_size - 1) / piece_size;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = i * piece_size;
        Bytes input((*compressor)->buffer());
        input.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                     data.begin() + static_cast<std::ptrdiff_t>(std::min(at + piece_size, data.size())));
        EXPECT_TRUE((*compressor)->add(std::move(input), i + 1 == count));
    }
    EXPECT_TRUE((*compressor)->finish());
    return packed;
}

Result<Bytes> inflate_all(const Packed& packed, std::uint64_t total, std::size_t threads, ThreadStarter& starter) {
    const Bytes table = piece_table_bytes(packed.pieces);
    auto pieces = read_piece_table(table, packed.stream.size(), total);
    if (!pieces) return fail(pieces.error());
    PieceInflater inflater(packed.stream, *pieces, threads, starter);
    Bytes out;
    Bytes buffer(3000);
    while (true) {
        const auto n = inflater.read(buffer);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    return out;
}

TEST(PieceThreads, TheInflaterOverATableOfCases) {
    const Bytes data = sample(600'000);
    const Packed packed = pack_pieces(data, 40'000, 3);
    ASSERT_EQ(packed.pieces.size(), 15u);
    Packed lying = packed;
    lying.stream[lying.pieces[9].offset + 3] ^= 0x40;

    const struct {
        const char* name;
        const Packed& packed;
        std::size_t threads;
        std::size_t system_gives;
        bool sound;
    } cases[] = {
        {"one thread", packed, 1, 8, true},
        {"four threads", packed, 4, 8, true},
        {"four asked, two given", packed, 4, 2, true},
        {"none given", packed, 4, 0, true},
        {"a lying piece, four threads", lying, 4, 8, false},
        {"a lying piece, in line", lying, 0, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LimitedThreads starter(c.system_gives);
        const auto out = inflate_all(c.packed, data.size(), c.threads, starter);
        EXPECT_EQ(out.has_value(), c.sound);
        if (out) {
            EXPECT_EQ(*out, data);
        }
    }
}

TEST(PieceThreads, TheCompressorOverATableOfCases) {
    const Bytes data = sample(300'000);
    const Packed one = pack_pieces(data, 20'000, 1);
    for (const unsigned threads : {2u, 4u}) {
        SCOPED_TRACE(threads);
        const Packed many = pack_pieces(data, 20'000, threads);
        EXPECT_EQ(many.stream, one.stream);
    }

    // A sink that fails stops the rest; a worker out of memory is an error;
    // a worker the system does not give is an error. Every thread is joined.
    const struct {
        const char* name;
        std::size_t system_gives;
        int sink_fails_at;
        int worker_fails_at;
    } failing[] = {
        {"the sink fails", 8, 5, -1},
        {"a worker runs out of memory", 8, -1, 4},
        {"the third worker is not given", 2, -1, -1},
    };
    for (const auto& c : failing) {
        SCOPED_TRACE(c.name);
        LimitedThreads starter(c.system_gives);
        std::atomic<int> compressed{0};
        int sunk = 0;
        auto compressor = pack::PieceCompressor::start(
            4,
            [&](std::uint64_t, std::uint64_t, std::span<const std::uint8_t>) -> Status {
                if (sunk++ == c.sink_fails_at) return fail(Error::other("disk full"));
                return {};
            },
            starter,
            [&](libdeflate_compressor& compressor, std::span<const std::uint8_t> input, bool last) {
                if (compressed++ == c.worker_fails_at) throw std::bad_alloc();
                return pack::compress_piece(compressor, input, last);
            });
        if (!compressor) {
            EXPECT_EQ(c.system_gives, 2u);
            continue;
        }
        Status result;
        for (std::size_t i = 0; i < 15 && result; ++i) {
            Bytes input((*compressor)->buffer());
            input.assign(data.begin() + static_cast<std::ptrdiff_t>(i * 20'000),
                         data.begin() + static_cast<std::ptrdiff_t>((i + 1) * 20'000));
            result = (*compressor)->add(std::move(input), i == 14);
        }
        if (result) result = (*compressor)->finish();
        EXPECT_FALSE(result);
    }
}

}  // namespace
}  // namespace toravine
