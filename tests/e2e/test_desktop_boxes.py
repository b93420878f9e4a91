"""The uninstall dialog's message boxes, shown by the Windows Desktop and
answered with the keyboard, in English and Portuguese.

desktop_probe.exe runs one dialog operation in the language the user's UI
language selects and ends with its answer (see its source)."""

import pytest

from conftest import BUILD, prefix_copy
from texts import LOCALES

PROBE = BUILD / "tests" / "desktop_probe.exe"

REMOVE_DATA, KEEP_DATA, CANCEL = 0, 1, 2

# The dialog's texts as users must see them, written out apart from the C++ tables.
TEXTS = {
    "en": {
        "question": "Toravine will be removed from this computer: the program, the shortcut, the Windows Firewall "
                    "rules and starting with Windows.\n\nUninstall Toravine?",
        "keep": "Keep the data (this computer's ID, devices and access log)?",
        "delete": "The data will be deleted and this computer's ID will be lost. Continue?",
        "open": "Toravine is open. Close it and continue?",
        "close_failed": "Could not close Toravine.",
        "done": "Toravine was uninstalled.",
        "done_restart": "Toravine was uninstalled. Some files are removed when you restart the computer.",
        16: "Toravine is open in another Windows session. Close it there and try again.",
        22: "This Toravine.exe is not the one in the installed Toravine folder.",
        23: "Could not uninstall (code 23).",
        99: "Could not uninstall (code 99).",
    },
    "pt": {
        "question": "O Toravine vai ser removido deste computador: o programa, o atalho, as regras da Firewall do "
                    "Windows e o início automático.\n\nDesinstalar o Toravine?",
        "keep": "Manter os dados (o ID deste computador, os dispositivos e o registo de acessos)?",
        "delete": "Os dados vão ser apagados e o ID deste computador perde-se. Continuar?",
        "open": "O Toravine está aberto. Fechar e continuar?",
        "close_failed": "Não foi possível fechar o Toravine.",
        "done": "O Toravine foi desinstalado.",
        "done_restart": "O Toravine foi desinstalado. Alguns ficheiros são removidos quando reiniciar o computador.",
        16: "O Toravine está aberto noutra sessão do Windows. Feche-o lá e tente de novo.",
        22: "Este Toravine.exe não é o da pasta do Toravine instalado.",
        23: "Não foi possível desinstalar (código 23).",
        99: "Não foi possível desinstalar (código 99).",
    },
}

# The keys of the system's Yes and No buttons ("&Yes"/"&No", "&Sim"/"&N\u00e3o").
KEYS = {
    "en": {"yes": "y", "no": "n", "default": "Return"},
    "pt": {"yes": "s", "no": "n", "default": "Return"},
}

# operation, answers (one per box), boxes expected, exit code expected.
# The default button answers Yes to the close and keep-data questions and No
# to the uninstall and deletion questions.
QUESTIONS = [
    ("confirm_close_app", ["yes"], ["open"], 1),
    ("confirm_close_app", ["no"], ["open"], 0),
    ("confirm_close_app", ["default"], ["open"], 1),
    ("ask_uninstall", ["yes", "yes"], ["question", "keep"], KEEP_DATA),
    ("ask_uninstall", ["yes", "no"], ["question", "keep"], REMOVE_DATA),
    ("ask_uninstall", ["yes", "default"], ["question", "keep"], KEEP_DATA),
    ("ask_uninstall", ["no"], ["question"], CANCEL),
    ("ask_uninstall", ["default"], ["question"], CANCEL),
    ("confirm_delete_data", ["yes"], ["delete"], 1),
    ("confirm_delete_data", ["no"], ["delete"], 0),
    ("confirm_delete_data", ["default"], ["delete"], 0),
]

NOTICES = [
    (["show_uninstalled", "0"], "done"),
    (["show_uninstalled", "1"], "done_restart"),
    (["show_uninstall_error", "16"], 16),
    (["show_uninstall_error", "22"], 22),
    (["show_uninstall_error", "23"], 23),
    (["show_uninstall_error", "99"], 99),
    (["show_close_failed"], "close_failed"),
]


@pytest.fixture(scope="module")
def wine(template, display):
    """One prefix for the whole module: showing boxes changes nothing in it."""
    with prefix_copy(template, display, "toravine-e2e-boxes-") as w:
        yield w


@pytest.mark.parametrize("language", ["en", "pt"])
@pytest.mark.parametrize("operation,answers,boxes,code", QUESTIONS,
                         ids=[f"{q[0]}-{'-'.join(q[1])}" for q in QUESTIONS])
def test_question_boxes_show_their_text_and_count_only_yes(wine, language, operation, answers, boxes, code):
    keys = [KEYS[language][a] for a in answers]
    run = wine.run(PROBE, [operation], env={"LC_ALL": LOCALES[language]}, answers=keys, timeout=60)
    assert run.shown(*[TEXTS[language][b] for b in boxes]), run.boxes
    assert run.code == code


@pytest.mark.parametrize("language", ["en", "pt"])
@pytest.mark.parametrize("args,text", NOTICES, ids=["-".join(n[0]) for n in NOTICES])
def test_notice_boxes_show_their_text(wine, language, args, text):
    run = wine.run(PROBE, args, env={"LC_ALL": LOCALES[language]}, timeout=60)
    assert run.shown(TEXTS[language][text]), run.boxes
    assert run.code == 0


@pytest.mark.parametrize("locale,code", [("pt_PT.UTF-8", 0), ("pt_BR.UTF-8", 0), ("gl_ES.UTF-8", 1), ("C", 1)])
def test_ui_language_is_portuguese_for_portuguese_only(wine, locale, code):
    run = wine.run(PROBE, ["ui_language"], env={"LC_ALL": locale}, timeout=60)
    assert run.code == code
    assert run.shown(), run.boxes
