// The per-user copy of the application: one verified folder per version
// under <LocalAppData>\Toravine\app.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "codes.h"
#include "fsops.h"
#include "payload.h"

namespace toravine {

using FolderTrust = std::function<bool(std::string_view path)>;

std::expected<std::string, ResultCode> deploy_portable(const FsOps& fs, std::string_view local_app_data,
                                                       const EmbeddedPayload& payload, const FolderTrust& trusted);

// code::flow_success, 15 or 18. With no descriptor the folder gets default security.
ResultCode ensure_dir(const FsOps& fs, std::string_view path, std::optional<std::string_view> sddl);
bool folder_matches_manifest(const FsOps& fs, std::string_view folder, const InstallManifest& manifest);
bool tree_matches_manifest(const FsOps& fs, std::string_view folder, std::string_view prefix,
                           const InstallManifest& manifest);
void clean_stale_versions(const FsOps& fs, std::string_view app_folder, const Version& version);

}  // namespace toravine
