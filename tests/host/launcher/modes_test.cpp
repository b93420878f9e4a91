/*
 * Runs choose_mode over one table and compares the Mode it returns for a whole argument list. No
 * arguments gives Run, one known switch gives its own mode, and the other rows fall to Usage.
 */
#include "modes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace toravine {
namespace {

using Args = std::vector<std::optional<std::string>>;

TEST(ChooseMode, FollowsTheExactTable) {
    const struct {
        Args args;
        Mode mode;
    } cases[] = {
        {{}, Mode::Run},
        {{"--minimized"}, Mode::RunMinimized},
        {{"--install"}, Mode::Install},
        {{"--install-machine"}, Mode::InstallMachine},
        {{"--uninstall"}, Mode::Uninstall},
        {{"--uninstall-machine"}, Mode::UninstallMachine},
        {{"--service"}, Mode::Service},
        // Exact, case-sensitive, whole-argument matches only.
        {{"--MINIMIZED"}, Mode::Usage},
        {{"--install "}, Mode::Usage},
        {{"-install"}, Mode::Usage},
        {{""}, Mode::Usage},
        {{"--minimized=1"}, Mode::Usage},
        // Two arguments, even both valid alone.
        {{"--minimized", "--minimized"}, Mode::Usage},
        {{"--service", "x"}, Mode::Usage},
        // An argument that was not valid Unicode.
        {{std::nullopt}, Mode::Usage},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Brackets make a stray space or an empty string visible in a failure message: "--install
        // " prints as [--install ], an empty argument as [], and an absent one as [invalid].
        for (const auto& a : c.args) shown += (a ? "[" + *a + "]" : "[invalid]");
        EXPECT_EQ(choose_mode(c.args), c.mode) << shown;
    }
}

}  // namespace
}  // namespace toravine
