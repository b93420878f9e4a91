/*
 * Simulates a Windows file system in memory as trees of nodes, one under each root the test
 * declares. An operation first passes begin, which records the call, applies a planted call
 * failure, refuses paths outside the roots and runs the test's hooks; then it checks the faults
 * planted on the path, resolves the path with find and changes or reads the nodes. Faults, hooks,
 * locks and in-use marks belong to a folded path, whereas holds belong to a node's number and
 * follow it through a move. The functions that build and inspect the tree skip begin, so they
 * leave no trace in the call list.
 */
#include "fake_fsops.h"

#include "fs/checked_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <utility>

#include "base/ascii.h"
#include "base/sha256.h"
#include "fs/winpath.h"

namespace toravine::fakes {

namespace {

// Only ASCII letters are folded: "Data" equals "dATA", but names that differ in the case of an
// accented letter are two objects.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The path's components, case-folded and joined with '\': equal keys name
// the same object.
std::string key_of(std::string_view path) {
    std::string key;
    for (const auto part : winpath::components(path)) {
        if (!key.empty()) key.push_back('\\');
        for (const char c : part) key.push_back(ascii_lower(c));
    }
    return key;
}

// The operations changing_calls reports, matched by the exact name passed to begin. A new
// operation that changes the tree has to be added here, or changing_calls leaves it out.
bool is_changing(std::string_view op) {
    return op == "create_folder" || op == "create_plain_folder" || op == "set_folder_security" || op == "write_file" ||
           op == "move_path" || op == "rename_folder" || op == "remove_tree" || op == "remove_tree_inside";
}

// The answer used for most calls that begin refuses, as well as for paths whose parent cannot be
// reached.
Error path_not_found() {
    return Error::win32(3, "path not found");
}

// The hook point of after_folder_opened, apart from every operation's name.
constexpr std::string_view folder_opened_hook = "remove_tree_inside: folder opened";

}  // namespace

struct FakeFsOps::Node {
    // Every object gets its own number, so a hold never mistakes a new
    // object for a deleted one.
    inline static std::uint64_t last_id = 0;
    // Numbers start at 1 and are not reused. A move keeps the node and with it the number.
    std::uint64_t id = ++last_id;
    PathKind kind = PathKind::Folder;
    std::string name;
    bool name_valid = true;
    std::string data;                             // File
    std::string target;                           // Link
    bool folder_link = false;                     // Link
    std::optional<std::string> sddl;              // Folder made by create_folder
    std::vector<std::string> root_key;            // roots only: the root's folded components
    std::vector<std::unique_ptr<Node>> children;  // Folder, in insertion order

    // Searches by name without ASCII case and answers null when there is no such child. The
    // pointer stays valid when siblings are added or removed, because the vector owns the nodes
    // through unique_ptr.
    Node* child(std::string_view wanted) const {
        for (const auto& c : children) {
            if (same_name(c->name, wanted)) return c.get();
        }
        return nullptr;
    }
    // Answers children.size() when the node is not a direct child.
    std::size_t index_of(const Node* c) const {
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (children[i].get() == c) return i;
        }
        return children.size();
    }
    // Takes the child out of this folder and hands its ownership to the caller; dropping the
    // result deletes the child with everything below it. The node must be a direct child, since
    // index_of's answer for any other node is not a valid index.
    std::unique_ptr<Node> detach(const Node* c) {
        const std::size_t at = index_of(c);
        std::unique_ptr<Node> out = std::move(children[at]);
        children.erase(children.begin() + static_cast<std::ptrdiff_t>(at));
        return out;
    }
};

// The result of resolving a path without following links. NoParent means a component on the way is
// absent or a file; ThroughLink means one on the way is a link. A link as the last component is
// simply Found.
struct FakeFsOps::Lookup {
    enum class State { Found, Missing, NoParent, ThroughLink, NoRoot };
    State state = State::NoRoot;
    Node* root = nullptr;
    Node* parent = nullptr;  // the folder that holds (or would hold) the object; none for a root
    Node* node = nullptr;    // Found only
    std::string name;        // the last component, as the caller spelled it
};

// Two roots overlap when the shorter one's components equal the start of the longer one's: C:\a
// and C:\A\b overlap, C:\a and C:\ab do not. Disjoint roots mean that a path belongs to one root
// at most, which root_of relies on.
FakeFsOps::FakeFsOps(std::vector<std::string> roots) {
    for (auto& text : roots) {
        auto node = std::make_unique<Node>();
        node->name = text;
        for (const auto part : winpath::components(text)) node->root_key.push_back(key_of(part));
        for (const auto& other : roots_) {
            const auto& a = other->root_key;
            const auto& b = node->root_key;
            const std::size_t common = std::min(a.size(), b.size());
            if (std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin())) {
                ADD_FAILURE() << "FakeFsOps: roots \"" << other->name << "\" and \"" << text << "\" overlap";
            }
        }
        roots_.push_back(std::move(node));
    }
}

FakeFsOps::~FakeFsOps() = default;

