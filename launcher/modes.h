// Command line -> the one thing this run does.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace toravine {

enum class Mode { Run, RunMinimized, Install, InstallMachine, Uninstall, UninstallMachine, Service, Usage };

// arguments: the command line without the program name, each already
// converted to UTF-8; none for an argument that was not valid Unicode.
Mode choose_mode(std::span<const std::optional<std::string>> arguments);

}  // namespace toravine
