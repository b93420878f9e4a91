// The uninstall dialog's message boxes as data: what each dialog operation
// shows and how its answer is read. A Windows message box shows them; the
// choice of text, buttons, icon and default button, and the reading of the
// box's result, stay here where they can be checked without a desktop.
#pragma once

#include <string>

#include "desktop.h"
#include "messages.h"

namespace toravine {

enum class BoxButtons { Ok, YesNo };
enum class BoxIcon { Information, Warning, Error };
enum class BoxDefault { First, Second };  // Yes/OK, or No

struct BoxDescription {
    std::string text;
    std::string caption;  // entry 0 for every box
    BoxButtons buttons = BoxButtons::Ok;
    BoxIcon icon = BoxIcon::Information;
    BoxDefault default_button = BoxDefault::First;

    bool operator==(const BoxDescription&) const = default;
};

BoxDescription close_app_question_box(const UninstallTexts& texts);
BoxDescription uninstall_question_box(const UninstallTexts& texts);
BoxDescription keep_data_question_box(const UninstallTexts& texts);
BoxDescription delete_data_question_box(const UninstallTexts& texts);
BoxDescription uninstalled_box(const UninstallTexts& texts, bool restart_pending);
BoxDescription uninstall_error_box(const UninstallTexts& texts, ResultCode code);
BoxDescription close_failed_box(const UninstallTexts& texts);

// The value a message box returns for its Yes button (IDYES). Every other
// result, a failure to show the box included, answers No.
inline constexpr int box_result_yes = 6;

// Shows one box modally and returns the message box's raw result.
class BoxPresenter {
public:
    virtual ~BoxPresenter() = default;
    virtual int show(const BoxDescription& box) const = 0;
};

// The dialog operations of Desktop over a presenter.
bool confirm_close_app(const UninstallTexts& texts, const BoxPresenter& boxes);
UninstallAnswer ask_uninstall(const UninstallTexts& texts, const BoxPresenter& boxes);
bool confirm_delete_data(const UninstallTexts& texts, const BoxPresenter& boxes);
void show_uninstalled(const UninstallTexts& texts, bool restart_pending, const BoxPresenter& boxes);
void show_uninstall_error(const UninstallTexts& texts, ResultCode code, const BoxPresenter& boxes);
void show_close_failed(const UninstallTexts& texts, const BoxPresenter& boxes);

}  // namespace toravine