// Compares whole components, so C:\ab is not taken to be under a root C:\a. Null means the path is
// under no declared root.
FakeFsOps::Node* FakeFsOps::root_of(const std::vector<std::string_view>& parts) const {
    for (const auto& root : roots_) {
        const auto& key = root->root_key;
        if (parts.size() < key.size()) continue;
        bool under = true;
        for (std::size_t i = 0; i < key.size() && under; ++i) under = key_of(parts[i]) == key[i];
        if (under) return root.get();
    }
    return nullptr;
}

FakeFsOps::Lookup FakeFsOps::find(std::string_view path) const {
    using State = Lookup::State;
    const auto parts = winpath::components(path);
    Node* root = root_of(parts);
    // The default Lookup carries the state NoRoot and null pointers.
    if (root == nullptr) return {};
    const std::size_t depth = root->root_key.size();

    Lookup out;
    out.root = root;
    // The path is the root itself. Its parent stays null, which is how move_node, remove_tree,
    // erase and set_invalid_name recognise a root and refuse to touch it.
    if (parts.size() == depth) {
        out.state = State::Found;
        out.node = root;
        out.name = root->name;
        return out;
    }
    Node* folder = root;
    // Walks the folders between the root and the last component. With a root of two components and
    // a path of four, only index 2 is walked as a folder, and index 3 is looked up below as the
    // object itself.
    for (std::size_t i = depth; i + 1 < parts.size(); ++i) {
        Node* next = folder->child(parts[i]);
        if (next == nullptr || next->kind == PathKind::File) {
            out.state = State::NoParent;
            return out;
        }
        if (next->kind == PathKind::Link) {
            out.state = State::ThroughLink;
            return out;
        }
        folder = next;
    }
    out.parent = folder;
    out.name = std::string(parts.back());
    out.node = folder->child(parts.back());
    out.state = out.node != nullptr ? State::Found : State::Missing;
    return out;
}

// The common gate of the logged operations; false tells the caller to answer with its own failure.
// For remove_tree_inside the second text is a bare name and not a path, so only the two operations
// listed here have it checked against the roots.
bool FakeFsOps::begin(std::string_view op, std::string_view path, std::string_view to) const {
    const bool two_paths = op == "move_path" || op == "rename_folder";
    calls_.push_back({std::string(op), std::string(path), std::string(to)});
    // Numbers count from 0, and the call is already in the list, so its own number is the size
    // less one. A call failed this way runs neither hook nor observer.
    if (failing_calls_.contains(calls_.size() - 1)) return false;
    bool expected = true;
    const std::string_view paths[] = {path, to};
    for (const auto p : std::span(paths).first(two_paths ? 2 : 1)) {
        if (find(p).state == Lookup::State::NoRoot) {
            ADD_FAILURE() << "FakeFsOps: unexpected " << op << " on \"" << p << "\", which is under no declared root";
            expected = false;
        }
    }
    if (!expected) return false;
    // The hook runs before the caller resolves the path, so whatever it changes in the tree is
    // what the operation then finds.
    run_hook(op, path);
    if (observer_) observer_(calls_.back());
    return true;
}

// Runs at most one matching hook, the one planted first; a second hook for the same operation and
// path waits for the next call. The action is moved out and its entry erased before it runs,
// because the action may plant hooks itself, which would invalidate the iterator.
void FakeFsOps::run_hook(std::string_view op, std::string_view path) const {
    const std::string key = key_of(path);
    for (auto it = hooks_.begin(); it != hooks_.end(); ++it) {
        if (it->op == op && it->key == key) {
            auto action = std::move(it->action);
            hooks_.erase(it);
            action();
            return;
        }
    }
}

namespace {

// A call through a link would make Windows follow it; the fake does not
// model that, and the flows are not meant to do it.
void report_through_link(std::string_view op, std::string_view path) {
    ADD_FAILURE() << "FakeFsOps: " << op << " on \"" << path << "\" passes through a link";
}

// Null means no fault is planted. The entry is only read, so a fault applies again each time the
// path is used.
const Error* fault_at(const std::map<std::string, Error>& faults, std::string_view path) {
    const auto it = faults.find(key_of(path));
    return it == faults.end() ? nullptr : &it->second;
}

}  // namespace

// The mark belongs to the path, not to the object: an object moved away loses it, and a new one at
// the same path has it.
bool FakeFsOps::in_use(std::string_view path) const {
    return in_use_.contains(key_of(path));
}

// One hold that does not share reading is enough to make comparing a file or listing a folder
// fail.
bool FakeFsOps::held_without_read(const Node& node) const {
    return std::any_of(holds_.begin(), holds_.end(),
                       [&](const auto& h) { return h.second.node == node.id && !h.second.sharing.read; });
}

// The counterpart for moving and deleting, which both need the holders to share removal.
bool FakeFsOps::held_without_delete(const Node& node) const {
    return std::any_of(holds_.begin(), holds_.end(),
                       [&](const auto& h) { return h.second.node == node.id && !h.second.sharing.remove; });
}

