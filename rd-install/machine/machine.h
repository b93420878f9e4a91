// The machine-wide services the install, registration and uninstall flows
// reach outside the file system proper: identity and elevation, known
// folders, sessions, security descriptors, the uninstall entry, the
// firewall, the Start-menu shortcut, the event log and restart-time file
// operations. The flows call the system for these steps only through it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/acl.h"
#include "base/error.h"
#include "base/lock.h"
#include "payload/manifest.h"

namespace toravine {

// One byte per session; every state other than NotRunning counts as running.
enum class RunState : std::uint8_t { NotRunning = 0, Running = 1, Unknown = 2 };

// The ten values of the uninstall key, in the order they are written.
struct UninstallEntry {
    std::string display_name;          // DisplayName
    std::string display_version;       // DisplayVersion
    std::string publisher;             // Publisher
    std::string display_icon;          // DisplayIcon
    std::string install_location;      // InstallLocation
    std::string uninstall_string;      // UninstallString
    std::string url_info_about;        // URLInfoAbout
    std::uint32_t no_modify = 0;       // NoModify
    std::uint32_t no_repair = 0;       // NoRepair
    std::uint32_t estimated_size = 0;  // EstimatedSize, KiB

    bool operator==(const UninstallEntry&) const = default;
};

// One firewall rule's properties as this program reads and writes them.
struct FirewallRule {
    std::string name;
    std::string description;
    std::string grouping;
    std::string application;
    std::string local_ports;
    std::string remote_addresses;
    std::int32_t profiles = 0;  // 1 domain, 2 private, 4 public
    bool inbound = false;
    bool allow = false;
    bool enabled = false;
    bool edge_traversal = false;
    std::uint8_t protocol = 0;  // IANA number; 17 is UDP

    bool operator==(const FirewallRule&) const = default;
};

// Stateless: every operation opens and releases what it needs. The
// firewall and shortcut operations expect COM initialised on the thread.
// The operations are declared in the order of the interface's table.
class Machine {
public:
    virtual ~Machine() = default;

    virtual bool is_elevated() const = 0;
    virtual Result<std::string> program_files_dir() const = 0;
    virtual Result<std::string> common_programs_dir() const = 0;
    virtual Result<std::string> current_exe() const = 0;
    virtual Result<std::vector<RunState>> session_run_states() const = 0;
    virtual bool is_on_fixed_drive(std::string_view path) const = 0;
    // Where the file at path really is, as the system resolves it from the
    // opened file (winpath::from_final_form): a drive letter made by SUBST
    // or mapped to a share gives way to the drive or share behind it.
    virtual Result<std::string> final_path(std::string_view path) const = 0;
    virtual Result<SecurityText> read_security(std::string_view path) const = 0;
    virtual Result<std::string> user_sid() const = 0;
    virtual bool exe_path_acceptable(std::string_view path) const = 0;
    // No version when the file carries no version resource.
    virtual Result<std::optional<Version>> exe_version(std::string_view path) const = 0;
    virtual Result<std::vector<std::string>> pending_file_renames() const = 0;
    // No entry when the key does not exist.
    virtual Result<std::optional<UninstallEntry>> read_uninstall_entry() const = 0;
    virtual Status write_uninstall_entry(const UninstallEntry& entry) const = 0;
    virtual Status delete_uninstall_entry() const = 0;
    virtual Result<std::vector<FirewallRule>> list_firewall_rules() const = 0;
    virtual Status add_firewall_rule(const FirewallRule& rule) const = 0;
    virtual Status remove_firewall_rule(std::string_view name) const = 0;
    virtual Status create_shortcut(std::string_view shortcut_path, std::string_view target,
                                   std::string_view working_folder) const = 0;
    virtual Status remove_file_if_present(std::string_view path) const = 0;
    virtual Status delete_at_reboot(std::string_view path) const = 0;
    virtual void report_event(std::string_view message) const = 0;
    virtual Status record_moved_aside(std::string_view path) const = 0;
    // Takes the machine-wide lock that the file at lock_path stands for: the
    // file is made, when missing, with a descriptor that lets nobody but
    // SYSTEM and the administrators open it for data, an existing one gets
    // that descriptor when it has another, and the file stays when the lock
    // is let go. Null when another run holds it right now; an error when it
    // cannot be taken at all (for example something other than a plain file
    // at the name).
    virtual Result<std::unique_ptr<FileLock>> try_machine_lock(std::string_view lock_path) const = 0;
};

}  // namespace toravine
