/*
 * Reduces the path to a drive root and asks the system its type; a path without one is refused
 * beforehand.
 */
#include "fixed_drive.h"

#include "windows_api.h"

#include "machine/machine_rules.h"
#include "wide.h"

namespace toravine::win {

bool on_local_fixed_drive(std::string_view path) {
    const auto root = drive_root_to_classify(path);
    if (!root) return false;
    const auto wide = to_wide(*root);
    return wide && ::GetDriveTypeW(wide->c_str()) == DRIVE_FIXED;
}

}  // namespace toravine::win
