#include "payload/payload.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>
#include <string>

namespace toravine {

namespace {

// An allocation failure ends the process through its out-of-memory policy
// (the entry point installs one that ends it silently), so it never turns
// into a Z_MEM_ERROR result; abort when no policy is installed.
[[noreturn]] void allocation_failed() {
    if (const std::new_handler handler = std::get_new_handler()) handler();
    std::abort();
}

// zlib's allocator hooks.
voidpf allocate(voidpf, uInt items, uInt size) {
    void* block = std::calloc(items, size);
    if (block == nullptr) allocation_failed();
    return block;
}

void release(voidpf, voidpf block) {
    std::free(block);
}

std::string zlib_error_name(int code) {
    switch (code) {
        case Z_ERRNO:
            return "ErrNo";
        case Z_STREAM_ERROR:
            return "Stream";
        case Z_DATA_ERROR:
            return "Data";
        case Z_MEM_ERROR:
            return "Mem";
        case Z_VERSION_ERROR:
            return "Version";
        case Z_NEED_DICT:
            return "Data";  // raw DEFLATE has no preset dictionary
        default:
            return "Stream";
    }
}

}  // namespace

struct PayloadReader::Inflater {
    z_stream stream{};
    int init_result = Z_OK;

    Inflater() {
        stream.zalloc = allocate;
        stream.zfree = release;
        stream.opaque = nullptr;
        // Negative window bits: raw DEFLATE, no zlib header or trailer.
        init_result = inflateInit2(&stream, -15);
        if (init_result == Z_MEM_ERROR) allocation_failed();
    }
    ~Inflater() {
        if (init_result == Z_OK) inflateEnd(&stream);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

std::optional<VerifiedPayload> verify_payload(const EmbeddedPayload& payload) {
    if (sha256(payload.data.bytes()) != payload.expected_digest) return std::nullopt;
    return VerifiedPayload(payload);
}

PayloadReader::PayloadReader(std::span<const std::uint8_t> input)
    : input_(input), state_(std::make_unique<Inflater>()) {}

PayloadReader::~PayloadReader() = default;

Result<std::size_t> PayloadReader::read(std::span<std::uint8_t> buffer) {
    if (buffer.empty() || ended_ || exhausted_) return 0;
    // A decompressor that could not start (a zlib built for another ABI)
    // reports that on every read.
    if (state_->init_result != Z_OK)
        return fail(Error::invalid_data("inflate: " + zlib_error_name(state_->init_result)));

    z_stream& stream = state_->stream;
    // zlib counts in 32 bits: hand it at most UINT_MAX bytes either way.
    const auto out_size = static_cast<uInt>(std::min<std::size_t>(buffer.size(), UINT_MAX));
    while (true) {
        const std::size_t remaining = input_.size() - static_cast<std::size_t>(position_);
        const auto in_size = static_cast<uInt>(std::min<std::size_t>(remaining, UINT_MAX));
        stream.next_in = const_cast<Bytef*>(input_.data() + position_);
        stream.avail_in = in_size;
        stream.next_out = buffer.data();
        stream.avail_out = out_size;

        const int result = inflate(&stream, Z_NO_FLUSH);
        const std::size_t consumed = in_size - stream.avail_in;
        const std::size_t produced = out_size - stream.avail_out;
        position_ += consumed;

        // Z_BUF_ERROR only says no progress was possible with these buffers.
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            return fail(Error::invalid_data("inflate: " + zlib_error_name(result)));
        }
        if (result == Z_STREAM_END) {
            ended_ = true;
            return produced;
        }
        if (produced > 0) return produced;
        if (consumed == 0) {
            exhausted_ = true;
            return 0;
        }
    }
}

}  // namespace toravine
