// Starting the runner, and the Windows facts behind recognising files and
// the machine installation's copy (the decisions are in installed_copy.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "installed_copy.h"
#include "win/process_info.h"

namespace toravine::win {

inline constexpr std::string_view runner_file_name = "toravine_app.exe";
inline constexpr std::string_view launcher_variable = "TORAVINE_LAUNCHER";

// Starts runner_path in working_folder without waiting. The child's
// TORAVINE_LAUNCHER is set to launcher_value, or removed when there is none.
// The child gets the error mode that the launcher itself was started with.
Status start_runner(std::string_view runner_path, std::string_view working_folder, bool minimized,
                    std::optional<std::string_view> launcher_value);

// Attributes and identity of the object at path itself, read through one
// handle that does not follow a link there.
Result<ObjectFacts> read_object_facts(std::string_view path);

// The system's facts for the decisions of installed_copy.h. Every path is
// handed to the system in its extended form.
class WinInstalledCopyReader final : public InstalledCopyReader {
public:
    Result<std::uint32_t> attributes(std::string_view path) const override;
    Result<ObjectFacts> object(std::string_view path) const override;
    Result<ObjectFacts> system_root() const override;
    Result<std::string> program_files() const override;
    bool machine_folder_trusted(std::string_view folder) const override;
    Result<std::string> running_exe() const override;
};

// The decisions of installed_copy.h over this system's facts.
Result<FileIdentity> file_identity(std::string_view path);
bool no_link_in_path(std::string_view path);
bool same_file(std::string_view a, std::string_view b);
std::optional<std::string> installation_folder();
bool is_installed_exe();
// The same test for a module path the caller already holds.
bool is_installed_exe(std::string_view exe);
std::optional<std::string> installed_exe_path();
bool is_exe_at(std::string_view path);
// Whether exe is that very file `name` in that very folder, no link on either.
bool is_exe_in(std::string_view exe, std::string_view folder, std::string_view name);

}  // namespace toravine::win
