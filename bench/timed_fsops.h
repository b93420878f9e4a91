// Where the deployment spends its time, measured on the FsOps it really uses.
// TimedFsOps forwards every call to another FsOps and adds up the time spent
// in each kind of operation. Inside write_file it also sets apart the reads
// from the source (inflating) and the write(2), flush and SHA-256 calls made
// meanwhile: the linker routes those calls through timing wrappers (see
// CMakeLists.txt), so the split is that of the product's own write_file.
#pragma once

#include <string>
#include <vector>

#include "fs/fsops.h"

namespace toravine::bench {

struct OpTimes {
    double write_file = 0;    // inside write_file, of which:
    double source_read = 0;   //   the source's reads (inflating)
    double write = 0;         //   write(2) into the page cache
    double flush = 0;         //   sync_file_range and fsync
    double device_flush = 0;  // inside flush_written_files (syncfs)
    double hash = 0;          //   SHA-256 updates
    double file_matches = 0;  // inside file_matches
    double other_ops = 0;     // every other operation
};

class TimedFsOps final : public FsOps {
public:
    explicit TimedFsOps(const FsOps& inner) : inner_(inner) {}

    const OpTimes& times() const { return times_; }

    Result<PathKind> path_kind(std::string_view path) const override;
    Status create_folder(std::string_view path, std::string_view sddl) const override;
    Status set_folder_security(std::string_view path, std::string_view sddl) const override;
    Status create_plain_folder(std::string_view path) const override;
    WriteOutcome write_file(ByteReader& source, std::string_view path, const ManifestEntry& entry) const override;
    bool file_matches(std::string_view path, const ManifestEntry& entry) const override;
    Status flush_written_files(std::string_view folder) const override;
    Status move_path(std::string_view from, std::string_view to) const override;
    Status rename_folder(std::string_view from, std::string_view to) const override;
    std::vector<std::string> remove_tree(std::string_view path) const override;
    Result<std::vector<std::string>> remove_tree_inside(std::string_view folder, std::string_view name) const override;
    Result<std::vector<FolderItem>> list_folder(std::string_view path) const override;
    Result<std::unique_ptr<FileLock>> try_lock_file(std::string_view path) const override;

private:
    const FsOps& inner_;
    mutable OpTimes times_;
};

}  // namespace toravine::bench
