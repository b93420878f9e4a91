// The steps of packing shared by the packer's modes: the payload built from an
// app folder, the independent re-inflation that checks a stream against its
// entries, and the file helpers and refusal texts. Internal to the packer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "manifest.h"
#include "progress.h"
#include "sha256.h"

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

// Inflates the stream with zlib (not the compressor's code) and checks that it
// reproduces every entry's size and digest and ends exactly with its last byte.
// Reports the bytes inflated and the files found sound to progress.
Status verify_stream(std::span<const std::uint8_t> stream, const std::vector<ManifestEntry>& entries,
                     Progress& progress = no_progress());

struct BuiltPayload {
    std::string manifest;
    std::vector<ManifestEntry> entries;
    std::vector<std::uint8_t> stream;
    Digest digest{};
    std::uint64_t input_bytes = 0;
};

// The payload of app_dir's files and, when given, the launcher's bytes as
// Toravine.exe (an app folder holding a file of that name is refused). Every
// check runs before any file is read; nothing is written. Reports the files
// and bytes read and hashed, then the compression, to progress.
Result<BuiltPayload> build_payload(const std::string& version, const std::filesystem::path& app_dir,
                                   const std::vector<std::uint8_t>* launcher, Progress& progress = no_progress());

}  // namespace toravine::pack::detail
