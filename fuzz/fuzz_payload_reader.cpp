// Arbitrary bytes as a raw DEFLATE stream, read through buffers of varying
// size. The first input byte seeds the buffer sizes; the rest is the stream.
// Checks the reader's contract rather than the inflated content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "payload/payload.h"
#include "require.h"

namespace {

using fuzz::require;


// Caps the work per input; a small stream can inflate to about a thousand
// times its size.
constexpr std::size_t max_output = std::size_t{4} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::uint32_t seed = data[0];
    const std::span<const std::uint8_t> input(data + 1, size - 1);

    toravine::PayloadReader reader(input);
    std::vector<std::uint8_t> buffer(65536);
    std::size_t produced = 0;
    while (produced < max_output) {
        seed = seed * 1103515245u + 12345u;
        // Mostly small buffers, sometimes empty, sometimes large.
        const std::uint32_t pick = (seed >> 16) % 16;
        const std::size_t length = pick == 0 ? 0 : pick < 12 ? 1 + (seed >> 8) % 64 : 1 + (seed >> 4) % buffer.size();

        const std::uint64_t position_before = reader.position();
        const bool ended_before = reader.ended();
        const bool exhausted_before = reader.exhausted();
        const auto count = reader.read(std::span(buffer.data(), length));
        require(reader.position() <= reader.input_size());
        require(reader.position() >= position_before);
        require(!(reader.ended() && reader.exhausted()));
        if (!count) {
            require(count.error().kind == toravine::ErrorKind::InvalidData);
            return 0;
        }
        require(*count <= length);
        if (length == 0) {
            // An empty buffer neither reads nor changes anything.
            require(*count == 0 && reader.position() == position_before && reader.ended() == ended_before &&
                    reader.exhausted() == exhausted_before);
            continue;
        }
        if (*count == 0) {
            require(reader.ended() || reader.exhausted());
            // Input that ran out was consumed to the last byte.
            if (reader.exhausted()) require(reader.position() == reader.input_size());
            // After the end, every read gives 0 and moves nothing.
            const std::uint64_t final_position = reader.position();
            for (const std::size_t later : {std::size_t{1}, std::size_t{7}, buffer.size()}) {
                const auto again = reader.read(std::span(buffer.data(), later));
                require(again && *again == 0 && reader.position() == final_position);
            }
            return 0;
        }
        produced += *count;
    }
    return 0;
}