// Looks at any depth below the node but not at the node itself. The sharing of the hold plays no
// part: something open inside blocks the move of a folder even if its holder shares removal.
bool FakeFsOps::held_below(const Node& node) const {
    for (const auto& c : node.children) {
        const std::uint64_t id = c->id;
        if (std::any_of(holds_.begin(), holds_.end(), [&](const auto& h) { return h.second.node == id; })) return true;
        if (held_below(*c)) return true;
    }
    return false;
}

// Opens an object the way another program would and answers a number for release. The path must
// exist; otherwise the test fails and the answer is 0.
int FakeFsOps::hold(std::string_view path, Sharing sharing) {
    const Lookup at = find(path);
    if (at.state != Lookup::State::Found) {
        ADD_FAILURE() << "FakeFsOps: hold of \"" << path << "\", which does not exist";
        return 0;
    }
    const int id = next_hold_++;
    holds_[id] = Hold{at.node->id, sharing};
    return id;
}

// Opens an object with an ordinary user's rights, or answers nothing if it is absent, lies behind
// a link or may not be read. Unlike hold, this does not fail the test, since being refused may be
// the expected outcome.
std::optional<int> FakeFsOps::hold_as_user(std::string_view path, Sharing sharing) {
    const auto parts = winpath::components(path);
    Node* node = root_of(parts);
    if (node == nullptr) return std::nullopt;
    bool users_may_read = true;
    for (std::size_t i = node->root_key.size(); i < parts.size(); ++i) {
        if (node->kind != PathKind::Folder) return std::nullopt;
        // The nearest descriptor decides: a folder with its own replaces the verdict from above,
        // one without keeps it. ";BU)" is the end of an SDDL entry for the built-in Users group.
        // So below a folder whose descriptor lacks it, a plain subfolder is refused, while a
        // subfolder whose own descriptor has it is allowed.
        if (node->sddl) users_may_read = node->sddl->find(";BU)") != std::string::npos;
        node = node->child(parts[i]);
        if (node == nullptr) return std::nullopt;
    }
    // The loop judges a folder only when stepping into it, so a folder that is the object itself
    // is judged here. A file keeps the verdict of the folders above it.
    if (node->kind == PathKind::Folder && node->sddl) users_may_read = node->sddl->find(";BU)") != std::string::npos;
    if (!users_may_read) return std::nullopt;
    const int id = next_hold_++;
    holds_[id] = Hold{node->id, sharing};
    return id;
}

// Erasing by number does nothing if the hold is already gone.
void FakeFsOps::release(int hold_id) {
    holds_.erase(hold_id);
}

// --- FsOps -------------------------------------------------------------------

Result<PathKind> FakeFsOps::path_kind(std::string_view path) const {
    using State = Lookup::State;
    if (!begin("path_kind", path)) return fail(path_not_found());
    // The fault is checked before the tree, so it also applies to a path that does not exist.
    if (const Error* error = fault_at(read_faults_, path)) return fail(*error);
    const Lookup at = find(path);
    switch (at.state) {
        case State::Found:
            // A link that is the last component is reported as a link and not followed.
            return at.node->kind;
        case State::Missing:
        // A missing parent is not an error for this question: the object is simply missing.
        case State::NoParent:
            return PathKind::Missing;
        case State::ThroughLink:
            report_through_link("path_kind", path);
            return fail(path_not_found());
        case State::NoRoot:
            break;
    }
    return fail(path_not_found());
}

// Adds one folder for the two create operations and for the parents write_file needs. It does not
// go through begin, so parents made on the way do not show up as calls. The direct parent must
// exist already; without a descriptor the folder counts as plain.
Status FakeFsOps::create_child(std::string_view path, std::optional<std::string> sddl) const {
    using State = Lookup::State;
    if (const Error* error = fault_at(create_faults_, path)) return fail(*error);
    const Lookup at = find(path);
    switch (at.state) {
        // An object of whatever kind blocks the name, a file or a link as much as a folder.
        case State::Found:
            return fail(Error::win32(183, "already exists"));
        case State::NoParent:
            return fail(path_not_found());
        case State::ThroughLink:
            report_through_link("create_folder", path);
            return fail(path_not_found());
        case State::NoRoot:
            return fail(path_not_found());
        case State::Missing:
            break;
    }
    auto node = std::make_unique<Node>();
    node->kind = PathKind::Folder;
    node->name = at.name;
    node->sddl = std::move(sddl);
    at.parent->children.push_back(std::move(node));
    return {};
}

Status FakeFsOps::create_folder(std::string_view path, std::string_view sddl) const {
    if (!begin("create_folder", path)) return fail(path_not_found());
    return create_child(path, std::string(sddl));
}

Status FakeFsOps::create_plain_folder(std::string_view path) const {
    if (!begin("create_plain_folder", path)) return fail(path_not_found());
    return create_child(path, std::nullopt);
}

