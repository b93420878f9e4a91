// The steps of packing shared by the packer's modes: the package planned from
// an app folder and its stream written in pieces, and the file helpers and
// refusal texts. Internal to the packer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "payload/manifest.h"
#include "progress.h"
#include "packer.h"
#include "base/sha256.h"
#include "payload/stream_pieces.h"

namespace toravine::pack::detail {

// The piece size of reads, writes and inflation.
inline constexpr std::size_t chunk_size = std::size_t{1} << 20;

// A path from UTF-8 text, whatever the platform's narrow encoding is.
inline std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// "<where>: <rule>", the form of every refusal.
Error refusal(std::string_view where, std::string_view rule);
// A refusal carrying the system's text for error after what failed.
Error os_failure(std::string_view where, std::string_view what, int error);

// The package of an app folder as far as it is known before any file is
// read: its files in manifest order, and their entries with zero digests.
struct PackagePlan {
    std::vector<AppFile> files;
    std::vector<ManifestEntry> entries;
    // Which entry is the launcher given with --launcher, if one was.
    std::optional<std::size_t> launcher_index;
    std::uint64_t total = 0;        // the entries' sizes added up
    std::size_t manifest_size = 0;  // what the manifest text will take: every digest has 64 digits
};

// The plan of app_dir's files and, when given, the launcher's bytes as
// Toravine.exe (an app folder holding a file of that name is refused). Every
// check that needs no file's content runs here; nothing is read or written.
Result<PackagePlan> plan_package(const std::string& version, const std::filesystem::path& app_dir,
                                 const std::vector<std::uint8_t>* launcher);

// The stream of a package as written.
struct WrittenStream {
    std::string manifest;                // with every digest
    std::vector<ManifestEntry> entries;  // likewise
    std::vector<StreamPiece> pieces;
    std::uint64_t size = 0;
    Digest digest{};
};

// Reads the plan's files in manifest order, each once and hashed as it is
// read, cuts their concatenation into pieces of piece_size bytes, compresses
// them on `threads` threads (0: the default) and hands the compressed
// pieces to `write` in stream order as they finish. The phase "compressing"
// is reported to progress as pieces are written.
using StreamWrite = std::function<Status(std::span<const std::uint8_t>)>;
Result<WrittenStream> write_stream(const std::string& version, const std::filesystem::path& app_dir,
                                   const PackagePlan& plan, std::span<const std::uint8_t> launcher, unsigned threads,
                                   const StreamWrite& write, Progress& progress = no_progress(),
                                   ThreadStarter& starter = system_threads());

}  // namespace toravine::pack::detail
