/*
 * Checks the uninstall dialogs at two levels: the box descriptions built from a language's texts,
 * and the answers drawn from the raw results of showing those boxes. The parameterized tests run
 * once with each of two sets of expected strings, typed out here so that a wrong entry in the text
 * tables cannot confirm itself. A fake presenter stands between the code and the screen: it
 * records the boxes it is given and replays scripted results in order, so no window opens. A
 * script needs one result for each box the code shows, because a box beyond its end fails the
 * test.
 */
#include "dialog_boxes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "messages.h"

namespace toravine {
namespace {

// The texts users must see, written out here apart from the tables.
struct Expected {
    Language language;
    std::string caption;
    std::string question;  // what will be removed, then the caption as a question
    std::string keep_data;
    std::string delete_data;
    std::string app_is_open;
    std::string close_failed;
    std::string done;
    std::string done_restart;
    std::string other_session;
    std::string not_installed;
    // Here the number is already part of the sentence, so comparing it checks the placeholder
    // replacement as well as the wording.
    std::string code_23;
    std::string code_99;
};

const Expected english{
    Language::English,
    "Uninstall Toravine",
    "Toravine will be removed from this computer: the program, the shortcut, the Windows Firewall rules and "
    "starting with Windows.\n\nUninstall Toravine?",
    "Keep the data (this computer's ID, devices and access log)?",
    "The data will be deleted and this computer's ID will be lost. Continue?",
    "Toravine is open. Close it and continue?",
    "Could not close Toravine.",
    "Toravine was uninstalled.",
    "Toravine was uninstalled. Some files are removed when you restart the computer.",
    "Toravine is open in another Windows session. Close it there and try again.",
    "This Toravine.exe is not the one in the installed Toravine folder.",
    "Could not uninstall (code 23).",
    "Could not uninstall (code 99).",
};

const Expected portuguese{
    Language::Portuguese,
    "Desinstalar o Toravine",
    "O Toravine vai ser removido deste computador: o programa, o atalho, as regras da Firewall do Windows e o "
    "in\u00edcio autom\u00e1tico.\n\nDesinstalar o Toravine?",
    "Manter os dados (o ID deste computador, os dispositivos e o registo de acessos)?",
    "Os dados v\u00e3o ser apagados e o ID deste computador perde-se. Continuar?",
    "O Toravine est\u00e1 aberto. Fechar e continuar?",
    "N\u00e3o foi poss\u00edvel fechar o Toravine.",
    "O Toravine foi desinstalado.",
    "O Toravine foi desinstalado. Alguns ficheiros s\u00e3o removidos quando reiniciar o computador.",
    "O Toravine est\u00e1 aberto noutra sess\u00e3o do Windows. Feche-o l\u00e1 e tente de novo.",
    "Este Toravine.exe n\u00e3o \u00e9 o da pasta do Toravine instalado.",
    "N\u00e3o foi poss\u00edvel desinstalar (c\u00f3digo 23).",
    "N\u00e3o foi poss\u00edvel desinstalar (c\u00f3digo 99).",
};

// GoogleTest finds this through the namespace of its argument, so it must stay in the same one as
// Expected. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Expected& e, std::ostream* out) {
    *out << (e.language == Language::English ? "English" : "Portuguese");
}

}  // namespace

// Readable failures: the box's fields rather than its bytes.
void PrintTo(const BoxDescription& box, std::ostream* out) {
    *out << "{\"" << box.text << "\", \"" << box.caption << "\", "
         << (box.buttons == BoxButtons::YesNo ? "Yes/No" : "OK") << ", icon " << static_cast<int>(box.icon)
         << ", default " << (box.default_button == BoxDefault::Second ? "second" : "first") << "}";
}

