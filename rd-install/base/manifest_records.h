// The records the whole library speaks of: a product version, one
// application file with its size and SHA-256 digest, and the list of them
// that a manifest carries. The manifest's text and its parser live in
// payload/manifest.h; the file-system operations and the machine's version
// reader need only these.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "base/sha256.h"

namespace toravine {

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    auto operator<=>(const Version&) const = default;
    // "major.minor.patch" in decimal without leading zeros.
    std::string text() const {
        return std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
    }
};

struct ManifestEntry {
    std::string path;  // relative, '/'-separated, ASCII
    std::uint64_t size = 0;
    Digest digest{};

    bool operator==(const ManifestEntry&) const = default;
};

struct InstallManifest {
    std::vector<ManifestEntry> entries;
    Version version;
};

}  // namespace toravine