Status FakeFsOps::set_folder_security(std::string_view path, std::string_view sddl) const {
    if (!begin("set_folder_security", path)) return fail(Error::win32(5, "refused"));
    // Read faults cover this operation too, as if the folder could not be opened.
    if (const Error* error = fault_at(read_faults_, path)) return fail(*error);
    const Lookup at = find(path);
    if (at.state == Lookup::State::ThroughLink) {
        report_through_link("set_folder_security", path);
        return fail(path_not_found());
    }
    if (at.state != Lookup::State::Found) return fail(Error::win32(2, "file not found"));
    if (at.node->kind != PathKind::Folder) return fail(Error::other("not a plain folder"));
    // Replaces the whole descriptor, also on a plain folder or a root, and hold_as_user judges by
    // the new one from then on.
    at.node->sddl = std::string(sddl);
    return {};
}

// Creates the missing parents, adds an empty file, streams the source into it through copy_checked
// and takes the file out again unless the outcome is Written. Parents made on the way stay even
// when the write fails.
WriteOutcome FakeFsOps::write_file(ByteReader& source, std::string_view path, const ManifestEntry& entry) const {
    using State = Lookup::State;
    if (!begin("write_file", path)) return WriteOutcome::failed(path_not_found());

    // Missing parents first, each one subject to its own creation fault.
    if (const auto parent = winpath::parent(path)) {
        const auto parts = winpath::components(*parent);
        std::string prefix;
        for (const auto part : parts) {
            // Grows the path one component at a time from the top, so parents are created in order
            // and each create_child finds its own parent in place.
            prefix = prefix.empty() ? std::string(part) : winpath::join(prefix, part);
            const Lookup at = find(prefix);
            if (at.state == State::NoRoot) continue;  // above the root
            if (at.state == State::Found) {
                if (at.node->kind == PathKind::Folder) continue;
                if (at.node->kind == PathKind::Link) {
                    report_through_link("write_file", path);
                    return WriteOutcome::failed(path_not_found());
                }
                return WriteOutcome::failed(Error::win32(183, "a parent path exists and is not a folder"));
            }
            if (at.state == State::ThroughLink) {
                report_through_link("write_file", path);
                return WriteOutcome::failed(path_not_found());
            }
            // A failure here ends the write before the file exists; the parents made in earlier
            // rounds remain.
            if (auto made = create_child(prefix, std::nullopt); !made) return WriteOutcome::failed(made.error());
        }
    }

    if (const Error* error = fault_at(create_faults_, path)) return WriteOutcome::failed(*error);
    const Lookup at = find(path);
    // An existing object is not overwritten, whatever its kind or content.
    if (at.state == State::Found) return WriteOutcome::failed(Error::win32(80, "file exists"));
    if (at.state != State::Missing) return WriteOutcome::failed(path_not_found());
    auto created = std::make_unique<Node>();
    created->kind = PathKind::File;
    created->name = at.name;
    // The plain pointer is taken before ownership moves into the tree; the node stays at the same
    // address, so the copy below can write through it.
    Node* file = created.get();
    // The file is in the tree before its first byte arrives, so code that runs while the source is
    // read can see it partly written.
    at.parent->children.push_back(std::move(created));

    const auto write_fault = write_faults_.find(key_of(path));
    StreamScratch scratch;
    const WriteOutcome outcome = copy_checked(
        source, scratch.buffer(), scratch.hasher(), entry,
        [&](std::span<const std::uint8_t> chunk) -> Status {
            // With a limit of 10, 8 bytes stored and a chunk of 5, 13 exceeds 10: the 2 bytes that
            // still fit are stored and the error is returned. A file of exactly 10 bytes passes.
            // The stored size cannot exceed the limit, so the subtraction does not wrap.
            if (write_fault != write_faults_.end() && file->data.size() + chunk.size() > write_fault->second.bytes) {
                const std::size_t room = static_cast<std::size_t>(write_fault->second.bytes - file->data.size());
                file->data.append(reinterpret_cast<const char*>(chunk.data()), room);
                return fail(write_fault->second.error);
            }
            file->data.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return {};
        },
        [] { return Status{}; });
    // The detached node is dropped at once, which deletes the partial file; the pointer must not
    // be used after this.
    if (outcome.kind != WriteOutcome::Kind::Written) at.parent->detach(file);
    return outcome;
}

// Folds an error into "does not match". The call is logged by compare_file, under the name
// file_matches for both functions.
bool FakeFsOps::file_matches(std::string_view path, const ManifestEntry& entry) const {
    return compare_file(path, entry).value_or(false);
}

