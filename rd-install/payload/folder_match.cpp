#include "payload/folder_match.h"

#include <algorithm>
#include <string>

#include "payload/files_check.h"
#include "fs/winpath.h"

namespace toravine {

namespace {

// Entries are sorted by path bytes, so the paths that start with a prefix
// follow one another from the first path not below it.
bool starts_with_path_folder(const InstallManifest& manifest, std::string_view folder_prefix) {
    const auto it = std::lower_bound(
        manifest.entries.begin(), manifest.entries.end(), folder_prefix,
        [](const ManifestEntry& entry, std::string_view key) { return std::string_view(entry.path) < key; });
    return it != manifest.entries.end() && it->path.starts_with(folder_prefix);
}

bool names_a_manifest_file(const InstallManifest& manifest, std::string_view rel) {
    // Entries are sorted by path bytes, so a binary search finds an exact match.
    const auto it = std::lower_bound(manifest.entries.begin(), manifest.entries.end(), rel,
                                     [](const ManifestEntry& entry, std::string_view key) { return entry.path < key; });
    return it != manifest.entries.end() && it->path == rel;
}

// The system's answer for a diagnostic: its text and its number.
std::string error_text(const Error& error) {
    if (error.code == 0) return error.message.empty() ? "no reason given" : error.message;
    return (error.message.empty() ? std::string() : error.message + ", ") + "error " + std::to_string(error.code);
}

bool is_not_found(const Error& error) {
    return error.kind == ErrorKind::Win32 && (error.code == 2 || error.code == 3);  // file, path not found
}

}  // namespace

bool folder_matches_manifest(const FsOps& fs, std::string_view folder, const InstallManifest& manifest) {
    return check_folder_against_manifest(fs, folder, manifest).matches();
}

FolderCheck check_folder_against_manifest(const FsOps& fs, std::string_view folder, const InstallManifest& manifest) {
    const auto kind = fs.path_kind(folder);
    if (!kind) return FolderCheck::unreadable(std::string(folder), kind.error());
    if (*kind != PathKind::Folder) return FolderCheck::differs(std::string(folder));
    if (FolderCheck tree = check_tree_against_manifest(fs, folder, "", manifest); !tree.matches()) return tree;
    return check_all_files(fs, folder, manifest.entries, check_thread_count());
}

bool tree_matches_manifest(const FsOps& fs, std::string_view folder, std::string_view prefix,
                           const InstallManifest& manifest) {
    return check_tree_against_manifest(fs, folder, prefix, manifest).matches();
}

FolderCheck check_tree_against_manifest(const FsOps& fs, std::string_view folder, std::string_view prefix,
                                        const InstallManifest& manifest) {
    const auto items = fs.list_folder(folder);
    if (!items) {
        // A folder that is gone is a difference, not a read that failed.
        if (is_not_found(items.error())) return FolderCheck::differs(std::string(folder));
        return FolderCheck::unreadable(std::string(folder), items.error());
    }
    // The item's full path is only built when it is needed: to enter a
    // folder, or to name what did not match.
    const auto path_of = [&](const FolderItem& item) { return winpath::join(folder, item.name); };
    std::string rel(prefix);
    for (const FolderItem& item : *items) {
        if (!item.kind) return FolderCheck::unreadable(path_of(item), item.kind.error());
        if (!item.name_valid) return FolderCheck::differs(path_of(item));
        rel.resize(prefix.size());
        rel += item.name;
        switch (*item.kind) {
            case PathKind::Folder: {
                const std::string sub_prefix = rel + "/";
                if (!starts_with_path_folder(manifest, sub_prefix)) return FolderCheck::differs(path_of(item));
                if (FolderCheck sub = check_tree_against_manifest(fs, path_of(item), sub_prefix, manifest);
                    !sub.matches()) {
                    return sub;
                }
                break;
            }
            case PathKind::File:
                if (!names_a_manifest_file(manifest, rel)) return FolderCheck::differs(path_of(item));
                break;
            case PathKind::Link:
            case PathKind::Missing:
                return FolderCheck::differs(path_of(item));
        }
    }
    return {};
}

std::string FolderCheck::describe() const {
    switch (verdict) {
        case Verdict::Matches:
            return path + " matches the manifest";
        case Verdict::Differs:
            return path + " differs from the manifest";
        case Verdict::Unreadable:
            return path + " could not be read (" + (error ? error_text(*error) : std::string("no reason given")) + ")";
    }
    return path;
}

}  // namespace toravine
