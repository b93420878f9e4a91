// What starting the runner hands to the system: the image to open, the
// command line the runner sees, and its working folder.
#pragma once

#include <string>
#include <string_view>

namespace toravine {

struct RunnerCommand {
    // The runner's image, in the extended form: opened as written, with no
    // MAX_PATH limit and no trimming of trailing dots and spaces.
    std::string application;
    // The quoted runner path in its ordinary form, which is what a program
    // expects to see as its own name, then " --minimized" when asked for.
    std::string command_line;
    // The ordinary form. The child inherits it as its current folder, and a
    // current folder in the extended form breaks relative paths in the child
    // and in what it starts; a current folder is limited to MAX_PATH in
    // either form.
    std::string working_folder;

    bool operator==(const RunnerCommand&) const = default;
};

RunnerCommand runner_command(std::string_view runner_path, std::string_view working_folder, bool minimized);

}  // namespace toravine
