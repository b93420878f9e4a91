/*
 * Declares the Windows side of the FsOps interface. The class holds no data, so its const
 * operations share nothing but the file system itself, and each one converts and opens the paths
 * it is given anew. set_folder_security is defined in folder_security.cpp, the rest in fsops.cpp.
 */
#pragma once

#include "fs/fsops.h"

namespace toravine::win {

class WinFsOps final : public FsOps {
public:
    Result<PathKind> path_kind(std::string_view path) const override;
    Status create_folder(std::string_view path, std::string_view sddl) const override;
    Status set_folder_security(std::string_view path, std::string_view sddl) const override;
    Status create_plain_folder(std::string_view path) const override;
    WriteOutcome write_file(ByteReader& source, std::string_view path, const ManifestEntry& entry) const override;
    // Gives false for an unreadable file as well as a different one; compare_file keeps the two
    // apart.
    bool file_matches(std::string_view path, const ManifestEntry& entry) const override;
    Result<bool> compare_file(std::string_view path, const ManifestEntry& entry) const override;
    Status flush_written_files(std::string_view folder) const override;
    Status move_path(std::string_view from, std::string_view to) const override;
    Status rename_folder(std::string_view from, std::string_view to) const override;
    std::vector<std::string> remove_tree(std::string_view path) const override;
    Result<std::vector<std::string>> remove_tree_inside(std::string_view folder, std::string_view name) const override;
    Result<std::vector<FolderItem>> list_folder(std::string_view path) const override;
    Result<std::unique_ptr<FileLock>> try_lock_file(std::string_view path) const override;
};

}  // namespace toravine::win
