// Arbitrary bytes as the compressed stream of a fixed manifest, extracted
// through the same checked copy every FsOps uses, into memory. The first
// input byte chooses whether the digest constant matches the stream; the
// rest is the stream. Checks the extractor's classification, not content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "ascii.h"
#include "checked_copy.h"
#include "extract.h"
#include "manifest.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// Entry i holds `sizes[i]` bytes of (i * 37 + j) & 0xff; fuzz/make_corpus.py
// writes streams of the same files as seeds.
const char* const paths[] = {"Toravine.exe",       "data/app.so",      "data/icudtl.dat",    "flutter_windows.dll",
                             "native_assets.json", "toravine_app.exe", "toravine_engine.dll"};
const std::size_t sizes[] = {17, 64, 1, 100, 0, 5, 33};

std::vector<std::uint8_t> content(std::size_t index) {
    std::vector<std::uint8_t> bytes(sizes[index]);
    for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<std::uint8_t>((index * 37 + j) & 0xff);
    return bytes;
}

const toravine::InstallManifest& fixed_manifest() {
    static const toravine::InstallManifest manifest = [] {
        std::string text = "toravine-install-manifest 1\nversion 0.4.0\n";
        for (std::size_t i = 0; i < std::size(paths); ++i) {
            text += toravine::hex_lower(toravine::sha256(content(i))) + " " + std::to_string(sizes[i]) + " " +
                    paths[i] + "\n";
        }
        auto parsed = toravine::parse_manifest(text, toravine::ManifestLayout::Windows);
        require(parsed.has_value());
        return *parsed;
    }();
    return manifest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool digest_matches = (data[0] & 1) == 0;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    toravine::Digest digest = toravine::sha256(stream);
    if (!digest_matches) digest[0] ^= 0x80;

    const toravine::InstallManifest& manifest = fixed_manifest();
    const toravine::EmbeddedPayload payload{manifest, stream, digest};

    std::size_t calls = 0;
    std::size_t written = 0;
    std::vector<std::uint8_t> buffer(4096);
    const auto result =
        toravine::extract_payload(payload, [&](const toravine::ManifestEntry& entry, toravine::ByteReader& source) {
            require(&entry == &manifest.entries[calls]);  // in manifest order, each once
            ++calls;
            std::vector<std::uint8_t> file;
            const auto outcome = toravine::copy_checked(
                source, buffer, entry,
                [&](std::span<const std::uint8_t> chunk) {
                    file.insert(file.end(), chunk.begin(), chunk.end());
                    return toravine::Status{};
                },
                [] { return toravine::Status{}; });
            if (outcome.kind == toravine::WriteOutcome::Kind::Written) {
                require(file.size() == entry.size && toravine::sha256(file) == entry.digest);
                ++written;
            }
            return outcome;
        });

    if (!digest_matches) require(calls == 0 && !result && result.error().kind == toravine::ExtractError::Kind::Corrupt);
    if (result) require(written == manifest.entries.size());
    // Memory never fails to take a write: every failure is about the stream.
    if (!result) require(result.error().kind != toravine::ExtractError::Kind::Io);
    // The sink is never called again after an entry that was not written.
    require(calls == written || calls == written + 1);
    return 0;
}
