#include "payload/payload.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>

#include "payload/raw_inflate.h"

namespace toravine {

struct PayloadReader::Inflater {
    RawInflater raw;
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
    if (state_->raw.init_result() != Z_OK)
        return fail(Error::invalid_data("inflate: " + zlib_error_name(state_->raw.init_result())));

    z_stream& stream = state_->raw.stream();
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
