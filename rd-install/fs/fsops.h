// The file-system operations every flow performs. No operation follows a
// link at the object it acts on: anything carrying the reparse-point flag is
// inspected, moved and deleted as itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/lock.h"
#include "base/manifest_records.h"

namespace toravine {

enum class PathKind { Missing = 0, File = 1, Folder = 2, Link = 3 };

struct WriteOutcome {
    enum class Kind { Written, Mismatch, Failed };
    Kind kind = Kind::Failed;
    Error error;  // only for Failed

    static WriteOutcome written() { return {Kind::Written, {}}; }
    static WriteOutcome mismatch() { return {Kind::Mismatch, {}}; }
    static WriteOutcome failed(Error e) { return {Kind::Failed, std::move(e)}; }
};

// One item of a folder listing, in listing order.
struct FolderItem {
    std::string name;        // UTF-8; invalid sequences replaced by U+FFFD
    bool name_valid = true;  // false when the system name was not valid Unicode
    Result<PathKind> kind;   // read without following links; an error if unreadable
};

class FsOps {
public:
    virtual ~FsOps() = default;

    virtual Result<PathKind> path_kind(std::string_view path) const = 0;
    // Creates exactly one level with the descriptor given as SDDL text.
    virtual Status create_folder(std::string_view path, std::string_view sddl) const = 0;
    // Gives the plain folder at the path (never a link's target) the
    // descriptor given as SDDL text, and passes its inheritable entries on
    // to everything inside it, as the system does for a folder's children.
    virtual Status set_folder_security(std::string_view path, std::string_view sddl) const = 0;
    // Creates exactly one level with default (inherited) security.
    virtual Status create_plain_folder(std::string_view path) const = 0;
    // Written means the file holds exactly the entry's bytes and its data has
    // been written out to the disk, but not yet that the disk has it in
    // lasting storage: that takes flush_written_files on a folder above it.
    virtual WriteOutcome write_file(ByteReader& source, std::string_view path, const ManifestEntry& entry) const = 0;
    virtual bool file_matches(std::string_view path, const ManifestEntry& entry) const = 0;
    // The same check, telling a file that could not be opened or read (the
    // system's error) apart from one that differs (false). An implementation
    // that cannot tell the two apart answers as file_matches does.
    virtual Result<bool> compare_file(std::string_view path, const ManifestEntry& entry) const {
        return file_matches(path, entry);
    }
    // Makes every file that write_file has written on the folder's volume
    // durable, with one flush of the disk's write cache instead of one per
    // file. A folder of written files is renamed into place only after this
    // succeeded.
    virtual Status flush_written_files(std::string_view folder) const = 0;
    // Never replaces an existing target, never crosses volumes.
    virtual Status move_path(std::string_view from, std::string_view to) const = 0;
    // Renames through a handle to the examined folder; "not a plain folder" otherwise.
    virtual Status rename_folder(std::string_view from, std::string_view to) const = 0;
    // Returns what could not be removed, in the order the failures were found.
    virtual std::vector<std::string> remove_tree(std::string_view path) const = 0;
    // remove_tree of the object `name` (one name) inside `folder`, acting
    // through one handle to `folder` opened without following a link: the
    // check that it is a plain folder and the removal inside it concern the
    // same folder, whatever happens to its name meanwhile. Anything else
    // there, a link included, is refused ("not a plain folder") and nothing
    // is removed; no folder at all leaves nothing to remove.
    virtual Result<std::vector<std::string>> remove_tree_inside(std::string_view folder,
                                                                std::string_view name) const = 0;
    // One level, in the system's listing order.
    virtual Result<std::vector<FolderItem>> list_folder(std::string_view path) const = 0;
    // Takes the exclusive lock that the plain file at the path stands for,
    // creating the file (default security) when nothing is there; the file
    // stays when the lock is let go. Null when someone else holds the lock
    // right now; an error when it cannot be taken at all (for example when
    // something other than a plain file is at the name).
    virtual Result<std::unique_ptr<FileLock>> try_lock_file(std::string_view path) const = 0;

    // The same file system with no short hold waited out, for clean-ups
    // whose failure changes nothing now and that the next run tries again.
    // An implementation that waits returns the one it wraps.
    virtual const FsOps& without_waiting() const { return *this; }
};

// Errors that mean "nothing is there": file, path, drive, net path, net name.
constexpr bool is_missing_object_error(std::uint32_t win32_code) {
    return win32_code == 2 || win32_code == 3 || win32_code == 15 || win32_code == 53 || win32_code == 67;
}

}  // namespace toravine
