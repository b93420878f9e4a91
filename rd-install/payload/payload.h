// The carried payload: manifest, compressed stream and its expected digest,
// and the streaming reader that inflates the stream into caller buffers.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

#include "base/byte_reader.h"
#include "payload/manifest.h"
#include "base/sha256.h"
#include "payload/stream_copy.h"

namespace toravine {

// The compressed stream a payload reads: bytes the caller holds, or a copy
// made when first asked for. Borrows either; the entry point owns it for the
// whole flow.
class PayloadStream {
public:
    PayloadStream(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    PayloadStream(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}
    template <class Range>
    requires(std::convertible_to<const Range&, std::span<const std::uint8_t>> &&
             !std::same_as<std::remove_cvref_t<Range>, PayloadStream> &&
             !std::same_as<std::remove_cvref_t<Range>, LazyStreamCopy>) PayloadStream(const Range& bytes)
        : bytes_(std::span<const std::uint8_t>(bytes)) {}
    PayloadStream(const LazyStreamCopy& copy) : copy_(&copy) {}

    // Makes the lazy copy on the first call.
    std::span<const std::uint8_t> bytes() const { return copy_ != nullptr ? copy_->bytes() : bytes_; }
    operator std::span<const std::uint8_t>() const { return bytes(); }
    const std::uint8_t* data() const { return bytes().data(); }
    std::size_t size() const { return bytes().size(); }

private:
    std::span<const std::uint8_t> bytes_;
    const LazyStreamCopy* copy_ = nullptr;
};

// Borrows the manifest and the stream; the entry point owns both for the
// whole flow.
struct EmbeddedPayload {
    const InstallManifest& manifest;
    PayloadStream data;
    Digest expected_digest{};
    // Where the stream's independent pieces start and what each inflates to
    // (see stream_pieces.h); empty for a stream written in one piece. Not
    // covered by the digest: every record is checked against the stream and
    // the manifest, and each piece against what it inflates to.
    std::span<const std::uint8_t> piece_table{};
};

class VerifiedPayload;

// A value exactly when SHA-256 over all of data equals expected_digest.
std::optional<VerifiedPayload> verify_payload(const EmbeddedPayload& payload);

// A payload whose stream has matched its digest. Only verify_payload makes
// one, so whatever takes it cannot be handed a stream nobody checked. It
// borrows what the payload borrows; the stream copy is never written to.
class VerifiedPayload {
public:
    const EmbeddedPayload& payload() const { return payload_; }

private:
    explicit VerifiedPayload(const EmbeddedPayload& payload) : payload_(payload) {}
    friend std::optional<VerifiedPayload> verify_payload(const EmbeddedPayload& payload);

    EmbeddedPayload payload_;
};

// The inflated bytes of the stream in order, and what the decompressor knew
// after the last read: the stream's final block was reached (ended), the
// input ran out before it (exhausted), every input byte was used.
class InflatedStream : public ByteReader {
public:
    virtual bool ended() const = 0;
    virtual bool exhausted() const = 0;
    virtual bool input_used_up() const = 0;
};

// Raw DEFLATE (no zlib/gzip framing) inflated on demand into the caller's
// buffer. Only the decompressor's window is held; never the whole output.
class PayloadReader final : public InflatedStream {
public:
    explicit PayloadReader(std::span<const std::uint8_t> input);
    ~PayloadReader() override;
    PayloadReader(const PayloadReader&) = delete;
    PayloadReader& operator=(const PayloadReader&) = delete;

    // 0 means end of data: the stream ended or the input ran out.
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override;

    bool ended() const override { return ended_; }
    bool exhausted() const override { return exhausted_; }
    bool input_used_up() const override { return position_ == input_.size(); }
    std::uint64_t position() const { return position_; }
    std::size_t input_size() const { return input_.size(); }

    struct Inflater;

private:
    std::span<const std::uint8_t> input_;
    std::unique_ptr<Inflater> state_;
    std::uint64_t position_ = 0;
    bool ended_ = false;
    bool exhausted_ = false;
};

}  // namespace toravine
