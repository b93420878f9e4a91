/*
 * Checks that PayloadReader inflates a raw deflate stream from memory in steps of any size, and
 * that the payload digest is computed and compared in full. The reader tests compress generated
 * data with zlib, drain it through read and then look at how the reader stopped: ended means that
 * the final block was read, exhausted that the input ran out before it. Both make read return 0,
 * so the tests check the two flags as well as the count.
 */
#include "payload/payload.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/ascii.h"

namespace toravine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Compresses in one call and returns an empty vector on failure. Even empty data gives a stream of
// some bytes, so callers can take an empty result as an error. The negative window bits ask zlib
// for raw deflate without header or checksum.
Bytes deflate_raw(const Bytes& data, int level = 6) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // deflateBound gives enough room for a single deflate call with Z_FINISH, so no output loop is
    // needed.
    Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    // total_out is read before deflateEnd, and the stream is released before the result is judged,
    // so the failure path frees it too.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) return {};
    return out;
}

// Text-like runs mixed with noise, so the stream has real matches and
// literals and spans several output buffers.
Bytes sample(std::size_t size) {
    Bytes data(size);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps at 32 bits, and the fixed start value makes the bytes the same
        // on each call. Tests rely on this when they call sample again to compare.
        state = state * 1103515245u + 12345u;
        // Blocks of 64 bytes alternate: 0 to 63 repeat the 17-character phrase, 64 to 127 take the
        // top byte of the generator state.
        data[i] = (i / 64) % 2 == 0 ? static_cast<std::uint8_t>("toravine payload "[i % 17])
                                    : static_cast<std::uint8_t>(state >> 24);
    }
    return data;
}

// Output read before an error is kept beside it; an empty error means that the reader stopped with
// 0.
struct Drained {
    Bytes output;
    std::optional<Error> error;
};

// Reads until 0 or an error.
Drained drain(PayloadReader& reader, std::size_t buffer_size) {
    Drained result;
    Bytes buffer(buffer_size);
    // The buffer size must not be 0, since a read into an empty buffer returns 0 and would look
    // like the end.
    while (true) {
        const auto count = reader.read(buffer);
        if (!count) {
            result.error = count.error();
            return result;
        }
        if (*count == 0) return result;
        EXPECT_LE(*count, buffer_size);
        result.output.insert(result.output.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*count));
    }
}

// Once a reader has stopped, further reads must keep returning 0 without an error.
void expect_stays_at_zero(PayloadReader& reader) {
    Bytes buffer(64);
    for (int i = 0; i < 3; ++i) {
        const auto count = reader.read(buffer);
        ASSERT_TRUE(count);
        EXPECT_EQ(*count, 0u);
    }
}

TEST(PayloadReader, InflatesACompleteStreamThroughAnyBufferSize) {
    const Bytes data = sample(200000);
    const Bytes stream = deflate_raw(data);
    ASSERT_FALSE(stream.empty());
    // The sizes run from far below one 64-byte run of the sample to 2^20, which takes the whole
    // 200000-byte output at once.
    for (const std::size_t buffer_size : {std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
        PayloadReader reader(stream);
        const Drained drained = drain(reader, buffer_size);
        ASSERT_FALSE(drained.error) << drained.error->message;
        EXPECT_EQ(drained.output, data) << buffer_size;
        EXPECT_TRUE(reader.ended());
        EXPECT_FALSE(reader.exhausted());
        EXPECT_EQ(reader.position(), stream.size());
        expect_stays_at_zero(reader);
    }
}

TEST(PayloadReader, OneByteBufferDeliversOneBytePerCall) {
    const Bytes data = sample(3000);
    const Bytes stream = deflate_raw(data);
    PayloadReader reader(stream);
    std::uint8_t byte = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const auto count = reader.read(std::span(&byte, 1));
        ASSERT_TRUE(count);
        ASSERT_EQ(*count, 1u) << "at " << i;
        ASSERT_EQ(byte, data[i]) << "at " << i;
    }
    // The final byte has been delivered, but only this further read, which returns 0, is followed
    // by the check of ended.
    const auto last = reader.read(std::span(&byte, 1));
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, 0u);
    EXPECT_TRUE(reader.ended());
    EXPECT_EQ(reader.position(), stream.size());
    expect_stays_at_zero(reader);
}

TEST(PayloadReader, EmptyInputIsExhausted) {
    // No input is not the same as an empty stream: without a final block the reader is exhausted,
    // not ended.
    PayloadReader reader({});
    Bytes buffer(16);
    const auto count = reader.read(buffer);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u);
    EXPECT_TRUE(reader.exhausted());
    EXPECT_FALSE(reader.ended());
    EXPECT_EQ(reader.position(), 0u);
    expect_stays_at_zero(reader);
}

TEST(PayloadReader, ZeroLengthStreamEnds) {
    const Bytes stream = deflate_raw({});
    ASSERT_FALSE(stream.empty());
    PayloadReader reader(stream);
    Bytes buffer(16);
    const auto count = reader.read(buffer);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u);
    EXPECT_TRUE(reader.ended());
    EXPECT_FALSE(reader.exhausted());
    EXPECT_EQ(reader.position(), stream.size());
    expect_stays_at_zero(reader);
}

