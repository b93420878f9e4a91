/*
 * Accepts no argument or exactly one known option; everything else, including an argument that was
 * not valid Unicode, selects the usage mode.
 */
#include "modes.h"

#include <array>
#include <utility>

namespace toravine {

Mode choose_mode(std::span<const std::optional<std::string>> arguments) {
    if (arguments.empty()) return Mode::Run;
    if (arguments.size() != 1 || !arguments[0]) return Mode::Usage;

    static constexpr std::array<std::pair<std::string_view, Mode>, 6> table{{
        {"--minimized", Mode::RunMinimized},
        {"--install", Mode::Install},
        {"--install-machine", Mode::InstallMachine},
        {"--uninstall", Mode::Uninstall},
        {"--uninstall-machine", Mode::UninstallMachine},
        {"--service", Mode::Service},
    }};
    for (const auto& [text, mode] : table) {
        // Whole, case-sensitive match: "--install" does not catch "--install-machine", whatever
        // the table order.
        if (*arguments[0] == text) return mode;
    }
    return Mode::Usage;
}

}  // namespace toravine
