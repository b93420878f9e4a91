/*
 * Pins the launcher's user-facing texts in English and Portuguese, the choice between the two
 * languages, and the exit codes accepted from a child process. Whole strings are compared, so a
 * change of wording has to be made here as well. The uninstall texts form a table read by
 * position: one test fixes its entries, and the next checks the sentences composed from them and
 * the entry chosen for an error code.
 */
#include "messages.h"

#include <gtest/gtest.h>

namespace toravine {
namespace {

// In a Windows language id the low ten bits are the primary language and the upper six the
// sublanguage. 0x0816 and 0xFC16 both leave 0x16, Portuguese, while 0x0456 leaves 0x56. Galician
// also guards the width of the mask: with only five bits, 0x56 would shrink to 0x16 and pass for
// Portuguese.
TEST(UiLanguage, PortugueseForEveryPortugueseSublanguageOnly) {
    const struct {
        std::uint16_t id;
        Language language;
    } cases[] = {
        {0x0416, Language::Portuguese},  // Brazil
        {0x0816, Language::Portuguese},  // Portugal
        {0x0016, Language::Portuguese},  // neutral
        {0xFC16, Language::Portuguese},  // any sublanguage bits
        {0x0456, Language::English},     // Galician
        {0x0C0A, Language::English},     // Spanish
        {0x0409, Language::English},    {0x0000, Language::English},
    };
    for (const auto& c : cases) EXPECT_EQ(language_for_ui_language_id(c.id), c.language) << std::hex << c.id;
}

TEST(EntryPointTexts, AreExactInBothLanguages) {
    EXPECT_EQ(usage_text(Language::English),
              "Open Toravine.exe without options. To install, choose Install on this computer in the app.");
    EXPECT_EQ(usage_text(Language::Portuguese),
              "Abra o Toravine.exe sem op\u00e7\u00f5es. Para instalar, escolha Instalar neste computador na app.");
    EXPECT_EQ(elevation_refusal_text(Language::English),
              "Toravine does not open as administrator. Open Toravine.exe normally (without \"Run as "
              "administrator\"). If User Account Control (UAC) is turned off, or you are signed in with the "
              "built-in Windows Administrator account, every program runs as administrator: turn UAC on or use "
              "another account.");
    EXPECT_EQ(elevation_refusal_text(Language::Portuguese),
              "O Toravine n\u00e3o abre como administrador. Abra o Toravine.exe normalmente (sem \"Executar como "
              "administrador\"). Se o Controlo de Conta de Utilizador (UAC) estiver desligado, ou se tiver entrado "
              "com a conta Administrador integrada do Windows, todos os programas correm como administrador: "
              "ligue o UAC ou use outra conta.");
    EXPECT_EQ(installation_only_text(Language::English),
              "This Toravine.exe belongs to an installation and only works in the Toravine folder. Download "
              "Toravine.exe from https://toravine.pt/download.");
    EXPECT_EQ(installation_only_text(Language::Portuguese),
              "Este Toravine.exe pertence a uma instala\u00e7\u00e3o e s\u00f3 funciona na pasta do Toravine. "
              "Transfira o Toravine.exe em https://toravine.pt/download.");
    EXPECT_EQ(open_failure_text(Language::English, 23),
              "Could not open Toravine (code 23). Download Toravine.exe again from https://toravine.pt/download.");
    EXPECT_EQ(open_failure_text(Language::Portuguese, 99),
              "N\u00e3o foi poss\u00edvel abrir o Toravine (c\u00f3digo 99). Transfira o Toravine.exe de novo em "
              "https://toravine.pt/download.");
    // The largest 32-bit value must appear in full; treated as signed it would print as -1. The
    // words before the bracket take 24 characters, so the match starts at index 24.
    EXPECT_EQ(open_failure_text(Language::English, 4294967295u).find("(code 4294967295)"), 24u);
    EXPECT_EQ(product_web_address, "https://toravine.pt/");
}

TEST(UninstallTexts, TablesAreExact) {
    // Order matters, because entries are picked by index, counted from 0. Entry 9 starts with a
    // space since it is added straight after entry 8, and the last entry holds the {code} mark
    // that is replaced by a number.
    const UninstallTexts english{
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
    // Each entry must stand at the same index as its English counterpart, because the composing
    // functions take either table.
    const UninstallTexts portuguese{
        "Desinstalar o Toravine",
        "O Toravine vai ser removido deste computador: o programa, o atalho, as regras da Firewall do Windows e o "
        "in\u00edcio autom\u00e1tico.",
        "Manter os dados (o ID deste computador, os dispositivos e o registo de acessos)",
        "Desinstalar",
        "Cancelar",
        "Os dados v\u00e3o ser apagados e o ID deste computador perde-se. Continuar?",
        "O Toravine est\u00e1 aberto. Fechar e continuar?",
        "N\u00e3o foi poss\u00edvel fechar o Toravine.",
        "O Toravine foi desinstalado.",
        " Alguns ficheiros s\u00e3o removidos quando reiniciar o computador.",
        "O Toravine est\u00e1 aberto noutra sess\u00e3o do Windows. Feche-o l\u00e1 e tente de novo.",
        "Este Toravine.exe n\u00e3o \u00e9 o da pasta do Toravine instalado.",
        "N\u00e3o foi poss\u00edvel desinstalar (c\u00f3digo {code}).",
    };
    EXPECT_EQ(uninstall_texts(Language::English), english);
    EXPECT_EQ(uninstall_texts(Language::Portuguese), portuguese);
}

TEST(UninstallTexts, ComposedTextsAndCodes) {
    const auto& en = uninstall_texts(Language::English);
    const auto& pt = uninstall_texts(Language::Portuguese);
    // Codes 16 and 22 have sentences of their own, entries 10 and 11. The other codes tried here
    // get the last entry with the number filled in, and so does 0, which has no special treatment.
    EXPECT_EQ(uninstall_error_text(en, 16), en[10]);
    EXPECT_EQ(uninstall_error_text(en, 22), en[11]);
    EXPECT_EQ(uninstall_error_text(en, 99), "Could not uninstall (code 99).");
    EXPECT_EQ(uninstall_error_text(pt, 18), "N\u00e3o foi poss\u00edvel desinstalar (c\u00f3digo 18).");
    EXPECT_EQ(uninstall_error_text(en, 0), "Could not uninstall (code 0).");

    // Built from the description, an empty line, and the title with a question mark added. The
    // question about the data is likewise its entry plus a question mark, so neither entry may end
    // in one itself.
    EXPECT_EQ(uninstall_question_text(en),
              "Toravine will be removed from this computer: the program, the shortcut, the Windows Firewall rules "
              "and starting with Windows.\n\nUninstall Toravine?");
    EXPECT_EQ(keep_data_question_text(en), "Keep the data (this computer's ID, devices and access log)?");
    EXPECT_EQ(uninstall_done_text(en, false), "Toravine was uninstalled.");
    // The flag adds the restart sentence, entry 9, to entry 8; without it, entry 8 stands alone.
    EXPECT_EQ(uninstall_done_text(en, true),
              "Toravine was uninstalled. Some files are removed when you restart the computer.");
    EXPECT_EQ(uninstall_done_text(pt, true),
              "O Toravine foi desinstalado. Alguns ficheiros s\u00e3o removidos quando reiniciar o computador.");
}

TEST(ChildCodes, OnlyCodesTheSystemProducesAreBelieved) {
    // Accepted codes come back unchanged. 99 is also the answer for a rejected code, so a caller
    // that gets 99 cannot tell whether the child itself returned it.
    for (std::uint32_t value : {0u, 1u, 10u, 20u, 30u, 99u}) EXPECT_EQ(accept_child_code(value), value);
    // The values sit at the edges of the gaps: 2 and 9 between 1 and 10, 31 and 98 between 30 and
    // 99, and 100 just past the end. The large ones show that a value is replaced, not cut down to
    // fit.
    for (std::uint32_t value : {2u, 9u, 31u, 98u, 100u, 259u, 0xC0000005u}) EXPECT_EQ(accept_child_code(value), 99u);
}

}  // namespace
}  // namespace toravine
