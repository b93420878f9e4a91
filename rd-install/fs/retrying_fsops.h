// The file-system operations with short holds waited out: every operation
// that another process's open handle can refuse for a moment (a move, a
// rename, a removal, the opens of the folder checks) is tried again while
// the refusal is a hold, for the time RetryWait allows. Creating and
// writing are passed on as they are: they act on names nobody else holds.
#pragma once

#include <string>
#include <vector>

#include "base/retry.h"
#include "fs/fsops.h"

namespace toravine {

class RetryingFsOps final : public FsOps {
public:
    // `inner` must outlive this object. `in_use_for_good`: files this
    // process itself keeps in use until it ends (the running executable);
    // a removal that leaves only these and the folders they are in is not
    // waited on, since no wait can end that hold.
    explicit RetryingFsOps(const FsOps& inner, RetryWait wait = {}, std::vector<std::string> in_use_for_good = {})
        : inner_(inner), wait_(std::move(wait)), in_use_for_good_(std::move(in_use_for_good)) {}

    Result<PathKind> path_kind(std::string_view path) const override;
    Status create_folder(std::string_view path, std::string_view sddl) const override;
    Status set_folder_security(std::string_view path, std::string_view sddl) const override;
    Status create_plain_folder(std::string_view path) const override;
    WriteOutcome write_file(ByteReader& source, std::string_view path, const ManifestEntry& entry) const override;
    // A file that could not be read because someone holds it is read again;
    // one that differs is not.
    bool file_matches(std::string_view path, const ManifestEntry& entry) const override;
    Result<bool> compare_file(std::string_view path, const ManifestEntry& entry) const override;
    // Passed on as it is: it opens the folder, which no holder of a file
    // inside keeps anyone from opening.
    Status flush_written_files(std::string_view folder) const override;
    // A move or rename refused while something exists at the target is
    // never tried again: the answer is about the target, not a hold.
    Status move_path(std::string_view from, std::string_view to) const override;
    Status rename_folder(std::string_view from, std::string_view to) const override;
    // Tried again while anything is left beyond what is in use for good;
    // what is left when the wait is over is the answer.
    std::vector<std::string> remove_tree(std::string_view path) const override;
    Result<std::vector<std::string>> remove_tree_inside(std::string_view folder, std::string_view name) const override;
    Result<std::vector<FolderItem>> list_folder(std::string_view path) const override;
    Result<std::unique_ptr<FileLock>> try_lock_file(std::string_view path) const override;
    const FsOps& without_waiting() const override { return inner_; }

private:
    Status move_unless_target_exists(const std::function<Status()>& move, std::string_view to) const;
    // Whether a removal that left these paths may still end by waiting.
    bool worth_waiting_for(const std::vector<std::string>& left) const;

    const FsOps& inner_;
    RetryWait wait_;
    std::vector<std::string> in_use_for_good_;
};

}  // namespace toravine
