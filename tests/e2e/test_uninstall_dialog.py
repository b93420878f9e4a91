"""--uninstall of the real Toravine.exe under Wine, run as a normal user.

Wine cannot recognise a machine installation: the system-volume lookup
(\\\\?\\GLOBALROOT\\SystemRoot) opens nothing and no folder is ever owned by
Administrators or SYSTEM. Outside an installation the real exe therefore shows
what every copy shows there. The cases that need the installation recognised
run a test-only build of the exe, which links test replacements for exactly
those two readers, when it is there; the flow's decisions are covered on the
host in tests/host/launcher/uninstall_dialog_test.cpp."""
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import BUILD, DIST_EXE, PAYLOADLESS_EXE
from machine_state import reg_value
from test_desktop_boxes import KEYS, TEXTS
from texts import LOCALES

RUNNER = BUILD / "runner" / "toravine_app.exe"
# The test-only build: named by TORAVINE_TEST_ONLY_EXE, or where its build puts it.
TEST_ONLY_EXE = Path(os.environ.get("TORAVINE_TEST_ONLY_EXE", BUILD / "tests" / "wine-build" / "payloadless" / "Toravine.exe"))
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
OUR_AUTOSTART = '"C:\\Program Files\\Toravine\\Toravine.exe" --minimized'


def reg(wine, *args):
    """Runs Wine's reg; its output goes through a file, since Wine's helper
    processes would keep a pipe open after it ends."""
    with tempfile.TemporaryFile() as out:
        done = subprocess.run(["wine", "reg", *args], env=wine.env, stdout=out, stderr=subprocess.DEVNULL,
                              timeout=60)
        out.seek(0)
        return subprocess.CompletedProcess(done.args, done.returncode, out.read().decode("utf-8", "replace"))


def plant_user_state(wine):
    """The app's autostart value and the user's data, as a user of the app has them."""
    assert reg(wine, "add", RUN_KEY, "/v", "Toravine", "/d", OUR_AUTOSTART, "/f").returncode == 0
    data = wine.local_app_data / "Toravine" / "device.id"
    data.parent.mkdir(parents=True, exist_ok=True)
    data.write_text("id")
    return data


def autostart_value(wine):
    """The text of the autostart value; None when the probe saw it absent."""
    value = reg_value(wine, RUN_KEY, "Toravine")
    if value is None:
        return None
    assert value[0] == "REG_SZ", value
    return value[1]


@pytest.mark.parametrize("language", ["en", "pt"])
@pytest.mark.parametrize("exe", [DIST_EXE, PAYLOADLESS_EXE], ids=["distributed", "payload-less"])
def test_outside_an_installation_only_the_not_installed_box_and_22(wine, exe, language):
    data = plant_user_state(wine)
    run = wine.run(exe, ["--uninstall"], env={"LC_ALL": LOCALES[language]}, timeout=60)
    assert run.code == 22
    assert run.shown(TEXTS[language][22]), run.boxes
    # Nothing was asked, so nothing of the user's is touched.
    assert data.read_text() == "id"
    assert autostart_value(wine) == OUR_AUTOSTART


@pytest.fixture
def app_ignoring_quit(wine, tmp_path):
    """The stand-in app running in the user's session, ignoring the quit message."""
    record = tmp_path / "runner.jsonl"
    env = dict(wine.env, TORAVINE_RUNNER_IGNORE_QUIT="1", TORAVINE_RUNNER_RECORD=wine.winpath(str(record)))
    proc = subprocess.Popen(["wine", str(RUNNER)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 60
    while not (record.exists() and record.read_text().strip()):
        if proc.poll() is not None or time.time() > deadline:
            proc.kill()
            pytest.fail("the stand-in app did not start")
        time.sleep(0.1)
    yield proc
    proc.kill()
    proc.wait(timeout=30)


@pytest.mark.parametrize("language", ["en", "pt"])
def test_an_app_that_ignores_the_quit_gives_the_close_failed_box_and_16(wine, language, request):
    if not TEST_ONLY_EXE.is_file():
        pytest.skip("Wine cannot recognise an installation (no \\\\?\\GLOBALROOT\\SystemRoot, no stored owners) "
                    f"and the test-only Toravine.exe is not at {TEST_ONLY_EXE} (TORAVINE_TEST_ONLY_EXE names it); "
                    "covered on the host by UninstallDialog.EveryFailureEndsWithItsCodeAndBoxAndRemovesNothing "
                    "and UninstallDialog.TheAppIsAskedToQuitAndGivenTenSeconds")
    folder = wine.drive_c / "Program Files" / "Toravine"
    folder.mkdir(parents=True)
    shutil.copyfile(TEST_ONLY_EXE, folder / "Toravine.exe")
    data = plant_user_state(wine)
    app = request.getfixturevalue("app_ignoring_quit")

    started = time.monotonic()
    run = wine.run(r"C:\Program Files\Toravine\Toravine.exe", ["--uninstall"], env={"LC_ALL": LOCALES[language]},
                   answers=[KEYS[language]["yes"]], timeout=120)
    print(f"close-failed box after {time.monotonic() - started:.1f} s")

    assert run.code == 16
    assert run.shown(TEXTS[language]["open"], TEXTS[language]["close_failed"]), run.boxes
    assert app.poll() is None, "the app was asked to quit and must still run"
    assert (folder / "Toravine.exe").is_file()
    assert data.read_text() == "id"
    assert autostart_value(wine) == OUR_AUTOSTART
