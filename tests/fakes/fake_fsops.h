// An in-memory, Windows-like FsOps for flow tests. Paths are Windows paths
// ("C:\Users\u\AppData\Local"); names compare without ASCII case and keep the
// case they were created with; listings come in insertion order. Links (file
// links and folder links/junctions) are objects of their own with a target
// path that the fake never follows.
//
// The test declares the roots it expects calls under (roots must not nest);
// a call anywhere else fails the test, as does a call whose path passes
// through a link, listing a link included (Windows would follow it). Faults are set
// per path, and every call is logged so a test can check what was touched.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fs/fsops.h"

namespace toravine::fakes {

struct FsCall {
    std::string op;    // the FsOps operation's name, e.g. "write_file"
    std::string path;  // as the caller passed it
    std::string to;    // second path of move_path and rename_folder; the name of remove_tree_inside

    bool operator==(const FsCall&) const = default;
};

class FakeFsOps : public FsOps {
public:
    // Each root is an existing folder, e.g. "C:\" or "C:\Users\u\AppData\Local".
    explicit FakeFsOps(std::vector<std::string> roots = {"C:\\"});
    ~FakeFsOps() override;

    // --- FsOps ------------------------------------------------------------
    Result<PathKind> path_kind(std::string_view path) const override;
    Status create_folder(std::string_view path, std::string_view sddl) const override;
    Status create_plain_folder(std::string_view path) const override;
    // Stores the SDDL as the folder's own (sddl_of), as create_folder does.
    Status set_folder_security(std::string_view path, std::string_view sddl) const override;
    WriteOutcome write_file(ByteReader& source, std::string_view path, const ManifestEntry& entry) const override;
    bool file_matches(std::string_view path, const ManifestEntry& entry) const override;
    // Logged as "file_matches"; a file another process holds without read
    // sharing gives ERROR_SHARING_VIOLATION.
    Result<bool> compare_file(std::string_view path, const ManifestEntry& entry) const override;
    // Succeeds on a folder (not through a link), as the real ones do; the
    // tree does not change. The log shows where it came among the writes.
    Status flush_written_files(std::string_view folder) const override;
    Status move_path(std::string_view from, std::string_view to) const override;
    Status rename_folder(std::string_view from, std::string_view to) const override;
    std::vector<std::string> remove_tree(std::string_view path) const override;
    // Refuses anything but a plain folder, a link above all, as the real
    // ones do; and acts inside the folder it found, as through a handle.
    Result<std::vector<std::string>> remove_tree_inside(std::string_view folder, std::string_view name) const override;
    Result<std::vector<FolderItem>> list_folder(std::string_view path) const override;
    // Locks live beside the tree: taking one neither needs nor makes a file
    // (a folder or a link at the name is refused, as the real ones refuse
    // it). Letting go is logged as "release_lock" on the same path.
    Result<std::unique_ptr<FileLock>> try_lock_file(std::string_view path) const override;

    // --- Building the tree (missing parent folders are created) -----------
    void add_folder(std::string_view path);
    void add_file(std::string_view path, std::string_view bytes);
    void add_link(std::string_view path, std::string_view target, bool is_folder);
    // The listing reports this item's name as not valid Unicode, and a
    // removal leaves the item alone, as one that cannot be reported.
    void set_invalid_name(std::string_view path);
    // Deletes an object and everything below it, without a logged call.
    void erase(std::string_view path);
    // Moves an object to another path without a logged call, as another
    // program would; it stays the same object wherever it goes.
    void rename(std::string_view from, std::string_view to);

    // --- Inspecting the tree (no call is logged) ----------------------------
    // Contents of a file; none for anything else.
    std::optional<std::string> contents(std::string_view path) const;
    // Missing also when the path passes through a file or a link.
    PathKind kind_of(std::string_view path) const;
    bool exists(std::string_view path) const;
    // Whether this process holds the lock at the path right now.
    bool lock_held(std::string_view path) const;
    // Names of a folder's items in listing order, with their stored case.
    std::vector<std::string> children(std::string_view path) const;
    // The SDDL a folder was created with by create_folder; none otherwise.
    std::optional<std::string> sddl_of(std::string_view path) const;
    // Target of a link; none for anything else.
    std::optional<std::string> link_target(std::string_view path) const;

