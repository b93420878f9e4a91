// Desktop on Windows: the user's session as the uninstall dialog sees it.
// Stateless; every operation opens and releases what it needs.
#pragma once

#include "../desktop.h"
#include "dialog_boxes.h"

namespace toravine::win {

// MessageBoxW's style for a box: buttons, icon, default button, and always
// MB_SETFOREGROUND.
unsigned message_box_style(const BoxDescription& box);

class WinDesktop final : public Desktop {
public:
    Language ui_language() const override;
    bool app_running() const override;
    bool post_quit_to_app() const override;
    bool wait_app_exit(Timeout timeout) const override;
    bool confirm_close_app(const UninstallTexts& texts) const override;
    UninstallAnswer ask_uninstall(const UninstallTexts& texts) const override;
    bool confirm_delete_data(const UninstallTexts& texts) const override;
    std::optional<std::string> installed_exe() const override;
    bool is_current_exe(std::string_view path) const override;
    bool open_uninstall(std::string_view exe) const override;
    ElevatedRun run_machine_uninstall(std::string_view exe) const override;
    Result<std::optional<std::string>> read_autostart() const override;
    Status delete_autostart() const override;
    Result<std::string> local_app_data_dir() const override;
    Result<std::string> roaming_app_data_dir() const override;
    Result<std::string> program_files_dir() const override;
    void show_uninstalled(const UninstallTexts& texts, bool restart_pending) const override;
    void show_uninstall_error(const UninstallTexts& texts, ResultCode code) const override;
    void show_close_failed(const UninstallTexts& texts) const override;
};

}  // namespace toravine::win