namespace {

// Shows nothing: records each box and answers with scripted raw results.
class FakePresenter final : public BoxPresenter {
public:
    // With no results given, the first box shown already fails the test.
    explicit FakePresenter(std::deque<int> results = {}) : results_(std::move(results)) {}
    int show(const BoxDescription& box) const override {
        // Recorded before the script is looked at, so an unexpected box also appears in shown.
        shown.push_back(box);
        if (results_.empty()) {
            // A non-fatal failure, so the caller still needs an answer: 0 is what a Windows
            // message box returns when it could not be shown.
            ADD_FAILURE() << "unexpected box: " << box.text;
            return 0;
        }
        const int result = results_.front();
        results_.pop_front();
        return result;
    }
    // Covers the opposite mistake to an unexpected box: a result left over means that a box the
    // test counted on was never shown.
    bool all_answered() const { return results_.empty(); }

    // Mutable, like the script below, because show is const in the interface but has to record and
    // consume.
    mutable std::vector<BoxDescription> shown;

private:
    mutable std::deque<int> results_;
};

constexpr int yes = 6;  // IDYES
constexpr int no = 7;   // IDNO

// All the questions share the caption, the buttons and the warning icon; only the text and the
// default button differ.
BoxDescription yes_no(const Expected& e, std::string text, BoxDefault default_button) {
    return {std::move(text), e.caption, BoxButtons::YesNo, BoxIcon::Warning, default_button};
}

BoxDescription ok(const Expected& e, std::string text, BoxIcon icon) {
    return {std::move(text), e.caption, BoxButtons::Ok, icon, BoxDefault::First};
}

// Both members follow the same parameter, so the expected strings and the texts under test are in
// the same language.
class DialogBoxes : public testing::TestWithParam<Expected> {
protected:
    const Expected& e = GetParam();
    const UninstallTexts& texts = uninstall_texts(GetParam().language);
};

// The default button is the part most easily changed by accident. Second makes No the default, so
// pressing Enter declines the uninstall and the deletion, while First lets it accept closing the
// app and keeping the data. Codes 16 and 22 have sentences of their own; 23 and 99 share one that
// carries the number.
TEST_P(DialogBoxes, EachOperationShowsItsBox) {
    const struct {
        const char* name;
        BoxDescription actual;
        BoxDescription expected;
    } cases[] = {
        {"close app", close_app_question_box(texts), yes_no(e, e.app_is_open, BoxDefault::First)},
        {"uninstall", uninstall_question_box(texts), yes_no(e, e.question, BoxDefault::Second)},
        {"keep data", keep_data_question_box(texts), yes_no(e, e.keep_data, BoxDefault::First)},
        {"delete data", delete_data_question_box(texts), yes_no(e, e.delete_data, BoxDefault::Second)},
        {"done", uninstalled_box(texts, false), ok(e, e.done, BoxIcon::Information)},
        {"done, restart", uninstalled_box(texts, true), ok(e, e.done_restart, BoxIcon::Information)},
        {"error 16", uninstall_error_box(texts, 16), ok(e, e.other_session, BoxIcon::Error)},
        {"error 22", uninstall_error_box(texts, 22), ok(e, e.not_installed, BoxIcon::Error)},
        {"error 23", uninstall_error_box(texts, 23), ok(e, e.code_23, BoxIcon::Error)},
        {"error 99", uninstall_error_box(texts, 99), ok(e, e.code_99, BoxIcon::Error)},
        {"close failed", close_failed_box(texts), ok(e, e.close_failed, BoxIcon::Error)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name << ": " << c.actual.text;
}

// Each script holds exactly as many results as boxes expected. With {no}, a second box would find
// the script empty and fail, which proves that the first answer ends the dialog.
TEST_P(DialogBoxes, AskUninstallShowsTheSecondBoxOnlyAfterYes) {
    const struct {
        std::deque<int> results;
        std::size_t boxes;
        UninstallAnswer answer;
    } cases[] = {
        {{yes, yes}, 2, UninstallAnswer::KeepData}, {{yes, no}, 2, UninstallAnswer::RemoveData},
        {{yes, 0}, 2, UninstallAnswer::RemoveData},                                     // second box could not be shown
        {{no}, 1, UninstallAnswer::Cancel},         {{0}, 1, UninstallAnswer::Cancel},  // first box could not be shown
        {{-1}, 1, UninstallAnswer::Cancel},
    };
    for (const auto& c : cases) {
        FakePresenter boxes(c.results);
        EXPECT_EQ(ask_uninstall(texts, boxes), c.answer);
        // Fatal on a mismatch, since the lines below index into shown.
        ASSERT_EQ(boxes.shown.size(), c.boxes);
        EXPECT_EQ(boxes.shown[0], uninstall_question_box(texts));
        if (c.boxes == 2) {
            EXPECT_EQ(boxes.shown[1], keep_data_question_box(texts));
        }
        EXPECT_TRUE(boxes.all_answered());
    }
}

TEST_P(DialogBoxes, QuestionsCountOnlyTheYesResultAsYes) {
    // IDOK, IDCANCEL, IDABORT, IDRETRY, IDIGNORE, IDNO, a failed box, and
    // results no Yes/No box returns.
    const int results[] = {yes, 1, 2, 3, 4, 5, no, 0, -1, 10, 11};
    for (const int result : results) {
        // A fresh presenter for each question keeps its box at index 0 and its single result apart
        // from the other question's.
        FakePresenter close_app({result});
        EXPECT_EQ(confirm_close_app(texts, close_app), result == yes) << result;
        ASSERT_EQ(close_app.shown.size(), 1u);
        EXPECT_EQ(close_app.shown[0], close_app_question_box(texts));

        FakePresenter delete_data({result});
        EXPECT_EQ(confirm_delete_data(texts, delete_data), result == yes) << result;
        ASSERT_EQ(delete_data.shown.size(), 1u);
        EXPECT_EQ(delete_data.shown[0], delete_data_question_box(texts));
    }
}

TEST_P(DialogBoxes, InformationOperationsShowOneBoxWhateverItReturns) {
    for (const int result : {1, 0, -1}) {
        // One result for each of the four calls below, so a call that showed two boxes would run
        // the script dry.
        FakePresenter boxes({result, result, result, result});
        show_uninstalled(texts, false, boxes);
        show_uninstalled(texts, true, boxes);
        show_uninstall_error(texts, 22, boxes);
        show_close_failed(texts, boxes);
        ASSERT_EQ(boxes.shown.size(), 4u);
        EXPECT_EQ(boxes.shown[0].text, e.done);
        EXPECT_EQ(boxes.shown[1].text, e.done_restart);
        EXPECT_EQ(boxes.shown[2].text, e.not_installed);
        EXPECT_EQ(boxes.shown[3].text, e.close_failed);
    }
}

// Names the instances by language instead of by index. GoogleTest requires these names to be
// unique and alphanumeric, so a third language would need its own name here.
INSTANTIATE_TEST_SUITE_P(BothLanguages, DialogBoxes, testing::Values(english, portuguese), [](const auto& info) {
    return info.param.language == Language::English ? "English" : "Portuguese";
});

TEST(UninstallErrorBox, ReplacesEveryCodePlaceholder) {
    // A copy, so the altered text does not reach the table that the other tests read.
    UninstallTexts texts = uninstall_texts(Language::English);
    texts[uninstall_entry::other_failure] = "{code} failed ({code}){code";
    // 4294967295 is the largest 32-bit unsigned value and would come out as -1 if it were
    // formatted as signed. Both complete placeholders are replaced, while the unclosed one at the
    // end stays as it is.
    EXPECT_EQ(uninstall_error_box(texts, 4294967295u).text, "4294967295 failed (4294967295){code");
    EXPECT_EQ(uninstall_error_box(texts, 0).text, "0 failed (0){code");
}

}  // namespace
}  // namespace toravine
