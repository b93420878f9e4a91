// Whether a folder holds exactly an install manifest's files: every entry's
// file with its size and digest, and nothing else (no other file, no folder
// the manifest does not imply, no link).
#pragma once

#include <string_view>

#include "fs/fsops.h"
#include "payload/folder_check.h"
#include "payload/manifest.h"

namespace toravine {

// The folder itself must be a plain folder; its files are hashed on up to
// four threads.
bool folder_matches_manifest(const FsOps& fs, std::string_view folder, const InstallManifest& manifest);
// The same check, saying what differs or could not be read.
FolderCheck check_folder_against_manifest(const FsOps& fs, std::string_view folder, const InstallManifest& manifest);
// Only the names below `folder`: each item a plain file the manifest names
// or a plain folder some entry lies in; `prefix` is the folder's own path in
// manifest form ("" or "data/").
bool tree_matches_manifest(const FsOps& fs, std::string_view folder, std::string_view prefix,
                           const InstallManifest& manifest);
FolderCheck check_tree_against_manifest(const FsOps& fs, std::string_view folder, std::string_view prefix,
                                        const InstallManifest& manifest);

}  // namespace toravine
