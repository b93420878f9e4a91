// Any byte string through the manifest parser, in both layouts. A text that
// parses must describe a manifest the rest of the program can rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/ascii.h"
#include "payload/manifest.h"
#include "require.h"

namespace {

using fuzz::require;


void check_parsed(const toravine::InstallManifest& manifest, std::string_view text) {
    using namespace toravine;
    require(!manifest.entries.empty());
    require(manifest.entries.size() <= max_manifest_entries);
    std::uint64_t total = 0;
    std::unordered_set<std::string> lower_paths;
    for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
        const auto& entry = manifest.entries[i];
        require(is_valid_manifest_path(entry.path));
        if (i > 0) require(manifest.entries[i - 1].path < entry.path);
        require(lower_paths.insert(toravine::ascii_lower(entry.path)).second);
        require(entry.size <= max_manifest_total_size - total);
        total += entry.size;
    }
    // The version's text form reads back as the same version.
    require(parse_version_numbers(manifest.version.text()) == manifest.version);
    // Everything accepted came from lines ending in LF, with no CR.
    require(!text.empty() && text.back() == '\n' && text.find('\r') == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto layout : {toravine::ManifestLayout::Windows, toravine::ManifestLayout::Linux}) {
        const auto parsed = toravine::parse_manifest(text, layout);
        if (parsed) check_parsed(*parsed, text);
    }
    return 0;
}
