/*
 * Keeps what the install flow registers in plain members, so no registry, firewall or restart list
 * is touched. The writing methods are const because the Machine interface is, and therefore change
 * mutable members. They report success in every case, and the accessors in the header let a
 * benchmark check the result afterwards.
 */
#include "memory_machine.h"

#include <algorithm>
#include <utility>

#include "fs/acl.h"

namespace toravine::bench {

MemoryMachine::MemoryMachine(std::string program_files, std::string programs, Version installed_version)
    : program_files_(std::move(program_files)), programs_(std::move(programs)), installed_version_(installed_version) {}

// Every object reads as a machine folder does: owned by Administrators,
// read and execute for everybody else.
Result<SecurityText> MemoryMachine::read_security(std::string_view) const {
    return SecurityText{std::string(machine_folder_sddl), false};
}

Status MemoryMachine::write_uninstall_entry(const UninstallEntry& entry) const {
    entry_ = entry;
    return {};
}

Status MemoryMachine::delete_uninstall_entry() const {
    entry_.reset();
    return {};
}

Status MemoryMachine::add_firewall_rule(const FirewallRule& rule) const {
    rules_.push_back(rule);
    return {};
}

Status MemoryMachine::remove_firewall_rule(std::string_view name) const {
    // Erases all rules of that name, duplicates included; finding none still counts as success.
    std::erase_if(rules_, [&](const FirewallRule& rule) { return rule.name == name; });
    return {};
}

Status MemoryMachine::create_shortcut(std::string_view shortcut_path, std::string_view, std::string_view) const {
    shortcut_ = std::string(shortcut_path);
    return {};
}

Status MemoryMachine::remove_file_if_present(std::string_view path) const {
    // Forgets the shortcut if the path matches exactly, and deletes nothing on disk.
    if (shortcut_ && *shortcut_ == path) shortcut_.reset();
    return {};
}

Status MemoryMachine::delete_at_reboot(std::string_view path) const {
    restart_list_.emplace_back(path);
    return {};
}

}  // namespace toravine::bench
