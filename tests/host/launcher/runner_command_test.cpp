// What starting the runner hands to the system.
#include "runner_command.h"

#include <gtest/gtest.h>

#include <string>

namespace toravine {
namespace {

TEST(RunnerCommand, ImageByItsExtendedPathNameAndFolderAsGiven) {
    const std::string folder = "C:\\Users\\Zé\\AppData\\Local\\Toravine\\app\\0.4.0";
    const std::string runner = folder + "\\toravine_app.exe";
    // The row with the trailing dot matters because ordinary Win32 path handling drops a dot at
    // the end of a name; the extended form keeps C:\app. apart from C:\app.
    const struct {
        const char* name;
        std::string runner, folder;
        bool minimized;
        RunnerCommand expected;
    } cases[] = {
        {"per-user copy", runner, folder, false, {"\\\\?\\" + runner, "\"" + runner + "\"", folder}},
        {"minimized", runner, folder, true, {"\\\\?\\" + runner, "\"" + runner + "\" --minimized", folder}},
        {"a folder name ending in a dot",
         "C:\\app.\\toravine_app.exe",
         "C:\\app.",
         false,
         {"\\\\?\\C:\\app.\\toravine_app.exe", "\"C:\\app.\\toravine_app.exe\"", "C:\\app."}},
        {"on a share",
         "\\\\server\\share\\Toravine\\toravine_app.exe",
         "\\\\server\\share\\Toravine",
         false,
         {"\\\\?\\UNC\\server\\share\\Toravine\\toravine_app.exe", "\"\\\\server\\share\\Toravine\\toravine_app.exe\"",
          "\\\\server\\share\\Toravine"}},
        {"already extended",
         "\\\\?\\C:\\Toravine\\toravine_app.exe",
         "C:\\Toravine",
         false,
         {"\\\\?\\C:\\Toravine\\toravine_app.exe", "\"\\\\?\\C:\\Toravine\\toravine_app.exe\"", "C:\\Toravine"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunnerCommand got = runner_command(c.runner, c.folder, c.minimized);
        EXPECT_EQ(got.application, c.expected.application);
        EXPECT_EQ(got.command_line, c.expected.command_line);
        EXPECT_EQ(got.working_folder, c.expected.working_folder);
    }
}

}  // namespace
}  // namespace toravine
