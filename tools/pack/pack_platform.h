// What the packer asks of the system, in one place: the walk of the app
// folder and the reading of its files in chunks, whole-file reads, the checks
// of where the output goes, the output written aside (in order and at
// offsets, and read back) and moved into place, and the text of a system
// error. posix/ and win/ each implement it; the manifest,
// the payload and the section are built by portable code on top of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "packer.h"

namespace toravine::pack::platform {

// Every regular file below app_dir, in no particular order. Folders count
// only as containers; anything else anywhere inside refuses the whole
// folder, naming the path and the rule.
Result<std::vector<AppFile>> walk_app_folder(const std::filesystem::path& app_dir);

// A file the walk found, read from start to end in chunks of the caller's
// choosing. Opening refuses a file that is no longer a regular file; the
// reads refuse one that changed its length from the walk's size.
class AppFileReader {
public:
    static Result<AppFileReader> open(const AppFile& file);
    AppFileReader(AppFileReader&& other) noexcept;
    AppFileReader& operator=(AppFileReader&&) = delete;
    ~AppFileReader();

    // The next destination.size() bytes of the file; refuses a file that ends
    // before them ("shrank").
    Status read(std::span<std::uint8_t> destination);
    // Refuses a file that goes on after its size ("grew") once all of it was read.
    Status finish();

    struct State;  // the platform's: the open file and what was read

private:
    explicit AppFileReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The whole file, never through a link at it.
Result<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path);

// Refuses an output that names a folder, lies in a folder that does not
// exist, or lies inside the app folder. `out` is absolute.
Status check_out_file(const std::filesystem::path& out, const std::filesystem::path& app_dir);

// The system's text for an error number (errno on POSIX, a Win32 error code
// on Windows).
std::string error_text(int error);

// A file created beside its final name, open for reading and writing, and
// removed again unless it was moved into place.
class TempFile {
public:
    static Result<TempFile> create_beside(const std::filesystem::path& target);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile();
    const std::filesystem::path& path() const;

    // Writes everything after what write() wrote before (from the start).
    Status write(std::span<const std::uint8_t> bytes);
    // Writes everything at offset, leaving where write() goes on unchanged.
    Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Reads exactly destination.size() bytes at offset.
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> destination);
    // Makes everything written durable.
    Status flush();
    // Closes the file (readable by everyone, as any output file).
    Status close();
    // Moves the closed file over target.
    Status rename_to(const std::filesystem::path& target);

    struct State;  // the platform's: the open file and its names

private:
    explicit TempFile(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace toravine::pack::platform
