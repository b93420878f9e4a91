// Starting the runner and recognising the machine installation's copy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "win/process_info.h"

namespace toravine::win {

inline constexpr std::string_view runner_file_name = "toravine_app.exe";
inline constexpr std::string_view installed_exe_name = "Toravine.exe";
inline constexpr std::string_view installation_folder_name = "Toravine";
inline constexpr std::string_view launcher_variable = "TORAVINE_LAUNCHER";

// Starts runner_path in working_folder without waiting. The child's
// TORAVINE_LAUNCHER is set to launcher_value, or removed when there is none.
Status start_runner(std::string_view runner_path, std::string_view working_folder, bool minimized,
                    std::optional<std::string_view> launcher_value);

struct FileIdentity {
    std::uint64_t volume_serial = 0;
    std::array<std::uint8_t, 16> file_id{};
    bool operator==(const FileIdentity&) const = default;
};

// Fails with "reparse point" when the path itself is a link.
Result<FileIdentity> file_identity(std::string_view path);
bool no_link_in_path(std::string_view path);
bool same_file(std::string_view a, std::string_view b);

// The trusted Program Files\Toravine on the system volume, or none.
std::optional<std::string> installation_folder();
bool is_installed_exe();
// The same test for a module path the caller already holds.
bool is_installed_exe(std::string_view exe);
std::optional<std::string> installed_exe_path();
bool is_exe_at(std::string_view path);

}  // namespace toravine::win
