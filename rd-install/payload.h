// The carried payload: manifest, compressed stream and its expected digest,
// and the streaming reader that inflates the stream into caller buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "byte_reader.h"
#include "manifest.h"
#include "sha256.h"

namespace toravine {

// Borrows the manifest and the heap copy of the stream; the entry point owns
// both for the whole flow.
struct EmbeddedPayload {
    const InstallManifest& manifest;
    std::span<const std::uint8_t> data;
    Digest expected_digest{};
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

// Raw DEFLATE (no zlib/gzip framing) inflated on demand into the caller's
// buffer. Only the decompressor's window is held; never the whole output.
class PayloadReader final : public ByteReader {
public:
    explicit PayloadReader(std::span<const std::uint8_t> input);
    ~PayloadReader() override;
    PayloadReader(const PayloadReader&) = delete;
    PayloadReader& operator=(const PayloadReader&) = delete;

    // 0 means end of data: the stream ended or the input ran out.
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override;

    bool ended() const { return ended_; }
    bool exhausted() const { return exhausted_; }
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
