// The packer: turns an app folder into the payload the distributed launcher
// carries (manifest text, raw DEFLATE stream, digest of the stream) and writes
// the finished executable: the payload-less launcher with the payload in a
// section of its own. It also inspects and verifies a finished executable. Built for the host
// and for Windows; every refusal is a value naming the offending path and rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_starter.h"
#include "payload/manifest.h"
#include "progress.h"
#include "base/sha256.h"
#include "payload/stream_pieces.h"

namespace toravine::pack {

// One regular file of the app folder.
struct AppFile {
    std::string path;  // relative, '/'-separated, as the manifest names it
    std::filesystem::path source;
    std::uint64_t size = 0;  // as seen while walking; checked again on reading
    // Where the system's half reads the file from besides `source`, if it
    // keeps more than the name (on Windows, the folder it was listed in, open).
    std::shared_ptr<const void> opener = {};
};

// Every regular file below app_dir, sorted by path bytes. Folders count only
// as containers; a link, device, FIFO, socket or other special file anywhere
// inside refuses the whole folder, and so does, on Windows, any reparse point,
// a named data stream or a name that is not UTF-16. On POSIX app_dir itself
// may be reached through a link; on Windows it is opened as itself.
Result<std::vector<AppFile>> collect_app_files(const std::filesystem::path& app_dir);

// The manifest text for entries already in manifest order: the magic line,
// "version <version>", then "<hex digest> <size> <path>" per entry, LF endings.
std::string manifest_text(std::string_view version, const std::vector<ManifestEntry>& entries);

struct PackExeOptions {
    std::filesystem::path launcher;      // the payload-less Toravine.exe
    std::optional<std::string> version;  // "X.Y.Z"; must equal the launcher's own
    std::filesystem::path app_dir;       // holds no Toravine.exe of its own
    std::filesystem::path out_file;
    // Threads compressing the stream's pieces; 0: min(the hardware's, 8).
    // The output is the same whatever the number.
    unsigned threads = 0;
    // Where the threads come from; null: the system's.
    ThreadStarter* starter = nullptr;
};

struct PackExeSummary {
    std::string version;
    std::size_t entries = 0;
    std::uint64_t input_bytes = 0;
    std::uint64_t stream_bytes = 0;
    std::size_t pieces = 0;          // in the table; 0 for format 1
    std::uint32_t format = 0;        // the payload section's format
    std::filesystem::path out_file;  // absolute
};

// The payload formats a launcher reads, as the marker record in its bytes
// says (payload/section_format.h: bit f for format f); nothing when it has no
// record, as a launcher from before the record has not.
std::optional<std::uint32_t> formats_marked_in(std::span<const std::uint8_t> launcher);

// Writes the finished executable: the launcher with a section appended that
// carries the payload of app_dir's files plus the launcher itself as
// Toravine.exe, the stream in independent pieces of piece_size inflated
// bytes. The section is format 2, with the pieces' table, for a launcher
// whose marker says it reads format 2; format 1, the same stream without
// the table, for one that reads only format 1 (every launcher without the
// marker); a launcher that reads neither is refused, naming its version. The version is the launcher's file version; a
// launcher that already carries a payload is refused. The same inputs give
// byte-identical output wherever it is written and whatever the number of
// threads. The file is streamed beside out_file under a temporary name, in
// memory that does not grow with the app folder, read back and checked
// (headers, manifest and table as meant, digest, the stream inflated whole
// and piece by piece against every file), then renamed over out_file. A
// refusal or failure of any kind (a thread that cannot start, memory that
// runs out) is an error and leaves nothing behind. The phases (compressing, checking) are
// reported to progress.
Result<PackExeSummary> pack_exe(const PackExeOptions& options, Progress& progress = no_progress());

// What a finished executable carries, as its section and manifest say.
struct Inspection {
    // The formats the executable's launcher reads (its marker, else format 1).
    std::uint32_t formats_read = 0;
    bool has_formats_marker = false;
    bool carries_payload = false;
    std::uint32_t format = 0;  // the payload section's, when it carries one
    std::string version;
    std::vector<ManifestEntry> entries;
    std::uint64_t stream_bytes = 0;
    // The stream's digest as the section carries it.
    Digest digest{};
    bool digest_matches = false;
    // The stream's independent pieces, as its piece table says (none for a
    // stream written in one piece).
    std::vector<StreamPiece> pieces;
};

// Reads the executable and its payload section, if any, and parses the
// manifest. An error for an unreadable file, a malformed section or a
// manifest that does not parse; a digest mismatch is reported in the result.
Result<Inspection> inspect_exe(const std::filesystem::path& exe);

// Checks everything the launcher would check before and while extracting:
// the section, the manifest, the digest, and every file inflated (to a hash,
// never to disk nor whole into memory) against its size and digest, and the
// stream's exact end; and, for a stream with a piece table, that the table
// agrees with the stream: every piece inflates on its own to its size,
// taking exactly its bytes, and gives the same files. The error names the first fault and, where one is to
// blame, the file. The files and bytes inflated and checked are reported to
// progress as the phase "verifying".
Status verify_exe(const std::filesystem::path& exe, Progress& progress = no_progress());

}  // namespace toravine::pack
