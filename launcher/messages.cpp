/*
 * Maps a Windows UI language id to one of two languages and builds the message texts for it. Fixed
 * sentences come back as views of string literals, while texts that carry a result code or the
 * download page are assembled into a new string. The uninstall texts sit in one table per
 * language: uninstall_texts picks the table, and the functions after it take that table instead of
 * a language.
 */
#include "messages.h"

namespace toravine {

namespace {

// The low 10 bits of a Windows language id name the language, the bits above them the regional
// variant. 0x0816 (Portugal) and 0x0416 (Brazil) both mask to 0x16, while 0x0409 (US English)
// gives 0x09.
constexpr std::uint16_t primary_language_mask = 0x3FF;
constexpr std::uint16_t lang_portuguese = 0x16;

// Entries are found by position, so their order must follow uninstall_entry. Adjacent literals
// without a comma join into one entry; a comma lost between two entries would shift all later ones
// and leave the last one empty, without a compile error.
const UninstallTexts english_uninstall{
    "Uninstall Toravine",
    "Toravine will be removed from this computer: the program, the shortcut, the Windows Firewall rules and "
    "starting with Windows.",
    "Keep the data (this computer's ID, devices and access log)",
    "Uninstall",
    "Cancel",
    "The data will be deleted and this computer's ID will be lost. Continue?",
    "Toravine is open. Close it and continue?",
    "Could not close Toravine.",
    "Toravine was uninstalled.",
    " Some files are removed when you restart the computer.",
    "Toravine is open in another Windows session. Close it there and try again.",
    "This Toravine.exe is not the one in the installed Toravine folder.",
    "Could not uninstall (code {code}).",
};

// Same order as the English table. The token {code} stays untranslated because
// uninstall_error_text searches for exactly that text.
const UninstallTexts portuguese_uninstall{
    "Desinstalar o Toravine",
    "O Toravine vai ser removido deste computador: o programa, o atalho, as regras da Firewall do Windows e o "
    "início automático.",
    "Manter os dados (o ID deste computador, os dispositivos e o registo de acessos)",
    "Desinstalar",
    "Cancelar",
    "Os dados vão ser apagados e o ID deste computador perde-se. Continuar?",
    "O Toravine está aberto. Fechar e continuar?",
    "Não foi possível fechar o Toravine.",
    "O Toravine foi desinstalado.",
    " Alguns ficheiros são removidos quando reiniciar o computador.",
    "O Toravine está aberto noutra sessão do Windows. Feche-o lá e tente de novo.",
    "Este Toravine.exe não é o da pasta do Toravine instalado.",
    "Não foi possível desinstalar (código {code}).",
};

// Copies the text between matches and puts value in place of each match. The search resumes after
// the placeholder in the source, so an inserted value is never scanned again. The placeholder must
// not be empty: an empty one matches without advancing and the loop would not end.
std::string replace_all(std::string_view text, std::string_view placeholder, std::string_view value) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(placeholder, from)) != std::string_view::npos;
         from = at + placeholder.size()) {
        out.append(text.substr(from, at - from));
        out.append(value);
    }
    // The tail after the last match, or the whole text when nothing matched.
    out.append(text.substr(from));
    return out;
}

}  // namespace

Language language_for_ui_language_id(std::uint16_t lang_id) {
    return (lang_id & primary_language_mask) == lang_portuguese ? Language::Portuguese : Language::English;
}

std::string_view usage_text(Language language) {
    return language == Language::Portuguese
               ? "Abra o Toravine.exe sem opções. Para instalar, escolha Instalar neste computador na app."
               : "Open Toravine.exe without options. To install, choose Install on this computer in the app.";
}

// run_default_mode also shows this when it could not find out whether the process is elevated.
std::string_view elevation_refusal_text(Language language) {
    return language == Language::Portuguese
               ? "O Toravine não abre como administrador. Abra o Toravine.exe normalmente (sem \"Executar como "
                 "administrador\"). Se o Controlo de Conta de Utilizador (UAC) estiver desligado, ou se tiver "
                 "entrado com a conta Administrador integrada do Windows, todos os programas correm como "
                 "administrador: ligue o UAC ou use outra conta."
               : "Toravine does not open as administrator. Open Toravine.exe normally (without \"Run as "
                 "administrator\"). If User Account Control (UAC) is turned off, or you are signed in with the "
                 "built-in Windows Administrator account, every program runs as administrator: turn UAC on or use "
                 "another account.";
}

std::string installation_only_text(Language language) {
    std::string text = language == Language::Portuguese
                           ? "Este Toravine.exe pertence a uma instalação e só funciona na pasta do Toravine. "
                             "Transfira o Toravine.exe em "
                           : "This Toravine.exe belongs to an installation and only works in the Toravine folder. "
                             "Download Toravine.exe from ";
    text.append(download_page_address);
    text.push_back('.');
    return text;
}

// For code 99 the English text starts "Could not open Toravine (code 99). Download". The language
// is tested once on each side of the number, so both halves must stay in step.
std::string open_failure_text(Language language, ResultCode code) {
    std::string text = language == Language::Portuguese ? "Não foi possível abrir o Toravine (código "
                                                        : "Could not open Toravine (code ";
    text.append(std::to_string(code));
    text.append(language == Language::Portuguese ? "). Transfira o Toravine.exe de novo em "
                                                 : "). Download Toravine.exe again from ");
    text.append(download_page_address);
    text.push_back('.');
    return text;
}

const UninstallTexts& uninstall_texts(Language language) {
    return language == Language::Portuguese ? portuguese_uninstall : english_uninstall;
}

// Two codes have a sentence of their own; any other is shown as a number. uninstall_dialog reports
// its own timed-out wait through show_close_failed, so an app_running error it shows comes from
// the elevated run.
std::string uninstall_error_text(const UninstallTexts& texts, ResultCode code) {
    if (code == code::app_running) return std::string(texts[uninstall_entry::open_in_other_session]);
    if (code == code::not_installed_copy) return std::string(texts[uninstall_entry::not_installed_exe]);
    return replace_all(texts[uninstall_entry::other_failure], "{code}", std::to_string(code));
}

// Reuses the caption as the closing question, "Uninstall Toravine?" after a blank line, so the
// caption entry must not end in punctuation.
std::string uninstall_question_text(const UninstallTexts& texts) {
    std::string text(texts[uninstall_entry::what_is_removed]);
    text.append("\n\n");
    text.append(texts[uninstall_entry::caption]);
    text.push_back('?');
    return text;
}

std::string keep_data_question_text(const UninstallTexts& texts) {
    return std::string(texts[uninstall_entry::keep_data_choice]) + "?";
}

// The note is appended with no separator because its entry begins with a space.
std::string uninstall_done_text(const UninstallTexts& texts, bool restart_pending) {
    std::string text(texts[uninstall_entry::done]);
    if (restart_pending) text.append(texts[uninstall_entry::restart_note]);
    return text;
}

}  // namespace toravine