Result<bool> FakeFsOps::compare_file(std::string_view path, const ManifestEntry& entry) const {
    // Comparisons started on several threads take turns, so the call list, the hooks and the
    // observer are used by one of them at a time.
    const std::lock_guard lock(check_mutex_);
    if (!begin("file_matches", path)) return fail(Error::win32(5, "refused"));
    if (const Error* error = fault_at(read_faults_, path)) return fail(*error);
    const Lookup at = find(path);
    if (at.state == Lookup::State::ThroughLink) {
        report_through_link("file_matches", path);
        return fail(path_not_found());
    }
    // A missing file is a plain mismatch, whereas one that cannot be read is an error.
    if (at.state != Lookup::State::Found) return false;
    // Checked before the kind, so a folder held without read sharing gives the sharing violation
    // and not a mismatch.
    if (held_without_read(*at.node)) return fail(Error::win32(32, "sharing violation"));
    if (at.node->kind != PathKind::File) return false;
    const std::string& data = at.node->data;
    // A different size settles the answer without hashing.
    if (data.size() != entry.size) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    return sha256(std::span<const std::uint8_t>(bytes, data.size())) == entry.digest;
}

Status FakeFsOps::flush_written_files(std::string_view folder) const {
    if (!begin("flush_written_files", folder)) return fail(path_not_found());
    // Flushing changes nothing in the tree; it only succeeds or fails, by the planted fault or by
    // what is found at the path.
    if (const Error* error = fault_at(flush_faults_, folder)) return fail(*error);
    const Lookup at = find(folder);
    if (at.state == Lookup::State::ThroughLink) {
        report_through_link("flush_written_files", folder);
        return fail(path_not_found());
    }
    if (at.state != Lookup::State::Found) return fail(Error::win32(2, "file not found"));
    if (at.node->kind != PathKind::Folder) return fail(Error::win32(267, "not a folder"));
    return {};
}

// Moves a node for move_path, rename_folder and the test's own rename, which calls it without
// begin and so stays out of the call list. Faults are looked up by the old path. The source is
// judged completely before the target, so a bad source decides the error when both are wrong.
Status FakeFsOps::move_node(std::string_view from, std::string_view to, bool folder_only) const {
    using State = Lookup::State;
    const std::string_view op = folder_only ? "rename_folder" : "move_path";
    if (const Error* error = fault_at(move_faults_, from)) return fail(*error);
    const Lookup source = find(from);
    switch (source.state) {
        case State::Found:
            break;
        case State::Missing:
            return fail(Error::win32(2, "file not found"));
        case State::ThroughLink:
            report_through_link(op, from);
            return fail(path_not_found());
        case State::NoParent:
        case State::NoRoot:
            return fail(path_not_found());
    }
    // Only a root has no parent, and without one there is nothing to detach it from.
    if (source.parent == nullptr) return fail(Error::win32(5, "a root cannot be moved"));
    if (held_without_delete(*source.node)) return fail(Error::win32(32, "sharing violation"));
    if (held_below(*source.node)) return fail(Error::win32(5, "something inside is open"));
    if (folder_only && source.node->kind != PathKind::Folder) return fail(Error::other("not a plain folder"));

    const Lookup target = find(to);
    // Each declared root acts as a volume of its own, so a move from one to another is refused.
    if (target.root != source.root) return fail(Error::win32(17, "not the same device"));
    switch (target.state) {
        // Names match without ASCII case, so changing only the case of a name also lands here: the
        // target found is the source itself.
        case State::Found:
            return fail(Error::win32(183, "already exists"));
        case State::ThroughLink:
            report_through_link(op, to);
            return fail(path_not_found());
        case State::NoParent:
        case State::NoRoot:
            return fail(path_not_found());
        case State::Missing:
            break;
    }
    // A folder cannot move below itself.
    const std::string from_key = key_of(from);
    const std::string to_key = key_of(to);
    // The added separator keeps siblings apart: moving C:\r\a to C:\r\a\b is refused, while
    // C:\r\ab is a legal target. Without this check the folder would become its own descendant and
    // drop out of the tree.
    if (to_key.starts_with(from_key + "\\")) return fail(Error::win32(5, "a folder cannot move into itself"));

    // The node itself is moved, with its children, descriptor and number, so holds stay on it.
    // Only the name changes, to the caller's spelling of the target.
    std::unique_ptr<Node> node = source.parent->detach(source.node);
    node->name = target.name;
    target.parent->children.push_back(std::move(node));
    return {};
}

Status FakeFsOps::move_path(std::string_view from, std::string_view to) const {
    if (!begin("move_path", from, to)) return fail(path_not_found());
    return move_node(from, to, false);
}

Status FakeFsOps::rename_folder(std::string_view from, std::string_view to) const {
    if (!begin("rename_folder", from, to)) return fail(path_not_found());
    return move_node(from, to, true);
}

