// Small file helpers for setting up and tearing down benchmark folders.
// Failures end the process: a benchmark on a half-prepared tree is useless.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace toravine::bench {

[[noreturn]] void die(std::string_view what);

void write_bytes(const std::string& path, std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> read_bytes(const std::string& path);
void make_folders(const std::string& path);
void remove_everything(const std::string& path);
// A new folder with a unique name under root.
std::string make_temp_folder(const std::string& root);
// syncfs of the file system holding the folder, as `sync -f FOLDER` does it.
void sync_file_system(const std::string& folder);
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FolderIdentity&) const = default;
};
FolderIdentity folder_identity(const std::string& path);

// The flows hand back Windows-form paths; the host wants '/'.
std::string posix_path(std::string_view path);

}  // namespace toravine::bench
