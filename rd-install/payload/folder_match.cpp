#include "payload/folder_match.h"

#include <algorithm>

#include "payload/files_check.h"
#include "fs/winpath.h"

namespace toravine {

namespace {

bool starts_with_path_folder(const InstallManifest& manifest, std::string_view folder_prefix) {
    return std::any_of(manifest.entries.begin(), manifest.entries.end(),
                       [&](const ManifestEntry& entry) { return entry.path.starts_with(folder_prefix); });
}

bool names_a_manifest_file(const InstallManifest& manifest, std::string_view rel) {
    // Entries are sorted by path bytes, so a binary search finds an exact match.
    const auto it = std::lower_bound(manifest.entries.begin(), manifest.entries.end(), rel,
                                     [](const ManifestEntry& entry, std::string_view key) { return entry.path < key; });
    return it != manifest.entries.end() && it->path == rel;
}

}  // namespace

bool folder_matches_manifest(const FsOps& fs, std::string_view folder, const InstallManifest& manifest) {
    const auto kind = fs.path_kind(folder);
    if (!kind || *kind != PathKind::Folder) return false;
    if (!tree_matches_manifest(fs, folder, "", manifest)) return false;
    return all_files_match(fs, folder, manifest.entries, check_thread_count());
}

bool tree_matches_manifest(const FsOps& fs, std::string_view folder, std::string_view prefix,
                           const InstallManifest& manifest) {
    const auto items = fs.list_folder(folder);
    if (!items) return false;
    for (const FolderItem& item : *items) {
        if (!item.name_valid || !item.kind) return false;
        const std::string rel = std::string(prefix) + item.name;
        switch (*item.kind) {
            case PathKind::Folder: {
                const std::string sub_prefix = rel + "/";
                if (!starts_with_path_folder(manifest, sub_prefix)) return false;
                if (!tree_matches_manifest(fs, winpath::join(folder, item.name), sub_prefix, manifest)) return false;
                break;
            }
            case PathKind::File:
                if (!names_a_manifest_file(manifest, rel)) return false;
                break;
            case PathKind::Link:
            case PathKind::Missing:
                return false;
        }
    }
    return true;
}

}  // namespace toravine
