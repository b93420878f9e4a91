/*
 * Writes, removes and restores what the machine records about an installation.
 * register_installation stops at its first failure and leaves the undo to its caller, while
 * restore_previous presses on through every failure, since it already runs after one. Both clear
 * our firewall rules before adding the pair from our_firewall_rules, so the pair is not doubled.
 * The removal helpers at the end build one list for deletion at restart, contents before folders,
 * and machine_uninstall.cpp uses them as well.
 */
#include "machine/registration.h"

#include <algorithm>

#include "base/names.h"
#include "machine/uninstall_entry.h"
#include "fs/winpath.h"

namespace toravine {

namespace {

constexpr std::string_view runner_file_name = "toravine_app.exe";
constexpr std::string_view installed_exe_name = "Toravine.exe";

FirewallRule udp_rule(std::string_view name, std::string_view port, std::string_view remote,
                      std::string_view installation_folder) {
    // The rule is bound to the runner executable in the given folder, so it must be rebuilt when
    // that folder changes.
    return FirewallRule{
        .name = std::string(name),
        .description = "Toravine",
        .grouping = std::string(firewall_grouping),
        .application = winpath::join(installation_folder, runner_file_name),
        .local_ports = std::string(port),
        .remote_addresses = std::string(remote),
        .profiles = 3,  // domain and private, never public
        .inbound = true,
        .allow = true,
        .enabled = true,
        .edge_traversal = false,
        .protocol = 17,  // UDP
    };
}

Status create_our_shortcut(const Machine& machine, std::string_view installation_folder) {
    const auto programs = machine.common_programs_dir();
    if (!programs) return fail(programs.error());
    return machine.create_shortcut(winpath::join(*programs, shortcut_file_name),
                                   winpath::join(installation_folder, installed_exe_name), installation_folder);
}

}  // namespace

// Both rules differ only in name, port and remote scope: sessions are accepted from any address,
// discovery only from the local subnet.
std::array<FirewallRule, 2> our_firewall_rules(std::string_view installation_folder) {
    return {udp_rule(session_rule_name, "38410", "*", installation_folder),
            udp_rule(discovery_rule_name, "38411", "LocalSubnet", installation_folder)};
}

ResultCode register_installation(const Machine& machine, std::string_view installation_folder,
                                 const InstallManifest& manifest) {
    if (!machine.write_uninstall_entry(uninstall_entry_for(installation_folder, manifest))) {
        return code::uninstall_entry_failed;
    }
    // A re-installation replaces its rules instead of adding copies.
    if (!remove_our_firewall_rules(machine)) return code::firewall_failed;
    // If the second rule fails, the first one stays in place.
    for (const FirewallRule& rule : our_firewall_rules(installation_folder)) {
        if (!machine.add_firewall_rule(rule)) return code::firewall_failed;
    }
    if (!create_our_shortcut(machine, installation_folder)) return code::shortcut_failed;
    return code::success;
}

Status remove_our_firewall_rules(const Machine& machine) {
    const auto rules = machine.list_firewall_rules();
    if (!rules) return fail(rules.error());
    Status last{};
    for (const FirewallRule& rule : *rules) {
        if (!is_own_rule(rule)) continue;
        // Removal goes by name and continues after a failure; only the latest error is kept, so
        // success means that each removal succeeded.
        if (auto removed = machine.remove_firewall_rule(rule.name); !removed) last = removed;
    }
    return last;
}

void restore_previous(const Machine& machine, const FsOps& fs, std::string_view program_files,
                      std::string_view installation_folder, std::string_view old_folder,
                      const std::optional<UninstallEntry>& previous_entry) {
    const std::string failed = winpath::join(program_files, std::string(failed_folder_prefix) + random_suffix());
    // The new folder has to leave first, because the previous one returns to the very same path. A
    // fresh random suffix keeps the name apart from earlier failed folders.
    const bool new_moved_out = fs.move_path(installation_folder, failed).has_value();
    // Short-circuits: when the new folder did not move, its place is still taken and the second
    // move is not tried.
    const bool previous_back = new_moved_out && fs.move_path(old_folder, installation_folder).has_value();
    if (!previous_back) {
        // Nobody else will ever look there: say where the previous files are.
        machine.report_event(previous_left_aside_notice(installation_folder, old_folder));
    }
    if (!previous_back) {
        // Without the previous files, the new ones are better than nothing,
        // and everybody must then be able to run them.
        const bool new_in_place = !new_moved_out || fs.move_path(failed, installation_folder).has_value();
        // The new files are in place either because they never left or because they were moved
        // back just now; only then is there a folder to set the descriptor on.
        if (new_in_place) (void)fs.set_folder_security(installation_folder, machine_folder_sddl);
    }

    // No previous entry means there was none to return to, so the one written for the new
    // installation is deleted instead.
    if (previous_entry) {
        (void)machine.write_uninstall_entry(*previous_entry);
    } else {
        (void)machine.delete_uninstall_entry();
    }
    // Rules are added only after every old one went; otherwise a rule that stayed could end up
    // beside its copy. They name the installation path, whichever files now lie there.
    if (remove_our_firewall_rules(machine)) {
        for (const FirewallRule& rule : our_firewall_rules(installation_folder)) (void)machine.add_firewall_rule(rule);
    }
    (void)create_our_shortcut(machine, installation_folder);

    // Nothing lies at the failed path if the new folder never moved. If it was moved back, the
    // kind check below finds no folder and ends here too; what remains is a new installation whose
    // place the previous one has taken.
    if (!new_moved_out) return;
    const auto kind = fs.path_kind(failed);
    if (!kind || *kind != PathKind::Folder) return;
    (void)remove_now_or_at_restart(machine, fs, failed);
}

bool remove_now_or_at_restart(const Machine& machine, const FsOps& fs, std::string_view folder) {
    std::vector<std::string> leftovers = fs.remove_tree(folder);
    if (leftovers.empty()) return false;
    // remove_tree may or may not have listed the folder itself; it must come after its contents
    // and only once.
    append_unless_listed(leftovers, folder);
    delete_at_reboot_in_order(machine, leftovers);
    return true;
}

std::string previous_left_aside_notice(std::string_view installation_folder, std::string_view old_folder) {
    return "Toravine setup: the previous install could not be moved back to " + std::string(installation_folder) +
           " and was left at " + std::string(old_folder) + ". Move it back, or install again.";
}

void append_unless_listed(std::vector<std::string>& leftovers, std::string_view folder) {
    // Compared by path components rather than as raw strings, so the check does not hang on one
    // exact spelling.
    const bool listed = std::any_of(leftovers.begin(), leftovers.end(),
                                    [&](const std::string& path) { return winpath::same_components(path, folder); });
    if (!listed) leftovers.emplace_back(folder);
}

void delete_at_reboot_in_order(const Machine& machine, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) (void)machine.delete_at_reboot(path);
}

}  // namespace toravine
