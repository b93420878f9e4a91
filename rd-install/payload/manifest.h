// The install manifest: the text carried next to the payload that names every
// application file with its size and SHA-256 digest, and the version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/manifest_records.h"

namespace toravine {

// Exactly three '.'-separated runs of ASCII digits, each fitting 32 bits
// (leading zeros accepted). Used for the manifest's version line and for
// version folder names.
std::optional<Version> parse_version_numbers(std::string_view text);

enum class ManifestLayout { Windows, Linux };

struct ManifestError {
    enum class Kind {
        Framing,
        Magic,
        Version,
        Entry,
        Path,
        Order,
        CaseDuplicate,
        Reserved,
        MissingRequired,
        EntryCount,
        TotalSize,
    };
    Kind kind = Kind::Framing;
    std::size_t line = 0;  // Entry, Path, Order, CaseDuplicate, Reserved
    std::string name;      // MissingRequired

    bool operator==(const ManifestError&) const = default;
};

inline constexpr std::string_view manifest_magic = "toravine-install-manifest 1";
inline constexpr std::size_t max_manifest_entries = 4096;
inline constexpr std::uint64_t max_manifest_total_size = 2147483648ULL;  // 2^31
inline constexpr std::size_t max_manifest_path_length = 200;

std::expected<InstallManifest, ManifestError> parse_manifest(std::string_view text, ManifestLayout layout);
bool is_valid_manifest_path(std::string_view path);

// Whether two manifest paths would meet on a file system that ignores
// letter case: the same name in other letters at some level ("Data/a" and
// "data/b", "README.md" and "Readme.md"), or one path's file standing where
// the other needs a folder ("a" and "A/b"). The parser refuses the later of
// two such paths as CaseDuplicate.
bool paths_meet_ignoring_case(std::string_view a, std::string_view b);

}  // namespace toravine