// Deletes a node from the bottom up and lists in left what had to stay. If a folder d holds x,
// which is in use, and y, which is free, y is deleted and left receives d\x and then d. A node
// that was deleted no longer exists when this returns.
void FakeFsOps::remove_node(const std::string& shown, Node& parent, Node& node, std::vector<std::string>& left) const {
    // An unreadable item is reported as it is; for a folder, nothing inside is tried.
    if (fault_at(read_faults_, shown) != nullptr) {
        left.push_back(shown);
        return;
    }
    if (node.kind == PathKind::Folder) {
        // An item whose name is not valid Unicode cannot be reported, so it
        // is not touched: it stays, and with it the folder, which is
        // recorded once, after everything inside it.
        std::vector<Node*> items;
        // The pointers are collected first because each deletion below removes an entry from
        // node.children, which would upset a loop over it.
        for (const auto& c : node.children) {
            if (c->name_valid) items.push_back(c.get());
        }
        for (Node* item : items) remove_node(winpath::join(shown, item->name), node, *item, left);
        // Children still present here are those that could not be deleted or have an invalid name;
        // either way the folder has to stay.
        if (!node.children.empty() || in_use(shown) || held_without_delete(node)) {
            left.push_back(shown);
            return;
        }
    } else if (in_use(shown) || held_without_delete(node)) {
        // Files and links alike: a link is deleted as itself, its target is
        // never looked at.
        left.push_back(shown);
        return;
    }
    parent.detach(&node);
}

std::vector<std::string> FakeFsOps::remove_tree(std::string_view path) const {
    using State = Lookup::State;
    // The result has no room for an error, so a refused call reports the path itself as left
    // behind.
    if (!begin("remove_tree", path)) return {std::string(path)};
    const Lookup at = find(path);
    switch (at.state) {
        case State::Missing:
        // Nothing there means nothing left, which counts as success.
        case State::NoParent:
            return {};
        case State::ThroughLink:
            report_through_link("remove_tree", path);
            return {std::string(path)};
        case State::NoRoot:
            return {std::string(path)};
        case State::Found:
            break;
    }
    if (at.parent == nullptr) return {std::string(path)};  // a root stays
    std::vector<std::string> left;
    remove_node(std::string(path), *at.parent, *at.node, left);
    return left;
}

Result<std::vector<std::string>> FakeFsOps::remove_tree_inside(std::string_view folder, std::string_view name) const {
    using State = Lookup::State;
    // The call is recorded with the folder as its path and the name as its second text, so hooks
    // match on the folder.
    if (!begin("remove_tree_inside", folder, name)) return fail(path_not_found());
    if (!winpath::is_single_name(name)) return fail(Error::other("not a single name"));
    if (const Error* error = fault_at(read_faults_, folder)) return fail(*error);
    const Lookup at = find(folder);
    switch (at.state) {
        // A missing folder holds nothing to delete, so the answer is an empty list and not an
        // error.
        case State::Missing:
        case State::NoParent:
            return std::vector<std::string>{};
        case State::ThroughLink:
            report_through_link("remove_tree_inside", folder);
            return fail(path_not_found());
        case State::NoRoot:
            return fail(path_not_found());
        case State::Found:
            break;
    }
    if (at.node->kind != PathKind::Folder) return fail(Error::other("not a plain folder"));

    // From here on the folder is the node found, as a handle would hold it,
    // whatever happens to its name.
    Node& opened = *at.node;
    // Lets a test swap the folder between opening and deleting. If the hook moves it away and puts
    // another in its place, the deletion still works on the first one. The hook must not erase the
    // opened folder, since the reference points at the node itself.
    run_hook(folder_opened_hook, folder);
    Node* object = opened.child(name);
    if (object == nullptr) return std::vector<std::string>{};
    std::vector<std::string> left;
    // Faults, in-use marks and the reported paths go by the folder's path as the caller gave it,
    // even if the hook has moved the folder.
    remove_node(winpath::join(folder, name), opened, *object, left);
    return left;
}

Result<std::vector<FolderItem>> FakeFsOps::list_folder(std::string_view path) const {
    using State = Lookup::State;
    if (!begin("list_folder", path)) return fail(path_not_found());
    if (const Error* error = fault_at(read_faults_, path)) return fail(*error);
    const Lookup at = find(path);
    // Listing would have to follow a link, so one as the last component fails the test too, unlike
    // in path_kind.
    if (at.state == State::ThroughLink || (at.state == State::Found && at.node->kind == PathKind::Link)) {
        report_through_link("list_folder", path);
        return fail(path_not_found());
    }
    if (at.state != State::Found) return fail(path_not_found());
    if (at.node->kind != PathKind::Folder) return fail(Error::win32(267, "not a folder"));
    if (held_without_read(*at.node)) return fail(Error::win32(32, "sharing violation"));

    std::vector<FolderItem> items;
    // Items come in the order they were added, not sorted, and those with an invalid name are
    // included and marked.
    for (const auto& c : at.node->children) {
        FolderItem item;
        item.name = c->name;
        item.name_valid = c->name_valid;
        const std::string item_path = winpath::join(path, c->name);
        // A read fault on an item spoils only that item's kind; the list as a whole still
        // succeeds.
        if (const Error* error = fault_at(read_faults_, item_path)) {
            item.kind = fail(*error);
        } else {
            item.kind = c->kind;
        }
        items.push_back(std::move(item));
    }
    return items;
}

