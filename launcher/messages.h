// Every text the launcher shows, in Portuguese and English.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/codes.h"
#include "base/product.h"

namespace toravine {

// The text functions test only for Portuguese and give English otherwise, so a further enumerator
// would compile and silently show English.
enum class Language { Portuguese, English };

// Messages put a full stop straight after this, so it carries no punctuation of its own.
inline constexpr std::string_view download_page_address = "https://toravine.pt/download";
inline constexpr std::string_view message_caption = "Toravine";

// Portuguese for every Portuguese sublanguage (primary language 0x16).
Language language_for_ui_language_id(std::uint16_t lang_id);

// The view refers to a string literal and stays valid for the whole run.
std::string_view usage_text(Language language);
std::string_view elevation_refusal_text(Language language);
std::string installation_only_text(Language language);
std::string open_failure_text(Language language, ResultCode code);

// The uninstall dialog's texts, indexed 0..12.
using UninstallTexts = std::array<std::string_view, 13>;
// Refers to a constant table that lasts as long as the process, so callers may keep the reference.
const UninstallTexts& uninstall_texts(Language language);

namespace uninstall_entry {
// These are positions in both language tables: moving or inserting one means changing both tables
// alike.
inline constexpr std::size_t caption = 0;
inline constexpr std::size_t what_is_removed = 1;
inline constexpr std::size_t keep_data_choice = 2;
inline constexpr std::size_t confirm_label = 3;
inline constexpr std::size_t cancel_label = 4;
inline constexpr std::size_t data_deletion_warning = 5;
inline constexpr std::size_t app_is_open = 6;
inline constexpr std::size_t close_failed = 7;
inline constexpr std::size_t done = 8;
inline constexpr std::size_t restart_note = 9;
inline constexpr std::size_t open_in_other_session = 10;
inline constexpr std::size_t not_installed_exe = 11;
inline constexpr std::size_t other_failure = 12;
}  // namespace uninstall_entry

// Replaces the {code} token of other_failure, so that entry is not meant to be shown raw.
std::string uninstall_error_text(const UninstallTexts& texts, ResultCode code);
std::string uninstall_question_text(const UninstallTexts& texts);
std::string keep_data_question_text(const UninstallTexts& texts);
std::string uninstall_done_text(const UninstallTexts& texts, bool restart_pending);

}  // namespace toravine
