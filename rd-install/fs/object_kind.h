// Decisions about one file-system object, made from the facts the system
// reports about the object itself (read without following a link at it).
// The Windows file-system operations read the facts and act; these
// functions decide, so every decision can be tried with facts that no test
// system produces on demand, such as a junction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "base/error.h"
#include "base/manifest_records.h"
#include "fs/fsops.h"

namespace toravine {

// The attribute bits the decisions read, with the values Windows gives them.
namespace attribute {
inline constexpr std::uint32_t read_only = 0x00000001;
inline constexpr std::uint32_t directory = 0x00000010;
inline constexpr std::uint32_t normal = 0x00000080;
inline constexpr std::uint32_t reparse_point = 0x00000400;
}  // namespace attribute

// What an attribute query answered: the attributes, or the system's error code.
using AttributesRead = std::expected<std::uint32_t, std::uint32_t>;

// The reparse-point bit is tested first: a junction or a link to a folder
// carries the folder bit too, and is a link.
PathKind kind_from_attributes(std::uint32_t attributes);
// A folder that is no link of any kind.
bool is_plain_folder(std::uint32_t attributes);

// path_kind: a missing object is an answer, not an error.
Result<PathKind> path_kind_from(const AttributesRead& read);

// rename_folder moves a plain folder only.
Status check_renamable(std::uint32_t attributes);

// file_matches reads and hashes only a plain file of the entry's size.
bool worth_hashing(std::uint32_t attributes, std::uint64_t size, const ManifestEntry& entry);

// write_file creates the missing parent folders of a new file, walking up
// from its parent until something is there. Whatever is there ends the walk:
// a link among the parent folders is resolved by the system as usual, and a
// file there makes the creation fail.
enum class AncestorStep { Present, Create, Fail };
AncestorStep ancestor_step(const AttributesRead& read);

// list_folder lists a plain folder only; a link is never entered.
Status check_listable(std::uint32_t attributes);
// remove_tree_inside acts inside a plain folder only: a link is never passed
// through, and anything else has nothing inside.
Status check_removal_inside(std::uint32_t attributes);

// remove_tree: a link goes as itself and is never entered, a plain folder is
// emptied and then removed, anything else is a file.
enum class Removal { AsLink, AsFolder, AsFile };
Removal removal_of(std::uint32_t attributes);
// The attributes a file gets before it is deleted: its own without the
// read-only, folder and reparse-point bits (no bits left is spelled
// "normal"); none when the file is not read-only or is not deleted as a file.
std::optional<std::uint32_t> attributes_before_delete(std::uint32_t attributes);
// A folder this many levels below the path given to remove_tree is left
// behind instead of entered: a walk through handles knows no path length
// limit, and a tree of any depth must not exhaust the stack.
inline constexpr std::size_t deepest_removal_level = 256;
bool may_enter_folder(std::size_t level);
// An object that cannot be opened is left behind, unless it is missing.
bool open_failure_leaves_object(std::uint32_t error);

// Deleting an object through a handle to it (opened with DELETE) marks it
// for deletion, in one of two ways, tried in this order:
// - the POSIX disposition (FileDispositionInfoEx with the flags delete,
//   POSIX semantics and ignore read-only): the name goes at once, even while
//   others still hold the object open with delete sharing, so its folder
//   can go in the same pass; and a read-only bit does not stand in the way;
// - the legacy disposition (FileDispositionInfo): the name stays until the
//   last handle is closed, and a read-only file is refused.
enum class DeleteDisposition { Posix, Legacy };
inline constexpr DeleteDisposition first_disposition = DeleteDisposition::Posix;
// The disposition to try after `tried` was refused with `error`; none when
// that refusal is the answer. Only a refusal of the POSIX disposition itself
// moves on: older Windows and file systems without POSIX semantics answer
// "invalid parameter", "not supported" or "invalid function". An answer
// about the object (access denied, in use, folder not empty, missing)
// would be the same the legacy way, and is the answer.
std::optional<DeleteDisposition> disposition_after(DeleteDisposition tried, std::uint32_t error);
// Marks an object for deletion, trying the dispositions in order: `mark`
// sets one and answers 0 when the system took it, otherwise the system's
// error code. When every disposition tried was refused, the error is the
// last refusal, named after the call that gave it.
Status mark_for_deletion(const std::function<std::uint32_t(DeleteDisposition)>& mark);

}  // namespace toravine
