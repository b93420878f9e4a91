/*
 * Takes a machine-wide installation away again. uninstall_machine passes its gates in order
 * (elevation, folder lookups, machine lock, identity of the running exe, no running session) and
 * changes no registration before all have passed. remove_installation then undoes the registration
 * and deletes the folder tree in two passes, with move_files_in_use between them to carry stubborn
 * files out of the way. What survives is collected in one list whose order matters, because it is
 * handed on for deletion at restart in that order.
 */
#include "machine/machine_uninstall.h"

#include <algorithm>
#include <string>
#include <vector>

#include "machine/machine_lock.h"
#include "base/names.h"
#include "machine/registration.h"
#include "fs/winpath.h"

namespace toravine {

namespace {

constexpr std::string_view installation_folder_name = "Toravine";
constexpr std::string_view installed_exe_name = "Toravine.exe";
constexpr std::string_view removed_folder_prefix = "Toravine.removed-";

bool any_session_running(const std::vector<RunState>& states) {
    // Unknown counts as running too: a marker that could not be read must not let the removal go
    // ahead. An empty list gives false.
    return std::any_of(states.begin(), states.end(), [](RunState state) { return state != RunState::NotRunning; });
}

Status remove_shortcut(const Machine& machine) {
    const auto programs = machine.common_programs_dir();
    if (!programs) return fail(programs.error());
    return machine.remove_file_if_present(winpath::join(*programs, shortcut_file_name));
}

// Files that could not be deleted are moved into a fresh removed folder,
// named by their position in the leftover list, so that the installation
// folder itself can go now. Returns the moved files and then the removed
// folder, or nothing when no file could be moved.
std::vector<std::string> move_files_in_use(const FsOps& fs, std::string_view program_files,
                                           const std::vector<std::string>& leftovers) {
    // The removed folder is a sibling of the installation folder, not inside it, so the second
    // removal pass does not meet the moved files again.
    const std::string removed = winpath::join(program_files, std::string(removed_folder_prefix) + random_suffix());
    if (!fs.create_folder(removed, installation_descriptor)) return {};

    std::vector<std::string> moved;
    for (std::size_t n = 0; n < leftovers.size(); ++n) {
        const auto kind = fs.path_kind(leftovers[n]);
        // Folders among the leftovers are skipped: once their files are out, the second pass can
        // delete them.
        if (!kind || *kind != PathKind::File) continue;
        // The index keeps names distinct when two subfolders hold files of the same name. Skipped
        // entries leave gaps: with a folder at 1, files 0 and 2 become "0" and "2".
        std::string target = winpath::join(removed, std::to_string(n));
        if (fs.move_path(leftovers[n], target)) moved.push_back(std::move(target));
    }
    if (moved.empty()) {
        fs.remove_tree(removed);
    } else {
        // Last on purpose: the restart deletes in list order, and a folder can go only once it is
        // empty.
        moved.push_back(removed);
    }
    return moved;
}

}  // namespace

std::string installed_exe_path(std::string_view program_files) {
    return winpath::join(winpath::join(program_files, installation_folder_name), installed_exe_name);
}

ResultCode remove_installation(const Machine& machine, const FsOps& fs, std::string_view program_files) {
    // Failures are noted, not returned, so one failed step does not keep the later ones from
    // running.
    const bool firewall_failed = !remove_our_firewall_rules(machine);
    const bool shortcut_failed = !remove_shortcut(machine);
    const bool entry_failed = !machine.delete_uninstall_entry();

    const std::string installation = winpath::join(program_files, installation_folder_name);
    std::vector<std::string> restart_list;
    const std::vector<std::string> first_pass = fs.remove_tree(installation);
    if (!first_pass.empty()) {
        restart_list = move_files_in_use(fs, program_files, first_pass);
        std::vector<std::string> second_pass = fs.remove_tree(installation);
        // The folder is added only when something is left; an empty second pass means it is gone
        // and needs no restart entry.
        if (!second_pass.empty()) append_unless_listed(second_pass, installation);
        restart_list.insert(restart_list.end(), second_pass.begin(), second_pass.end());
    }
    delete_at_reboot_in_order(machine, restart_list);

    // A failed registration step outranks a pending restart: the paths are already scheduled by
    // then, but the code returned names the step.
    if (firewall_failed) return code::firewall_failed;
    if (shortcut_failed) return code::shortcut_failed;
    if (entry_failed) return code::uninstall_entry_failed;
    return restart_list.empty() ? code::success : code::success_restart_pending;
}

ResultCode uninstall_machine(const Machine& machine, const FsOps& fs, const ExeInFolder& exe_in_folder,
                             const LockWait& wait) {
    if (!machine.is_elevated()) return code::not_elevated;
    const auto program_files = machine.program_files_dir();
    const auto exe = machine.current_exe();
    if (!program_files || !exe) return code::internal;
    // Held to the end: an install started meanwhile waits for the removal.
    const auto lock = take_machine_lock(machine, *program_files, wait);
    if (!lock) return lock.error();
    if (!exe_in_folder(*exe, winpath::join(*program_files, installation_folder_name), installed_exe_name)) {
        return code::not_installed_copy;
    }
    // Asked only while the lock is held. States that cannot be obtained at all are treated like a
    // running copy.
    const auto states = machine.session_run_states();
    if (!states || any_session_running(*states)) return code::app_running;
    return remove_installation(machine, fs, program_files.value());
}

}  // namespace toravine