    // --- Faults (keyed by path, compared without case) ----------------------
    // Creating a folder or a file at the path fails with the error.
    void fail_create(std::string_view path, Error error);
    // move_path and rename_folder from the path fail with the error.
    void fail_move(std::string_view path, Error error);
    // flush_written_files on the folder fails with the error.
    void fail_flush(std::string_view folder, Error error);
    // The object is in use: deleting it fails (ERROR_SHARING_VIOLATION).
    void set_in_use(std::string_view path);
    // Another process opens the object at the path (which must exist) and
    // keeps it open until release(): the handle stays with the object
    // wherever it moves. As on Windows, while it is open nobody can rename
    // any folder above it (ERROR_ACCESS_DENIED); without delete sharing
    // nobody can delete, move or rename the object itself
    // (ERROR_SHARING_VIOLATION); without read sharing nobody can open it to
    // read it (file_matches, compare_file, list_folder). With delete sharing
    // a deletion takes the name away at once, as the POSIX disposition does.
    struct Sharing {
        bool read = false;
        bool remove = false;  // FILE_SHARE_DELETE
    };
    int hold(std::string_view path, Sharing sharing);
    // The same open by a normal user, who may open only what the folder
    // descriptors above it let Users read: the nearest folder on the path
    // that was given a descriptor (create_folder, set_folder_security)
    // decides, by whether it has an entry for BU; with none on the path,
    // Users may read. None when the open is refused or nothing is there.
    std::optional<int> hold_as_user(std::string_view path, Sharing sharing);
    // Closes the handle; releasing twice is harmless.
    void release(int hold_id);
    // Whether the hold is still open.
    bool holding(int hold_id) const { return holds_.contains(hold_id); }
    // Reading the object fails: path_kind and list_folder return the error,
    // file_matches is false, a listing of its folder shows the error as the
    // item's kind, and remove_tree lists it without trying to delete it.
    void fail_read(std::string_view path, Error error);
    // write_file to the path stores the first `bytes` bytes, then fails.
    void fail_write_after(std::string_view path, std::uint64_t bytes, Error error);
    // Another launcher holds the lock at the path: the next `attempts` tries
    // find it taken. `released` runs once, just before the first try that
    // gets it, when that launcher has finished its work.
    void hold_lock_elsewhere(std::string_view path, int attempts, std::function<void()> released = nullptr);
    // Trying to take the lock at the path fails with the error.
    void fail_lock(std::string_view path, Error error);
    // Runs once, just before the next call of `op` on `path` (its first path)
    // is carried out, after it is logged: e.g. another launcher wins a race.
    void before_call(std::string op, std::string_view path, std::function<void()> action);
   // Runs before every call is carried out, after it is logged and its
    // before_call hook ran: e.g. to check a lock is held, or to play another
    // process that changes the tree at each step.
    void on_each_call(std::function<void(const FsCall&)> observer) { observer_ = std::move(observer); }
    // Runs once, when the next remove_tree_inside on `folder` has opened and
    // checked that folder and is about to act inside it: e.g. another
    // program swaps the folder's name for a link. The call goes on inside
    // the folder it opened, wherever that has moved; the action must not
    // erase that folder.
    void after_folder_opened(std::string_view folder, std::function<void()> action);

    // The call with this number in calls() (0 for the first) fails as the
    // system's refusal would: an error where the operation returns one,
    // Failed from write_file, false from file_matches, and remove_tree
    // leaves the path itself. Nothing of the tree changes.
    void fail_call(std::size_t number) { failing_calls_.insert(number); }

    // --- The log --------------------------------------------------------------
    const std::vector<FsCall>& calls() const { return calls_; }
    // The calls that can change the tree: folder creation, writes, moves,
    // renames and removals, whether or not they succeeded.
    std::vector<FsCall> changing_calls() const;
    void clear_calls() { calls_.clear(); }

private:
    struct Node;
    struct Lookup;
    struct WriteFault {
        std::uint64_t bytes = 0;
        Error error;
    };
    struct LockState {
        bool held_here = false;
        int taken_elsewhere = 0;  // tries left that find it taken
        std::function<void()> released;
        std::optional<Error> fault;
    };
    class HeldLock;
    struct Hook {
        std::string op;
        std::string key;
        std::function<void()> action;
    };

    // Logs the call, fails the test when the path lies under no root, and
    // runs a pending hook. False when the call must not go on.
    bool begin(std::string_view op, std::string_view path, std::string_view to = {}) const;
    // Runs and forgets the first hook set for `op` on the path.
    void run_hook(std::string_view op, std::string_view path) const;
    // The declared root whose components begin `parts`, or none.
    Node* root_of(const std::vector<std::string_view>& parts) const;
    Lookup find(std::string_view path) const;
    Node* add_node(std::string_view path, PathKind kind);
    Status create_child(std::string_view path, std::optional<std::string> sddl) const;
    Status move_node(std::string_view from, std::string_view to, bool folder_only) const;
    void remove_node(const std::string& shown, Node& parent, Node& node, std::vector<std::string>& left) const;
    bool in_use(std::string_view path) const;
    struct Hold {
        std::uint64_t node = 0;
        Sharing sharing;
    };
    // The object itself is held without this sharing; below: an object
    // strictly below it is held at all.
    bool held_without_read(const Node& node) const;
    bool held_without_delete(const Node& node) const;
    bool held_below(const Node& node) const;

    std::vector<std::unique_ptr<Node>> roots_;
    std::map<std::string, Error> create_faults_;
    std::map<std::string, Error> move_faults_;
    std::map<std::string, Error> flush_faults_;
    std::map<std::string, Error> read_faults_;
    std::map<std::string, WriteFault> write_faults_;
    std::set<std::string> in_use_;
    std::map<int, Hold> holds_;
    int next_hold_ = 1;
    mutable std::map<std::string, LockState> locks_;
    std::set<std::size_t> failing_calls_;
    mutable std::vector<Hook> hooks_;
    std::function<void(const FsCall&)> observer_;
    mutable std::vector<FsCall> calls_;
    // The reuse check calls file_matches from several threads at once.
    mutable std::recursive_mutex check_mutex_;
};

}  // namespace toravine::fakes
