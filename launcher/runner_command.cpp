#include "runner_command.h"

#include "fs/winpath.h"

namespace toravine {

RunnerCommand runner_command(std::string_view runner_path, std::string_view working_folder, bool minimized) {
    RunnerCommand command;
    command.application = winpath::extended_form(runner_path);
    // A Windows path cannot contain '"', so plain quoting is exact.
    command.command_line = "\"" + std::string(runner_path) + "\"";
    if (minimized) command.command_line += " --minimized";
    command.working_folder = std::string(working_folder);
    return command;
}

}  // namespace toravine
