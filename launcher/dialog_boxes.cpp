/*
 * Builds the uninstall message boxes as plain values, shows them through the BoxPresenter and
 * turns the raw result into an answer. Questions run through question() and answered_yes();
 * notices come straight from box() and their result is dropped. Nothing is kept between calls:
 * texts and presenter are passed in each time.
 */
#include "dialog_boxes.h"

namespace toravine {

namespace {

// The caption is set here alone, so the boxes cannot differ in it. Text is moved in and the
// caption copied, so the description owns both strings.
BoxDescription box(const UninstallTexts& texts, std::string text, BoxButtons buttons, BoxIcon icon,
                   BoxDefault default_button = BoxDefault::First) {
    return {std::move(text), std::string(texts[uninstall_entry::caption]), buttons, icon, default_button};
}

// default_button has no default value here, because it decides what a bare Enter answers.
BoxDescription question(const UninstallTexts& texts, std::string text, BoxDefault default_button) {
    return box(texts, std::move(text), BoxButtons::YesNo, BoxIcon::Warning, default_button);
}

bool answered_yes(const BoxDescription& shown, const BoxPresenter& boxes) {
    // Only 6 is Yes: 7 (No) and 0 (the box could not be shown) both give false.
    return boxes.show(shown) == box_result_yes;
}

}  // namespace

BoxDescription close_app_question_box(const UninstallTexts& texts) {
    return question(texts, std::string(texts[uninstall_entry::app_is_open]), BoxDefault::First);
}

BoxDescription uninstall_question_box(const UninstallTexts& texts) {
    // No is preselected, so a hasty Enter does not start the uninstall.
    return question(texts, uninstall_question_text(texts), BoxDefault::Second);
}

BoxDescription keep_data_question_box(const UninstallTexts& texts) {
    // Yes is preselected and means keep, so Enter preserves the data.
    return question(texts, keep_data_question_text(texts), BoxDefault::First);
}

BoxDescription delete_data_question_box(const UninstallTexts& texts) {
    // Here Yes means delete, so the default moves to No.
    return question(texts, std::string(texts[uninstall_entry::data_deletion_warning]), BoxDefault::Second);
}

BoxDescription uninstalled_box(const UninstallTexts& texts, bool restart_pending) {
    return box(texts, uninstall_done_text(texts, restart_pending), BoxButtons::Ok, BoxIcon::Information);
}

BoxDescription uninstall_error_box(const UninstallTexts& texts, ResultCode code) {
    return box(texts, uninstall_error_text(texts, code), BoxButtons::Ok, BoxIcon::Error);
}

BoxDescription close_failed_box(const UninstallTexts& texts) {
    return box(texts, std::string(texts[uninstall_entry::close_failed]), BoxButtons::Ok, BoxIcon::Error);
}

bool confirm_close_app(const UninstallTexts& texts, const BoxPresenter& boxes) {
    return answered_yes(close_app_question_box(texts), boxes);
}

UninstallAnswer ask_uninstall(const UninstallTexts& texts, const BoxPresenter& boxes) {
    // Cancel comes only from this first box; the data question appears only after a Yes.
    if (!answered_yes(uninstall_question_box(texts), boxes)) return UninstallAnswer::Cancel;
    return answered_yes(keep_data_question_box(texts), boxes) ? UninstallAnswer::KeepData : UninstallAnswer::RemoveData;
}

bool confirm_delete_data(const UninstallTexts& texts, const BoxPresenter& boxes) {
    return answered_yes(delete_data_question_box(texts), boxes);
}

// An information box has nothing to answer: its result is not looked at.
void show_uninstalled(const UninstallTexts& texts, bool restart_pending, const BoxPresenter& boxes) {
    boxes.show(uninstalled_box(texts, restart_pending));
}

void show_uninstall_error(const UninstallTexts& texts, ResultCode code, const BoxPresenter& boxes) {
    boxes.show(uninstall_error_box(texts, code));
}

void show_close_failed(const UninstallTexts& texts, const BoxPresenter& boxes) {
    boxes.show(close_failed_box(texts));
}

}  // namespace toravine
