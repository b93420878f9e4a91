// Arbitrary bytes as the compressed stream of a fixed manifest, extracted
// into memory twice: inflated ahead on a thread of its own, and on the
// sink's thread. Both must end alike: the same result kind, the same entries
// handed to the sink and kept. The input is taken as a stream whose digest
// matches (the digest check itself is fuzz_extract's).
#include <cstddef>
#include <cstdint>
#include <span>

#include "extract_fixture.h"

using fuzz_extract::require;

namespace {

fuzz_extract::Extraction extract(const toravine::EmbeddedPayload& payload, toravine::Inflation inflation) {
    return fuzz_extract::extract_in_memory([&](const toravine::EntrySink& sink) {
        const auto verified = toravine::verify_payload(payload);
        require(verified.has_value());
        return toravine::extract_verified_payload(*verified, sink, inflation);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte is the corpus's digest flag, shared with fuzz_extract's seeds.
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const toravine::EmbeddedPayload payload{fuzz_extract::fixed_manifest(), stream, toravine::sha256(stream)};

    const auto ahead = extract(payload, toravine::Inflation::Ahead);
    const auto in_line = extract(payload, toravine::Inflation::InLine);
    require(ahead.calls == in_line.calls && ahead.written == in_line.written);
    require(ahead.result.has_value() == in_line.result.has_value());
    if (!ahead.result) require(ahead.result.error().kind == in_line.result.error().kind);
    return 0;
}
