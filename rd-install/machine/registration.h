// What makes an installation folder known to the machine: the uninstall
// entry, the two firewall rules of the app runner and the all-users
// Start-menu shortcut; and the undo of a registration that replaced an
// earlier installation.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codes.h"
#include "machine/firewall_rules.h"
#include "fs/fsops.h"
#include "machine/machine.h"
#include "payload/manifest.h"

namespace toravine {

inline constexpr std::string_view shortcut_file_name = "Toravine.lnk";
// Where a new installation goes while the previous one is put back.
inline constexpr std::string_view failed_folder_prefix = "Toravine.failed-";

// The session rule, then the discovery rule, for the runner in folder.
std::array<FirewallRule, 2> our_firewall_rules(std::string_view installation_folder);

// 0, or the first failure: 21 (uninstall entry), 19 (firewall), 20 (shortcut).
// Nothing written before a failure is taken back here.
ResultCode register_installation(const Machine& machine, std::string_view installation_folder,
                                 const InstallManifest& manifest);

// Removes every rule of ours (is_own_rule) and no other; the last failure,
// if any, after trying them all.
Status remove_our_firewall_rules(const Machine& machine);

// Puts the previous installation (in old_folder) and its registration back
// after a failed registration of the new one. Every failure is ignored; when
// the previous folder cannot be put back, an event says where it is.
void restore_previous(const Machine& machine, const FsOps& fs, std::string_view program_files,
                      std::string_view installation_folder, std::string_view old_folder,
                      const std::optional<UninstallEntry>& previous_entry);

// The event-log warning for a previous installation that had to stay in the
// old folder because it could not be moved back into place.
std::string previous_left_aside_notice(std::string_view installation_folder, std::string_view old_folder);

// Removes the folder and what is in it; whatever cannot go now is handed to
// delete_at_reboot, contents before their folders and the folder last.
// True when something was left for the restart.
bool remove_now_or_at_restart(const Machine& machine, const FsOps& fs, std::string_view folder);

// Appends folder to what remove_tree left, unless the list already names it
// (component by component): a folder is deleted at restart after its contents.
void append_unless_listed(std::vector<std::string>& leftovers, std::string_view folder);
// Hands every path, in order, to delete_at_reboot; results are ignored.
void delete_at_reboot_in_order(const Machine& machine, const std::vector<std::string>& paths);

}  // namespace toravine
