/*
 * Wraps another FsOps and repeats calls whose refusal may pass, all under the one wait_ setting.
 * Plain queries are judged by their error alone, moves also by what is at the target, and removals
 * by the paths they leave behind. Creating, writing, flushing and locking go straight to inner_.
 */
#include "fs/retrying_fsops.h"

#include <algorithm>

#include "base/ascii.h"
#include "fs/winpath.h"

namespace toravine {

namespace {

// Whether `path` is `file` itself or a folder it lies in (components
// compared without regard to letter case).
bool is_or_holds(std::string_view path, std::string_view file) {
    const auto outer = winpath::components(path);
    const auto inner = winpath::components(file);
    // The size test must come before std::equal, which gets no end for `inner` and would read past
    // it. An empty `outer` would match every file. Whole components are compared, so "C:\App"
    // holds "c:\app\run.exe" but "C:\Ap" does not.
    if (outer.empty() || outer.size() > inner.size()) return false;
    return std::equal(outer.begin(), outer.end(), inner.begin(), [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return ascii_lower(x) == ascii_lower(y);
               });
    });
}

}  // namespace

bool RetryingFsOps::worth_waiting_for(const std::vector<std::string>& left) const {
    // An empty list gives false, which ends the retrying after a full removal. With
    // "C:\App\run.exe" in use for good, leaving that file and "C:\App" is not waited on, but
    // "C:\App\log.txt" beside them is.
    return std::any_of(left.begin(), left.end(), [&](const std::string& path) {
        return std::none_of(in_use_for_good_.begin(), in_use_for_good_.end(),
                            [&](const std::string& file) { return is_or_holds(path, file); });
    });
}

Result<PathKind> RetryingFsOps::path_kind(std::string_view path) const {
    return retry_on_hold<Result<PathKind>>([&] { return inner_.path_kind(path); }, wait_);
}

Status RetryingFsOps::create_folder(std::string_view path, std::string_view sddl) const {
    return inner_.create_folder(path, sddl);
}

Status RetryingFsOps::set_folder_security(std::string_view path, std::string_view sddl) const {
    return retry_on_hold<Status>([&] { return inner_.set_folder_security(path, sddl); }, wait_);
}

Status RetryingFsOps::create_plain_folder(std::string_view path) const {
    return inner_.create_plain_folder(path);
}

WriteOutcome RetryingFsOps::write_file(ByteReader& source, std::string_view path, const ManifestEntry& entry) const {
    return inner_.write_file(source, path, entry);
}

bool RetryingFsOps::file_matches(std::string_view path, const ManifestEntry& entry) const {
    // Goes through compare_file because a plain bool would hide the error that the retry needs to
    // see. An error still there at the end counts as no match.
    return compare_file(path, entry).value_or(false);
}

Result<bool> RetryingFsOps::compare_file(std::string_view path, const ManifestEntry& entry) const {
    return retry_on_hold<Result<bool>>([&] { return inner_.compare_file(path, entry); }, wait_);
}

Status RetryingFsOps::flush_written_files(std::string_view folder) const { return inner_.flush_written_files(folder); }

Status RetryingFsOps::move_unless_target_exists(const std::function<Status()>& move, std::string_view to) const {
    const std::function<bool(const Status&)> held = [&](const Status& moved) {
        // Success is tested first, since there is an error to read only after a refusal.
        if (moved || !is_hold_error(moved.error())) return false;
        // Asks inner_ rather than this object's own path_kind, so that a hold on the target does
        // not start a second wait inside this one. If the query fails, the move is not repeated
        // and its own refusal is the answer.
        const auto target = inner_.path_kind(to);
        return target && *target == PathKind::Missing;
    };
    return retry_while_held<Status>(move, held, wait_);
}

Status RetryingFsOps::move_path(std::string_view from, std::string_view to) const {
    return move_unless_target_exists([&] { return inner_.move_path(from, to); }, to);
}

Status RetryingFsOps::rename_folder(std::string_view from, std::string_view to) const {
    return move_unless_target_exists([&] { return inner_.rename_folder(from, to); }, to);
}

std::vector<std::string> RetryingFsOps::remove_tree(std::string_view path) const {
    return retry_while_held<std::vector<std::string>>(
        [&] { return inner_.remove_tree(path); },
        [&](const std::vector<std::string>& left) { return worth_waiting_for(left); }, wait_);
}

Result<std::vector<std::string>> RetryingFsOps::remove_tree_inside(std::string_view folder,
                                                                   std::string_view name) const {
    using Answer = Result<std::vector<std::string>>;
    return retry_while_held<Answer>(
        [&] { return inner_.remove_tree_inside(folder, name); },
        [&](const Answer& left) { return left ? worth_waiting_for(*left) : is_hold_error(left.error()); }, wait_);
}

Result<std::vector<FolderItem>> RetryingFsOps::list_folder(std::string_view path) const {
    return retry_on_hold<Result<std::vector<FolderItem>>>([&] { return inner_.list_folder(path); }, wait_);
}

Result<std::unique_ptr<FileLock>> RetryingFsOps::try_lock_file(std::string_view path) const {
    // A lock held by someone else comes back as null, not as an error, and is handed on at once
    // without waiting.
    return inner_.try_lock_file(path);
}

}  // namespace toravine