// The lock handed out by try_lock_file, which lasts as long as this object. Destroying it logs
// release_lock with the caller's spelling of the path and frees the folded key for the next
// attempt. It refers to the file system, which must outlive it, and it cannot be copied, as a copy
// would release the lock twice.
class FakeFsOps::HeldLock final : public FileLock {
public:
    HeldLock(const FakeFsOps& fs, std::string key, std::string shown)
        : fs_(fs), key_(std::move(key)), shown_(std::move(shown)) {}
    ~HeldLock() override {
        fs_.calls_.push_back({"release_lock", shown_, ""});
        fs_.locks_[key_].held_here = false;
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    const FakeFsOps& fs_;
    std::string key_;
    std::string shown_;
};

Result<std::unique_ptr<FileLock>> FakeFsOps::try_lock_file(std::string_view path) const {
    using State = Lookup::State;
    if (!begin("try_lock_file", path)) return fail(path_not_found());
    // Creates an empty state on first use; a lock needs no preparation by the test.
    LockState& lock = locks_[key_of(path)];
    if (lock.fault) return fail(*lock.fault);
    const Lookup at = find(path);
    if (at.state == State::ThroughLink) {
        report_through_link("try_lock_file", path);
        return fail(path_not_found());
    }
    if (at.state == State::NoParent) return fail(path_not_found());
    // A missing file is accepted, and it is not added to the tree by locking it.
    if (at.state == State::Found && at.node->kind != PathKind::File) return fail(Error::other("not a plain file"));
    if (lock.taken_elsewhere > 0) {
        // Counts down the attempts another holder survives: with 2 planted, the first two calls
        // answer a null lock and the third goes on. A null lock means "taken", which is different
        // from an error.
        --lock.taken_elsewhere;
        return std::unique_ptr<FileLock>();
    }
    // A second holder in one process is refused as well, as a second handle
    // without sharing is on Windows.
    if (lock.held_here) return std::unique_ptr<FileLock>();
    // The callback runs once, just before the lock is granted. It is cleared before it is called,
    // so a callback that plants a new one does not have it wiped out.
    if (lock.released) std::exchange(lock.released, nullptr)();
    lock.held_here = true;
    return std::make_unique<HeldLock>(*this, key_of(path), std::string(path));
}

// --- Building the tree ---------------------------------------------------------

FakeFsOps::Node* FakeFsOps::add_node(std::string_view path, PathKind kind) {
    // Builds the path for the add functions and creates missing parents as plain folders. An
    // existing file or folder of the same kind is reused; a conflict fails the test and answers
    // null, though parents made before it was met remain.
    const auto parts = winpath::components(path);
    Node* root = root_of(parts);
    if (root == nullptr) {
        ADD_FAILURE() << "FakeFsOps: \"" << path << "\" is under no declared root";
        return nullptr;
    }
    const std::size_t depth = root->root_key.size();
    if (parts.size() == depth) {
        if (kind == PathKind::Folder) return root;
        ADD_FAILURE() << "FakeFsOps: a root is a folder: \"" << path << "\"";
        return nullptr;
    }
    Node* folder = root;
    for (std::size_t i = depth; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        Node* next = folder->child(parts[i]);
        if (next == nullptr) {
            auto made = std::make_unique<Node>();
            made->kind = last ? kind : PathKind::Folder;
            made->name = std::string(parts[i]);
            next = made.get();
            folder->children.push_back(std::move(made));
        } else if (last) {
            // A link is refused even where a link exists, because its target might differ.
            if (next->kind != kind || kind == PathKind::Link) {
                ADD_FAILURE() << "FakeFsOps: \"" << path << "\" already exists as another object";
                return nullptr;
            }
        } else if (next->kind != PathKind::Folder) {
            ADD_FAILURE() << "FakeFsOps: a parent of \"" << path << "\" is not a folder";
            return nullptr;
        }
        folder = next;
    }
    return folder;
}

void FakeFsOps::add_folder(std::string_view path) {
    add_node(path, PathKind::Folder);
}

void FakeFsOps::add_file(std::string_view path, std::string_view bytes) {
    // Adding a file that exists replaces its bytes and keeps the node, so holds on it remain.
    if (Node* node = add_node(path, PathKind::File)) node->data.assign(bytes);
}

void FakeFsOps::add_link(std::string_view path, std::string_view target, bool is_folder) {
    if (Node* node = add_node(path, PathKind::Link)) {
        node->target.assign(target);
        node->folder_link = is_folder;
    }
}

// The stored name stays as it was, so the test can still reach the object by path; only listing
// and deleting look at the mark. A root cannot be marked.
void FakeFsOps::set_invalid_name(std::string_view path) {
    const Lookup at = find(path);
    if (at.state != Lookup::State::Found || at.parent == nullptr) {
        ADD_FAILURE() << "FakeFsOps: no object \"" << path << "\" to give an invalid name";
        return;
    }
    at.node->name_valid = false;
}

// Meant for a change from outside the flow, for example from a hook. Planted move faults and holds
// still apply and then fail the test.
void FakeFsOps::rename(std::string_view from, std::string_view to) {
    if (auto moved = move_node(from, to, false); !moved) {
        ADD_FAILURE() << "FakeFsOps: cannot rename \"" << from << "\" to \"" << to << "\": " << moved.error().message;
    }
}

// Removes the object and everything below it at once, without regard to faults, holds or in-use
// marks.
void FakeFsOps::erase(std::string_view path) {
    const Lookup at = find(path);
    if (at.state != Lookup::State::Found || at.parent == nullptr) {
        ADD_FAILURE() << "FakeFsOps: no object \"" << path << "\" to erase";
        return;
    }
    at.parent->detach(at.node);
}

// --- Inspecting the tree ---------------------------------------------------------

std::optional<std::string> FakeFsOps::contents(std::string_view path) const {
    const Lookup at = find(path);
    // Nothing means there is no file at the path; an empty file gives an empty string.
    if (at.state != Lookup::State::Found || at.node->kind != PathKind::File) return std::nullopt;
    return at.node->data;
}

// Looks at the tree directly: unlike path_kind it ignores read faults, and a path that leads
// through a link counts as missing.
PathKind FakeFsOps::kind_of(std::string_view path) const {
    const Lookup at = find(path);
    return at.state == Lookup::State::Found ? at.node->kind : PathKind::Missing;
}

bool FakeFsOps::exists(std::string_view path) const {
    return kind_of(path) != PathKind::Missing;
}

std::vector<std::string> FakeFsOps::children(std::string_view path) const {
    std::vector<std::string> names;
    const Lookup at = find(path);
    // An empty result can mean an empty folder or no folder at all; kind_of tells the two apart.
    if (at.state != Lookup::State::Found || at.node->kind != PathKind::Folder) return names;
    for (const auto& c : at.node->children) names.push_back(c->name);
    return names;
}

std::optional<std::string> FakeFsOps::sddl_of(std::string_view path) const {
    const Lookup at = find(path);
    if (at.state != Lookup::State::Found) return std::nullopt;
    // Also empty for an object that exists but was never given a descriptor.
    return at.node->sddl;
}

std::optional<std::string> FakeFsOps::link_target(std::string_view path) const {
    const Lookup at = find(path);
    if (at.state != Lookup::State::Found || at.node->kind != PathKind::Link) return std::nullopt;
    return at.node->target;
}

// --- Faults and hooks --------------------------------------------------------------

void FakeFsOps::fail_create(std::string_view path, Error error) {
    // The fault also applies when write_file has to create this folder as a parent. Planting again
    // on the same path replaces the error.
    create_faults_[key_of(path)] = std::move(error);
}

void FakeFsOps::fail_flush(std::string_view folder, Error error) {
    flush_faults_[key_of(folder)] = std::move(error);
}

void FakeFsOps::fail_move(std::string_view path, Error error) {
    // The key is the path moved from; a fault on the target path has no effect.
    move_faults_[key_of(path)] = std::move(error);
}

void FakeFsOps::set_in_use(std::string_view path) {
    // Affects deletion only; moving and reading look at holds instead.
    in_use_.insert(key_of(path));
}

void FakeFsOps::fail_read(std::string_view path, Error error) {
    read_faults_[key_of(path)] = std::move(error);
}

void FakeFsOps::fail_write_after(std::string_view path, std::uint64_t bytes, Error error) {
    // With 0 bytes the first chunk that is not empty fails, and nothing is stored.
    write_faults_[key_of(path)] = WriteFault{bytes, std::move(error)};
}

// Pretends that another process holds the lock for this many attempts. With 0 the next attempt
// that gets past the checks already runs the callback and takes the lock.
void FakeFsOps::hold_lock_elsewhere(std::string_view path, int attempts, std::function<void()> released) {
    LockState& lock = locks_[key_of(path)];
    lock.taken_elsewhere = attempts;
    lock.released = std::move(released);
}

void FakeFsOps::fail_lock(std::string_view path, Error error) {
    // A planted lock error is returned ahead of the other checks and does not use up an attempt.
    locks_[key_of(path)].fault = std::move(error);
}

bool FakeFsOps::lock_held(std::string_view path) const {
    // Uses find so that asking does not create a lock state.
    const auto it = locks_.find(key_of(path));
    return it != locks_.end() && it->second.held_here;
}

// Plants an action for one call only. For move_path and rename_folder the path is the source.
void FakeFsOps::before_call(std::string op, std::string_view path, std::function<void()> action) {
    hooks_.push_back(Hook{std::move(op), key_of(path), std::move(action)});
}

void FakeFsOps::after_folder_opened(std::string_view folder, std::function<void()> action) {
    // Stored under a name that no operation passes to begin, so only the explicit call in
    // remove_tree_inside can set it off.
    hooks_.push_back(Hook{std::string(folder_opened_hook), key_of(folder), std::move(action)});
}

// Calls that failed are included, because begin records them before anything is decided.
std::vector<FsCall> FakeFsOps::changing_calls() const {
    std::vector<FsCall> out;
    for (const auto& call : calls_) {
        if (is_changing(call.op)) out.push_back(call);
    }
    return out;
}

}  // namespace toravine::fakes
