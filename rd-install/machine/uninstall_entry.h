// The values an installation writes to its uninstall key, built from the
// installation folder and the carried manifest.
#pragma once

#include <cstdint>
#include <string_view>

#include "machine/machine.h"
#include "payload/manifest.h"

namespace toravine {

// Bytes in KiB, rounded up; 0xFFFFFFFF and more are written as 0xFFFFFFFF.
std::uint32_t kib_rounded_up_capped(std::uint64_t bytes);

// The sum of all entries' sizes (saturating at 2^64 - 1) in KiB, rounded up
// and capped as above.
std::uint32_t estimated_size_kib(const InstallManifest& manifest);

// The ten values for an installation in `installation_folder` (trailing
// backslashes are dropped before the folder is used in any value).
UninstallEntry uninstall_entry_for(std::string_view installation_folder, const InstallManifest& manifest);

}  // namespace toravine
