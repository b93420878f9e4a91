// Arbitrary bytes as the compressed stream of a fixed manifest, extracted
// into memory, inflating on the sink's thread. The first input byte chooses
// whether the digest constant matches the stream; the rest is the stream.
// Checks the extractor's classification, not content. Inflating ahead on a
// thread of its own is compared with this path by fuzz_extract_ahead.
#include <cstddef>
#include <cstdint>
#include <span>

#include "extract_fixture.h"

using fuzz_extract::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool digest_matches = (data[0] & 1) == 0;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    toravine::Digest digest = toravine::sha256(stream);
    if (!digest_matches) digest[0] ^= 0x80;

    const toravine::InstallManifest& manifest = fuzz_extract::fixed_manifest();
    const toravine::EmbeddedPayload payload{manifest, stream, digest};
    const auto done = fuzz_extract::extract_in_memory([&](const toravine::EntrySink& sink) {
        const auto verified = toravine::verify_payload(payload);
        if (!verified) return std::expected<void, toravine::ExtractError>(std::unexpected(toravine::ExtractError{}));
        return toravine::extract_verified_payload(*verified, sink, toravine::Inflation::InLine);
    });

    if (!digest_matches) {
        require(done.calls == 0 && !done.result && done.result.error().kind == toravine::ExtractError::Kind::Corrupt);
    }
    if (done.result) require(done.written == manifest.entries.size());
    // Memory never fails to take a write: every failure is about the stream.
    if (!done.result) require(done.result.error().kind != toravine::ExtractError::Kind::Io);
    // The sink is never called again after an entry that was not written.
    require(done.calls == done.written || done.calls == done.written + 1);
    return 0;
}
