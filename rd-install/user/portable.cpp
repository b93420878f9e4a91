#include "user/portable.h"

#include <algorithm>
#include <memory>

#include "fs/acl.h"
#include "payload/extract.h"
#include "payload/folder_match.h"
#include "base/names.h"
#include "fs/winpath.h"

namespace toravine {

namespace {

constexpr std::string_view product_folder_name = "Toravine";
constexpr std::string_view app_folder_name = "app";
constexpr std::string_view quarantine_marker = ".bad-";
constexpr std::string_view staging_marker = ".tmp-";

// Fresh copy: digest first, then a private staging folder moved into place.
std::expected<std::string, ResultCode> extract_fresh(const FsOps& fs, const std::string& app, const std::string& target,
                                                     const std::string& version, const EmbeddedPayload& payload) {
    const auto verified = verify_payload(payload);
    if (!verified) return std::unexpected(code::payload_damaged);

    const std::string staging = winpath::join(app, version + std::string(staging_marker) + random_suffix());
    if (!fs.create_folder(staging, user_app_folder_sddl)) return std::unexpected(code::folder_operation_failed);

    if (const FlowStatus extracted = extract_verified_to_folder(fs, staging, *verified); !extracted) {
        fs.remove_tree(staging);
        return std::unexpected(extracted.error());
    }
    if (!fs.move_path(staging, target)) {
        // Another launcher may have won the race: its folder is accepted only
        // if it holds exactly the manifest's files.
        fs.remove_tree(staging);
        if (!folder_matches_manifest(fs, target, payload.manifest)) {
            return std::unexpected(code::folder_operation_failed);
        }
    }
    clean_stale_versions(fs, app, payload.manifest.version);
    return target;
}

// Waits for the other launchers of this user to be done with the version
// folder. No lock means going on without one: an error says the lock cannot
// be had at all, and a holder that takes longer than the limit must not hold
// up this start for good.
std::unique_ptr<FileLock> take_deploy_lock(const FsOps& fs, const std::string& app, const DeployWait& wait) {
    const std::string path = winpath::join(app, deploy_lock_name);
    auto lock = wait_for_lock([&] { return fs.try_lock_file(path); }, wait);
    return lock ? std::move(*lock) : nullptr;
}

}  // namespace

std::expected<std::string, ResultCode> deploy_portable(const FsOps& fs, std::string_view local_app_data,
                                                       const EmbeddedPayload& payload, const FolderTrust& trusted,
                                                       const DeployWait& wait) {
    const std::string product = winpath::join(local_app_data, product_folder_name);
    if (const FlowStatus made = ensure_dir(fs, product, std::nullopt); !made) return std::unexpected(made.error());
    const std::string app = winpath::join(product, app_folder_name);
    if (const FlowStatus made = ensure_dir(fs, app, user_app_folder_sddl); !made) {
        return std::unexpected(made.error());
    }
    if (!trusted(app)) return std::unexpected(code::folder_untrusted);

    // Everything from the first look at the version folder to the answer
    // happens under the lock: the folder this launcher judges is the folder
    // it reuses or moves aside, and a folder another launcher has just put in
    // place is judged afresh rather than by what was there before.
    const std::unique_ptr<FileLock> lock = take_deploy_lock(fs, app, wait);

    const std::string version = payload.manifest.version.text();
    const std::string target = winpath::join(app, version);
    const auto kind = fs.path_kind(target);
    if (!kind) return std::unexpected(code::folder_untrusted);

    if (*kind != PathKind::Missing) {
        if (*kind == PathKind::Folder && trusted(target) && folder_matches_manifest(fs, target, payload.manifest)) {
            clean_stale_versions(fs, app, payload.manifest.version);
            return target;
        }
        // Whatever is there (a file, a link, an untrusted or damaged folder)
        // is moved aside as itself and deleted, never written into.
        const std::string bad = winpath::join(app, version + std::string(quarantine_marker) + random_suffix());
        if (!fs.move_path(target, bad)) return std::unexpected(code::folder_operation_failed);
        fs.remove_tree(bad);
    }
    return extract_fresh(fs, app, target, version, payload);
}

FlowStatus ensure_dir(const FsOps& fs, std::string_view path, std::optional<std::string_view> sddl) {
    const auto kind = fs.path_kind(path);
    if (!kind) return std::unexpected(code::folder_untrusted);
    if (*kind == PathKind::Folder) return {};
    if (*kind != PathKind::Missing) return std::unexpected(code::folder_untrusted);

    const Status created = sddl ? fs.create_folder(path, *sddl) : fs.create_plain_folder(path);
    if (created) return {};
    // Someone else may have created it in the meantime.
    const auto again = fs.path_kind(path);
    if (again && *again == PathKind::Folder) return {};
    return std::unexpected(code::folder_operation_failed);
}

// A stale folder that is in use (an older app still running from it) stays
// until a later start; no start waits for it.
void clean_stale_versions(const FsOps& waiting_fs, std::string_view app_folder, const Version& version) {
    const FsOps& fs = waiting_fs.without_waiting();
    const auto items = fs.list_folder(app_folder);
    if (!items) return;
    for (const FolderItem& item : *items) {
        std::string_view base = item.name;
        bool quarantined = false;
        if (const auto at = base.find(quarantine_marker); at != std::string_view::npos) {
            base = base.substr(0, at);
            quarantined = true;
        } else if (const auto tmp = base.find(staging_marker); tmp != std::string_view::npos) {
            base = base.substr(0, tmp);
        }
        const auto found = parse_version_numbers(base);
        if (!found) continue;
        // Same-version staging folders may belong to a launcher extracting
        // right now, and newer versions to a newer launcher: both stay.
        if (*found < version || (*found == version && quarantined)) {
            fs.remove_tree(winpath::join(app_folder, item.name));
        }
    }
}

}  // namespace toravine
