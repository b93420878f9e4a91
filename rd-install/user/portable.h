// The per-user copy of the application: one verified folder per version
// under <LocalAppData>\Toravine\app.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/codes.h"
#include "payload/folder_match.h"
#include "fs/fsops.h"
#include "base/lock.h"
#include "payload/payload.h"

namespace toravine {

using FolderTrust = std::function<bool(std::string_view path)>;

// Launchers of one user that start together take turns on the version folder:
// each takes the lock file `app\deploy.lock` before it looks at the folder and
// keeps it until it has its answer, so no launcher acts on what another one is
// changing or has just changed. A launcher that cannot get the lock within
// `limit` (or cannot take it at all) goes on without it.
using DeployWait = LockWait;

inline constexpr std::string_view deploy_lock_name = "deploy.lock";

std::expected<std::string, ResultCode> deploy_portable(const FsOps& fs, std::string_view local_app_data,
                                                       const EmbeddedPayload& payload, const FolderTrust& trusted,
                                                       const DeployWait& wait = {});

// The error is 15 or 18. With no descriptor the folder gets default security.
FlowStatus ensure_dir(const FsOps& fs, std::string_view path, std::optional<std::string_view> sddl);
void clean_stale_versions(const FsOps& fs, std::string_view app_folder, const Version& version);

}  // namespace toravine
