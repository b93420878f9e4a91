// Everything of the user's desktop session that the uninstall dialog reaches:
// the language, the running app, the dialog boxes, the installation lookups,
// the relaunch and the elevated machine uninstall, the autostart value and
// the user's known folders. The dialog calls nothing else of the system.
//
// The running app's side of the contract: while it runs it holds the mutex
// "Local\Toravine.App", owns a top-level window of class
// "Toravine.MainWindow", and quits when that window receives the registered
// message "Toravine.Quit".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "elevated_run.h"
#include "base/error.h"
#include "messages.h"

namespace toravine {

enum class UninstallAnswer { RemoveData = 0, KeepData = 1, Cancel = 2 };

struct Timeout {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

inline constexpr std::string_view app_mutex_name = "Local\\Toravine.App";
inline constexpr std::string_view app_window_class = "Toravine.MainWindow";
inline constexpr std::string_view app_quit_message = "Toravine.Quit";

// Stateless; the operations are declared in the order of the interface's
// table. Dialog operations take the uninstall texts; entry 0 is the caption.
class Desktop {
public:
    virtual ~Desktop() = default;

    virtual Language ui_language() const = 0;
    virtual bool app_running() const = 0;
    virtual bool post_quit_to_app() const = 0;
    // True when the app is no longer running.
    virtual bool wait_app_exit(Timeout timeout) const = 0;
    virtual bool confirm_close_app(const UninstallTexts& texts) const = 0;
    virtual UninstallAnswer ask_uninstall(const UninstallTexts& texts) const = 0;
    virtual bool confirm_delete_data(const UninstallTexts& texts) const = 0;
    virtual std::optional<std::string> installed_exe() const = 0;
    virtual bool is_current_exe(std::string_view path) const = 0;
    virtual bool open_uninstall(std::string_view exe) const = 0;
    virtual ElevatedRun run_machine_uninstall(std::string_view exe) const = 0;
    // None when the value does not exist.
    virtual Result<std::optional<std::string>> read_autostart() const = 0;
    virtual Status delete_autostart() const = 0;
    virtual Result<std::string> local_app_data_dir() const = 0;
    virtual Result<std::string> roaming_app_data_dir() const = 0;
    virtual Result<std::string> program_files_dir() const = 0;
    virtual void show_uninstalled(const UninstallTexts& texts, bool restart_pending) const = 0;
    virtual void show_uninstall_error(const UninstallTexts& texts, ResultCode code) const = 0;
    virtual void show_close_failed(const UninstallTexts& texts) const = 0;
};

}  // namespace toravine
