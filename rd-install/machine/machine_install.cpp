#include "machine/machine_install.h"

#include <algorithm>
#include <string>
#include <vector>

#include "fs/acl.h"
#include "payload/extract.h"
#include "payload/folder_match.h"
#include "machine/machine_lock.h"
#include "machine/machine_uninstall.h"
#include "base/names.h"
#include "machine/registration.h"
#include "fs/winpath.h"

namespace toravine {

namespace {

constexpr std::string_view installation_folder_name = "Toravine";
constexpr std::string_view staging_folder_name = "Toravine.staging";
constexpr std::string_view old_folder_prefix = "Toravine.old-";
constexpr std::string_view untrusted_folder_prefix = "Toravine.untrusted-";
constexpr std::string_view installed_exe_name = "Toravine.exe";

// While the new files are extracted, checked, swapped in and registered,
// only SYSTEM and the administrators may open them: no normal user can hold
// one and so keep the folder from moving into place or out again. The
// installation descriptor, with its read access for everybody, comes once
// the folder is in place and registered.
constexpr std::string_view staging_descriptor = "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

std::string normalised_for_containment(std::string_view path) {
    std::string text(path);
    std::replace(text.begin(), text.end(), '/', '\\');
    if (text.starts_with("\\\\?\\")) text.erase(0, 4);
    while (!text.empty() && text.back() == '\\') text.pop_back();
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

enum class ExistingFolder { None, Trusted, Untrusted };

// Nobody but the trusted principals, the user and the executable's owner
// may have changed the running executable or any folder above it.
bool exe_path_trusted(const Machine& machine, std::string_view exe) {
    const auto sid = machine.user_sid();
    const auto security = machine.read_security(exe);
    if (!sid || !security) return false;
    const auto owner = sddl_owner(security->sddl);
    if (!owner) return false;
    const std::string extra[] = {*sid, *owner};
    const SecurityReader reader = [&](std::string_view path) { return machine.read_security(path); };
    return check_path_chain(reader, exe, extra).kind == ChainVerdict::Kind::Trusted;
}

bool newer_than(const std::optional<Version>& found, const Version& carried) {
    return found && *found > carried;
}

// The checks that may refuse the installation; none of them changes anything.
struct Plan {
    std::unique_ptr<FileLock> lock;  // held until the flow returns
    std::string program_files;
    std::string installation;
    std::string staging;
    ExistingFolder existing = ExistingFolder::None;
    std::optional<UninstallEntry> previous_entry;
    std::optional<VerifiedPayload> verified;  // always set once the checks passed
};

std::expected<Plan, ResultCode> check_everything(const Machine& machine, const FsOps& fs,
                                                 const EmbeddedPayload* payload,
                                                 const ProtectedFolderCheck& protected_folder, const LockWait& wait) {
    if (!machine.is_elevated()) return std::unexpected(code::not_elevated);
    if (payload == nullptr) return std::unexpected(code::no_payload);
    const Version& carried = payload->manifest.version;

    const auto program_files = machine.program_files_dir();
    const auto exe = machine.current_exe();
    const auto exe_folder = exe ? winpath::parent(*exe) : std::nullopt;
    if (!program_files || !exe || !exe_folder) return std::unexpected(code::internal);
    Plan plan;
    plan.program_files = *program_files;
    plan.installation = winpath::join(*program_files, installation_folder_name);
    plan.staging = winpath::join(*program_files, staging_folder_name);
    // Everything from here to the last change happens under the lock, so a
    // second run never judges or touches what this one is changing.
    auto lock = take_machine_lock(machine, *program_files, wait);
    if (!lock) return std::unexpected(lock.error());
    plan.lock = std::move(*lock);

    // The rules of place, drive and path judge the path this run was started
    // under and the one the system resolves from the opened file alike: a
    // drive letter made by SUBST passes as a fixed drive, and the folders
    // above the real location are the ones that matter. The path as started
    // is judged first, so that an executable refused there (one on a share,
    // say) is refused for that whatever its real path would be.
    if (path_is_within(*exe_folder, *program_files)) return std::unexpected(code::not_installed_copy);
    if (!machine.is_on_fixed_drive(*exe_folder)) return std::unexpected(code::not_local_fixed_drive);
    const auto real_exe = machine.final_path(*exe);
    const auto real_folder = real_exe ? winpath::parent(*real_exe) : std::nullopt;
    if (!real_exe || !real_folder) return std::unexpected(code::internal);
    const bool moved = !winpath::same_components(*real_exe, *exe);
    if (moved && path_is_within(*real_folder, *program_files)) return std::unexpected(code::not_installed_copy);
    if (moved && !machine.is_on_fixed_drive(*real_folder)) return std::unexpected(code::not_local_fixed_drive);
    if (!exe_path_trusted(machine, *exe) || (moved && !exe_path_trusted(machine, *real_exe))) {
        return std::unexpected(code::path_check_failed);
    }
    if (!machine.exe_path_acceptable(*exe)) return std::unexpected(code::path_refused);
    const auto verified = verify_payload(*payload);
    if (!verified) return std::unexpected(code::payload_damaged);
    plan.verified.emplace(*verified);

    const auto kind = fs.path_kind(plan.installation);
    if (!kind) return std::unexpected(code::folder_untrusted);
    switch (*kind) {
        case PathKind::Missing:
            plan.existing = ExistingFolder::None;
            break;
        case PathKind::Folder:
            plan.existing = protected_folder(plan.installation) ? ExistingFolder::Trusted : ExistingFolder::Untrusted;
            break;
        case PathKind::File:
        case PathKind::Link:
            return std::unexpected(code::folder_untrusted);
    }

    const auto states = machine.session_run_states();
    if (!states ||
        std::any_of(states->begin(), states->end(), [](RunState state) { return state != RunState::NotRunning; })) {
        return std::unexpected(code::app_running);
    }

    const auto pending = machine.pending_file_renames();
    if (!pending) return std::unexpected(code::uninstall_entry_failed);
    for (const std::string& path : *pending) {
        if (path_is_within(path, plan.installation) || path_is_within(path, plan.staging)) {
            return std::unexpected(code::pending_rename_conflict);
        }
    }

    auto entry = machine.read_uninstall_entry();
    if (!entry) return std::unexpected(code::uninstall_entry_failed);
    plan.previous_entry = std::move(*entry);
    if (plan.previous_entry && newer_than(parse_version_numbers(plan.previous_entry->display_version), carried)) {
        return std::unexpected(code::newer_installed);
    }

    if (plan.existing == ExistingFolder::Trusted) {
        const std::string installed_exe = winpath::join(plan.installation, installed_exe_name);
        const auto exe_kind = fs.path_kind(installed_exe);
        if (exe_kind && *exe_kind == PathKind::File) {
            const auto version = machine.exe_version(installed_exe);
            if (!version || !*version) return std::unexpected(code::folder_untrusted);
            if (newer_than(*version, carried)) return std::unexpected(code::newer_installed);
        }
    }
    return plan;
}

// A staging folder left by an interrupted run goes first; then a fresh one
// with the installation's descriptor receives the verified files.
FlowStatus fill_staging(const FsOps& fs, const std::string& staging, const VerifiedPayload& payload) {
    const auto kind = fs.path_kind(staging);
    if (!kind || *kind == PathKind::Link) return std::unexpected(code::folder_untrusted);
    if (*kind != PathKind::Missing && !fs.remove_tree(staging).empty()) {
        return std::unexpected(code::folder_operation_failed);
    }
    if (!fs.create_folder(staging, staging_descriptor)) return std::unexpected(code::folder_operation_failed);
    FlowStatus extracted = extract_verified_to_folder(fs, staging, payload);
    if (!extracted) fs.remove_tree(staging);
    return extracted;
}

// Says whether a file differed or could not be read: a file another program
// holds is not a damaged one, and the person reading the log acts on that.
std::string check_failed_notice(std::string_view what_happened, const FolderCheck& check) {
    return "Toravine setup: " + std::string(what_happened) + ": " + check.describe() + ".";
}

std::string moved_aside_notice(std::string_view installation, std::string_view untrusted) {
    return "Toravine setup: the existing install folder " + std::string(installation) +
           " failed the trust checks and was moved aside, unread, to " + std::string(untrusted) +
           ". Inspect it, then delete it.";
}

// Takes a swapped-in folder that turned out wrong out of place again, before
// anything was registered for it. It goes to a name of its own first, so
// that what cannot be deleted now waits for the restart under that name and
// never under the installation's, which would refuse every later install
// until then. The previous installation (if trusted) comes back; should it
// not, the new files go back into place with the installation's descriptor,
// as restore_previous does, since the registration still names the folder.
void take_back_swap(const Machine& machine, const FsOps& fs, const Plan& plan, const std::string& old_folder) {
    const std::string wrong = winpath::join(plan.program_files, std::string(failed_folder_prefix) + random_suffix());
    if (!fs.move_path(plan.installation, wrong)) {
        if (plan.existing == ExistingFolder::Trusted) {
            machine.report_event(previous_left_aside_notice(plan.installation, old_folder));
        }
        return;
    }
    if (plan.existing == ExistingFolder::Trusted && !fs.move_path(old_folder, plan.installation)) {
        machine.report_event(previous_left_aside_notice(plan.installation, old_folder));
        if (fs.move_path(wrong, plan.installation)) {
            (void)fs.set_folder_security(plan.installation, installation_descriptor);
            return;
        }
    }
    (void)remove_now_or_at_restart(machine, fs, wrong);
}

// Takes a registered installation that had no trusted predecessor away
// again: out of place first, under a name of its own (see take_back_swap),
// then its registration, then its files.
void withdraw_new_installation(const Machine& machine, const FsOps& fs, const Plan& plan) {
    const std::string failed = winpath::join(plan.program_files, std::string(failed_folder_prefix) + random_suffix());
    const bool moved_out = fs.move_path(plan.installation, failed).has_value();
    (void)remove_installation(machine, fs, plan.program_files);
    if (moved_out) (void)remove_now_or_at_restart(machine, fs, failed);
}

// Undoes a registration that failed or a folder that could not be opened to
// everybody: the previous state comes back.
void undo_registration(const Machine& machine, const FsOps& fs, const Plan& plan, const std::string& old_folder) {
    if (plan.existing == ExistingFolder::Trusted) {
        restore_previous(machine, fs, plan.program_files, plan.installation, old_folder, plan.previous_entry);
    } else {
        withdraw_new_installation(machine, fs, plan);
    }
}

}  // namespace

bool path_is_within(std::string_view path, std::string_view folder) {
    const std::string p = normalised_for_containment(path);
    const std::string f = normalised_for_containment(folder);
    if (f.empty()) return false;
    return p == f || (p.size() > f.size() && p.starts_with(f) && p[f.size()] == '\\');
}

ResultCode install_machine(const Machine& machine, const FsOps& fs, const EmbeddedPayload* payload,
                           const ProtectedFolderCheck& protected_folder, const LockWait& wait) {
    auto plan = check_everything(machine, fs, payload, protected_folder, wait);
    if (!plan) return plan.error();
    const std::string& installation = plan->installation;
    const std::string& staging = plan->staging;
    const InstallManifest& manifest = payload->manifest;

    if (const FlowStatus filled = fill_staging(fs, staging, *plan->verified); !filled) return filled.error();
    // The staging name is fixed, so a run that takes no lock (an older
    // release, say) may have cleared or refilled it meanwhile: only a folder
    // holding exactly the manifest's files goes into place.
    if (const FolderCheck staged = check_folder_against_manifest(fs, staging, manifest); !staged.matches()) {
        machine.report_event(check_failed_notice("the staged files were not installed", staged));
        fs.remove_tree(staging);
        return code::folder_operation_failed;
    }

    const std::string old_folder = winpath::join(plan->program_files, std::string(old_folder_prefix) + random_suffix());
    std::optional<std::string> moved_aside;
    if (plan->existing == ExistingFolder::Trusted) {
        if (!fs.move_path(installation, old_folder)) {
            fs.remove_tree(staging);
            return code::folder_operation_failed;
        }
        if (!fs.move_path(staging, installation)) {
            if (!fs.move_path(old_folder, installation)) {
                machine.report_event(previous_left_aside_notice(installation, old_folder));
            }
            fs.remove_tree(staging);
            return code::folder_operation_failed;
        }
    } else {
        if (plan->existing == ExistingFolder::Untrusted) {
            std::string untrusted =
                winpath::join(plan->program_files, std::string(untrusted_folder_prefix) + random_suffix());
            // Renamed through the examined handle; its contents are never opened.
            if (!fs.rename_folder(installation, untrusted)) {
                fs.remove_tree(staging);
                return code::untrusted_not_moved_aside;
            }
            machine.report_event(moved_aside_notice(installation, untrusted));
            moved_aside = std::move(untrusted);
        }
        if (!fs.move_path(staging, installation)) {
            fs.remove_tree(staging);
            return code::folder_operation_failed;
        }
    }
    // Between the check and the swap the staging folder was open to such a
    // run once more; under its final name it is not.
    if (const FolderCheck placed = check_folder_against_manifest(fs, installation, manifest); !placed.matches()) {
        machine.report_event(check_failed_notice("the new installation was taken back", placed));
        take_back_swap(machine, fs, *plan, old_folder);
        return code::folder_operation_failed;
    }

    const ResultCode registered = register_installation(machine, installation, manifest);
    if (registered != code::success) {
        undo_registration(machine, fs, *plan, old_folder);
        return registered;
    }
    // Only now may everybody read and run the files.
    if (!fs.set_folder_security(installation, installation_descriptor)) {
        undo_registration(machine, fs, *plan, old_folder);
        return code::folder_operation_failed;
    }
    if (moved_aside) (void)machine.record_moved_aside(*moved_aside);

    if (plan->existing != ExistingFolder::Trusted) return code::success;
    return remove_now_or_at_restart(machine, fs, old_folder) ? code::success_restart_pending : code::success;
}

}  // namespace toravine
