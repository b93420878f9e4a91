// The fixed manifest and file contents that the extractor targets pair with
// a fuzzed stream, and the in-memory sink through which they extract it.
// fuzz/make_corpus.py writes streams of the same files as seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "fs/checked_copy.h"
#include "payload/extract.h"
#include "payload/manifest.h"
#include "require.h"

namespace fuzz_extract {

using fuzz::require;


// Entry i holds `sizes[i]` bytes of (i * 37 + j) & 0xff.
inline const char* const paths[] = {"Toravine.exe",       "data/app.so",      "data/icudtl.dat",
                                    "flutter_windows.dll", "native_assets.json", "toravine_app.exe",
                                    "toravine_engine.dll"};
inline const std::size_t sizes[] = {17, 64, 1, 100, 0, 5, 33};

inline std::vector<std::uint8_t> content(std::size_t index) {
    std::vector<std::uint8_t> bytes(sizes[index]);
    for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<std::uint8_t>((index * 37 + j) & 0xff);
    return bytes;
}

inline const toravine::InstallManifest& fixed_manifest() {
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

// What one extraction did, as far as a caller can see it.
struct Extraction {
    std::expected<void, toravine::ExtractError> result;
    std::size_t calls = 0;    // entries handed to the sink
    std::size_t written = 0;  // entries the sink kept
};

// Extracts into memory through the checked copy every FsOps uses, with a
// small buffer; checks on the way that entries come in manifest order, each
// once, and that every kept file is exactly the manifest's.
template <class Extract>
Extraction extract_in_memory(Extract&& extract) {
    const toravine::InstallManifest& manifest = fixed_manifest();
    Extraction done;
    std::vector<std::uint8_t> buffer(4096);
    toravine::Sha256 hasher;
    done.result = extract([&](const toravine::ManifestEntry& entry, toravine::ByteReader& source) {
        require(&entry == &manifest.entries[done.calls]);
        ++done.calls;
        std::vector<std::uint8_t> file;
        const auto outcome = toravine::copy_checked(
            source, buffer, hasher, entry,
            [&](std::span<const std::uint8_t> chunk) {
                file.insert(file.end(), chunk.begin(), chunk.end());
                return toravine::Status{};
            },
            [] { return toravine::Status{}; });
        if (outcome.kind == toravine::WriteOutcome::Kind::Written) {
            require(file.size() == entry.size && toravine::sha256(file) == entry.digest);
            ++done.written;
        }
        return outcome;
    });
    return done;
}

}  // namespace fuzz_extract
