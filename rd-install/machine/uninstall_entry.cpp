/*
 * Builds the uninstall entry from the folder and the manifest without touching the registry. Sizes
 * are summed in bytes first and turned into KiB once, so rounding happens once for the total and
 * not per file.
 */
#include "machine/uninstall_entry.h"

#include <limits>
#include <string>

#include "base/product.h"

namespace toravine {

namespace {

constexpr std::string_view product_name = "Toravine";
constexpr std::string_view exe_name = "Toravine.exe";

// Needed because quoted_exe_path adds its own separator: "C:\" becomes "C:", which then gives
// "C:\Toravine.exe". A folder of nothing but backslashes becomes empty.
std::string_view without_trailing_backslashes(std::string_view folder) {
    while (!folder.empty() && folder.back() == '\\') folder.remove_suffix(1);
    return folder;
}

// '"' folder '\' exe '"'
std::string quoted_exe_path(std::string_view folder) {
    std::string out;
    // The 3 covers two quotes and one backslash.
    out.reserve(folder.size() + exe_name.size() + 3);
    out += '"';
    out += folder;
    out += '\\';
    out += exe_name;
    out += '"';
    return out;
}

}  // namespace

std::uint32_t kib_rounded_up_capped(std::uint64_t bytes) {
    // Written without bytes + 1023, which would wrap near 2^64.
    const std::uint64_t kib = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
    constexpr std::uint64_t cap = std::numeric_limits<std::uint32_t>::max();
    // 1025 bytes give 1 + 1 = 2 KiB, 1024 give 1, and 0 stays 0.
    return static_cast<std::uint32_t>(kib < cap ? kib : cap);
}

std::uint32_t estimated_size_kib(const InstallManifest& manifest) {
    std::uint64_t total = 0;
    for (const auto& entry : manifest.entries) {
        // Room is what can still be added without wrapping. Once the total is at the maximum, room
        // is 0 and it stays there.
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - total;
        total = entry.size > room ? std::numeric_limits<std::uint64_t>::max() : total + entry.size;
    }
    return kib_rounded_up_capped(total);
}

UninstallEntry uninstall_entry_for(std::string_view installation_folder, const InstallManifest& manifest) {
    const std::string_view folder = without_trailing_backslashes(installation_folder);
    UninstallEntry entry;
    entry.display_name = product_name;
    entry.display_version = manifest.version.text();
    entry.publisher = product_name;
    entry.display_icon = quoted_exe_path(folder) + ",0";
    entry.install_location = folder;
    // The quotes keep a path with spaces together as one command-line word, with the switch
    // outside them.
    entry.uninstall_string = quoted_exe_path(folder) + " --uninstall";
    entry.url_info_about = product_web_address;
    entry.no_modify = 1;
    entry.no_repair = 1;
    entry.estimated_size = estimated_size_kib(manifest);
    return entry;
}

}  // namespace toravine