TEST(PayloadReader, EmptyBufferReadsNothingAndChangesNothing) {
    const Bytes stream = deflate_raw(sample(100));
    PayloadReader reader(stream);
    // Here 0 says nothing about the stream, so neither flag may be set and no input consumed.
    const auto count = reader.read({});
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u);
    EXPECT_FALSE(reader.ended());
    EXPECT_FALSE(reader.exhausted());
    EXPECT_EQ(reader.position(), 0u);
    EXPECT_EQ(drain(reader, 64).output, sample(100));  // the reader still works
}

TEST(PayloadReader, StreamCutInHalfIsExhausted) {
    const Bytes data = sample(200000);
    const Bytes stream = deflate_raw(data);
    const Bytes half(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 2));
    PayloadReader reader(half);
    const Drained drained = drain(reader, 4096);
    ASSERT_FALSE(drained.error) << drained.error->message;
    EXPECT_FALSE(drained.output.empty());
    EXPECT_LT(drained.output.size(), data.size());
    // What was inflated before the cut must be a true prefix of the data.
    EXPECT_TRUE(std::equal(drained.output.begin(), drained.output.end(), data.begin()));
    EXPECT_TRUE(reader.exhausted());
    EXPECT_FALSE(reader.ended());
    EXPECT_EQ(reader.position(), half.size());
    expect_stays_at_zero(reader);
}

TEST(PayloadReader, BytesAfterTheFinalBlockAreLeftUnconsumed) {
    const Bytes data = sample(5000);
    Bytes input = deflate_raw(data);
    const std::size_t stream_size = input.size();
    // Extra bytes behind the stream must not be read as a further block. The position stops at the
    // stream's end, three bytes short of the input size.
    input.insert(input.end(), {0x00, 0xFF, 0x13});
    PayloadReader reader(input);
    const Drained drained = drain(reader, 1024);
    ASSERT_FALSE(drained.error) << drained.error->message;
    EXPECT_EQ(drained.output, data);
    EXPECT_TRUE(reader.ended());
    EXPECT_EQ(reader.position(), stream_size);
    EXPECT_LT(reader.position(), reader.input_size());
    expect_stays_at_zero(reader);
}

TEST(PayloadReader, MalformedDataIsInvalidData) {
    // A stored block "abc" that is not final, then each of the broken tails.
    const Bytes good_start = {0x00, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'};
    const struct {
        const char* what;
        Bytes input;
    } cases[] = {
        {"reserved block type", {0xFF, 0xFF, 0xFF}},
        {"reserved block type, not final", {0x06, 0x00}},
        {"stored lengths disagree", {0x01, 0x05, 0x00, 0x00, 0x00, 'x'}},
        {"after good data",
         [&] {
             Bytes b = good_start;
             b.push_back(0x07);
             return b;
         }()},
        {"distance before the start", {0x73, 0x04, 0x42, 0x00}},  // fixed block: "A", then a match 2 back
    };
    for (const auto& c : cases) {
        // The error must come out the same whether good bytes are fetched singly or in one large
        // read.
        for (const std::size_t buffer_size : {std::size_t{1}, std::size_t{4096}}) {
            PayloadReader reader(c.input);
            const Drained drained = drain(reader, buffer_size);
            ASSERT_TRUE(drained.error) << c.what;
            EXPECT_EQ(*drained.error, Error::invalid_data("inflate: Data")) << c.what;
        }
    }
}

TEST(PayloadVerify, ComparesTheWholeDigest) {
    Bytes data = sample(256);
    // A default manifest is enough, because the result depends here on the data and the digest.
    const InstallManifest manifest;
    const EmbeddedPayload good{manifest, data, sha256(data)};
    EXPECT_TRUE(verify_payload(good));

    // Flips each of the 256 * 8 = 2048 bits in turn. Bit 13, for example, is mask 0x20 in byte 1.
    for (std::size_t bit = 0; bit < data.size() * 8; ++bit) {
        Bytes flipped = data;
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(verify_payload(EmbeddedPayload{manifest, flipped, good.expected_digest})) << "bit " << bit;
    }
    // The first and the last digest byte show that the comparison covers both ends.
    for (const std::size_t byte : {std::size_t{0}, std::size_t{31}}) {
        Digest digest = good.expected_digest;
        digest[byte] ^= 0x80;
        EXPECT_FALSE(verify_payload(EmbeddedPayload{manifest, data, digest})) << "digest byte " << byte;
    }
}

TEST(PayloadSha256, KnownValuesOneShotAndIncremental) {
    // The span points into the text and copies nothing, so the text must outlive its use.
    const auto bytes = [](std::string_view text) {
        return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    EXPECT_EQ(hex_lower(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_lower(sha256(bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // At 56 bytes the message leaves no room in a 64-byte block for the padding byte and the
    // 8-byte length, so finish needs a second block. The split into 5, 0 and 51 bytes must not
    // change the digest.
    const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    Sha256 hasher;
    hasher.update(bytes(std::string_view(text).substr(0, 5)));
    hasher.update({});
    hasher.update(bytes(std::string_view(text).substr(5)));
    EXPECT_EQ(hex_lower(hasher.finish()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
}  // namespace toravine
