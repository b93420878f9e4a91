"""The whole life cycle as a person goes through it, under Wine: the app is
started for the user, installed on the computer through its own "Install on
this computer" button, started again from the Start menu as the installed
copy, and uninstalled through its "Uninstall" button, every message box
answered with the keyboard and every button pressed with the mouse (xdotool
under Xvfb).

Which build: the machine-wide half needs Windows to recognise the
installation, which Wine cannot (no \\\\?\\GLOBALROOT\\SystemRoot, no stored
owners; test_machine_install.py shows the real exe ending with 22 there). So
the whole life cycle runs the test-only Wine build (DEVELOPERS.md), from the
per-user start on: the launcher that deploys the app is the one whose path the
app later runs with --install, and the copy that installation places in
Program Files is the Wine build's payload-less copy. Everything else in it is
the product's code.

Which token: Wine's "runas" verb does not elevate. A normal user's request
for the machine install reaches --install-machine unelevated, which refuses
with 10; the first button press below shows exactly that. On Windows the two
elevated steps, --install-machine and --uninstall-machine, get the
administrator's token through the elevation prompt. Here they get it from the
side that already holds it: the app is started a second time from the
per-user folder with the elevated token Wine gives its first process (as the
launcher starts it, with TORAVINE_LAUNCHER naming the launcher, which itself
refuses to start the app elevated), and its two buttons then start --install
and --uninstall under that token, so their "runas" children, --install-machine
and the relaunched installed copy's --uninstall-machine, run elevated as on
Windows. The per-user launcher's --uninstall, the relaunched installed copy's
dialog and its per-user clean-up therefore run under the elevated token too;
Wine gives both tokens the same user, profile and HKEY_CURRENT_USER, so the
autostart value and the data folders they act on are the user's own. The
Start-menu shortcut's target is started as the normal user. The decisions of
both flows are covered on the host in tests/host/launcher/install_request_test.cpp and
tests/host/launcher/uninstall_dialog_test.cpp, including the cancelled elevation
prompt, which Wine never shows."""
import json
import machine_state
import os
import re
import subprocess
import time

import pytest

from conftest import install_test_firewall, prefix_processes, read_test_firewall, setup_copy, start
from machine_state import INSTALL_DIR, INSTALLED_EXE, SUFFIX, WINE_BUILD_EXE, WINE_BUILD_PAYLOADLESS, \
    deletions_at_restart, expected_uninstall_values, install_folder, manifest_files, our_rules, program_files, \
    read_shortcut, shortcut_file, tree, uninstall_values, wine_output
from test_desktop_boxes import TEXTS
from test_install_request import started_command_lines
from test_uninstall_dialog import RUN_KEY, autostart_value, reg

VERSION = "0.4.0"
TRACE = {"WINEDEBUG": "-all,+msgbox,+process"}
# Differs from the expected value only in the case of letters: it is ours.
OUR_AUTOSTART_OTHER_CASE = '"c:\\PROGRAM FILES\\toravine\\toravine.EXE" --minimized'
# One space more: it is not ours.
OTHER_AUTOSTART = '"C:\\Program Files\\Toravine\\Toravine.exe"  --minimized'


def user_folder(wine):
    user = os.environ.get("USER") or "root"
    return wine.drive_c / "users" / user / "AppData"


def roaming(wine):
    return user_folder(wine) / "Roaming"


def records(path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines() if line.strip()]


def wait_for_record(path, what, timeout=60, where=lambda record: True, **fields):
    """The first record that has these fields (and passes where), once it is there."""
    deadline = time.time() + timeout
    while True:
        found = [r for r in records(path) if all(r.get(k) == v for k, v in fields.items()) and where(r)]
        if found:
            return found[0]
        if time.time() > deadline:
            pytest.fail(f"no record of {what} ({fields}); records: {records(path)}")
        time.sleep(0.1)


def press(wine, point):
    """A mouse click on the screen point at the middle of one of the app's buttons.

    Without a window manager the keyboard goes to the window under the
    pointer, so the pointer goes back where it was (the middle of the screen,
    where the message boxes show) for the boxes that follow."""
    env = {"DISPLAY": wine.display, "PATH": os.environ.get("PATH", "")}
    where = subprocess.run(["xdotool", "getmouselocation", "--shell"], env=env, capture_output=True, text=True,
                           check=True).stdout
    x, y = re.search(r"X=(\d+)", where).group(1), re.search(r"Y=(\d+)", where).group(1)
    subprocess.run(["xdotool", "mousemove", str(point[0]), str(point[1]), "click", "1", "mousemove", x, y],
                   env=env, check=True)


def close_app(wine, pid):
    """Closes the app's window as a person does (WM_CLOSE, through taskkill without /f)."""
    code, _ = wine_output(wine, ["taskkill", "/pid", str(pid)])
    assert code == 0


def processes(wine, name):
    """The processes of this prefix whose command line names the program name."""
    commands = [" ".join(command).strip() for command in prefix_processes(wine)]
    return [command for command in commands if name.lower() in command.lower()]


def wait_until_ended(wine, name, timeout=60):
    deadline = time.time() + timeout
    while processes(wine, name):
        if time.time() > deadline:
            pytest.fail(f"still running: {processes(wine, name)}")
        time.sleep(0.1)


def ours_in_program_files(wine):
    return machine_state.ours_in_program_files(wine)


def assert_installed(wine):
    assert tree(install_folder(wine)) == manifest_files(WINE_BUILD_EXE)
    assert (install_folder(wine) / "Toravine.exe").read_bytes() == WINE_BUILD_PAYLOADLESS.read_bytes()
    values = uninstall_values(wine)
    assert values is not None, "no uninstall entry"
    values.pop("URLInfoAbout", None)
    assert values == expected_uninstall_values(manifest_files(WINE_BUILD_EXE))
    assert read_test_firewall(wine) == our_rules()
    assert read_shortcut(wine) == (INSTALLED_EXE, INSTALL_DIR, "")


def assert_registration_gone(wine):
    assert uninstall_values(wine) is None
    assert not shortcut_file(wine).exists()
    assert read_test_firewall(wine) == []


def plant_user_data(wine):
    """What a user of the app has: its local data, its roaming data, and
    something else of the maker's in the roaming folder."""
    local = wine.local_app_data / "Toravine" / "device.id"
    local.write_text("id")
    roaming_data = roaming(wine) / "pt.toravine" / "Toravine" / "settings.json"
    roaming_data.parent.mkdir(parents=True)
    roaming_data.write_text("{}")
    other = roaming(wine) / "pt.toravine" / "other-app.txt"
    other.write_text("not ours")
    return local, roaming_data, other


def restart(wine):
    """A simulated restart: Wine carries out the restart list."""
    code, _ = wine_output(wine, ["wineboot", "-r"], timeout=120)
    assert code == 0


@pytest.fixture
def machine(wine):
    if not WINE_BUILD_EXE.is_file():
        pytest.fail(f"no Wine build at {WINE_BUILD_EXE}: run scripts/build.sh")
    install_test_firewall(wine)
    return wine


def test_start_install_start_installed_and_uninstall_through_the_app(machine, tmp_path):
    wine = machine
    steps = []
    began = last = time.monotonic()

    def step(name):
        nonlocal last
        now = time.monotonic()
        steps.append(f"{name}: {now - last:.1f} s")
        last = now

    record = tmp_path / "app-record.jsonl"
    record_env = {"TORAVINE_RUNNER_RECORD": wine.winpath(record)}
    launcher = setup_copy(wine, WINE_BUILD_EXE)  # the downloaded Toravine.exe, in a folder of the user's own

    # 1. The user starts the downloaded Toravine.exe: the app is deployed for
    #    the user and runs from the per-user folder.
    run = wine.run(launcher, env=record_env)
    assert run.code == 0, run.stderr[-3000:]
    assert run.shown(), run.boxes
    first = wait_for_record(record, "the app's start", args=[])
    version_folder = wine.local_app_data / "Toravine" / "app" / VERSION
    assert tree(version_folder) == manifest_files(WINE_BUILD_EXE)
    assert first["exe"].lower().endswith(f"\\appdata\\local\\toravine\\app\\{VERSION}\\toravine_app.exe"), first
    assert first["cwd"].lower() == first["exe"].lower().rsplit("\\", 1)[0]
    assert first["launcher"] == launcher
    assert first["window"] == "top-level"
    # The per-user copy does not hold the marker that keeps a machine install away.
    assert first["running_marker"] is False
    step("per-user start")

    # 2. "Install on this computer" in that app runs the launcher with
    #    --install. Its path check passes; under Wine its "runas" child stays
    #    a normal user, so --install-machine refuses with 10 and nothing is
    #    installed (on Windows the elevation prompt comes here).
    first_window = wait_for_record(record, "the app's window", shown="top-level", pid=first["pid"])
    press(wine, first_window["controls"]["install"])
    pressed = wait_for_record(record, "the install button", pressed="install", pid=first["pid"])
    assert pressed["command"] == f'"{launcher}" --install' and pressed["started"] is True
    ended = wait_for_record(record, "the unelevated install", ended="install", pid=first["pid"])
    assert ended["code"] == 10
    assert ours_in_program_files(wine) == [] and uninstall_values(wine) is None
    close_app(wine, first["pid"])
    wait_until_ended(wine, "toravine_app.exe")
    step("install as a normal user (Wine: 10)")

    # 3. The same app from the per-user folder, started with the elevated
    #    token as the launcher starts it; its "Install on this computer" now
    #    reaches an elevated --install-machine.
    app = start(wine, first["exe"], limited=False, env={**record_env, **TRACE, "TORAVINE_LAUNCHER": launcher},
                cwd=version_folder)
    try:
        second = wait_for_record(record, "the elevated app's start", args=[], where=lambda r: r["pid"] != first["pid"])
        assert second["launcher"] == launcher and second["exe"] == first["exe"]
        second_window = wait_for_record(record, "the elevated app's window", shown="top-level", pid=second["pid"])
        app.ignore_present_windows()
        press(wine, second_window["controls"]["install"])
        wait_for_record(record, "the install button", pressed="install", pid=second["pid"])
        ended = wait_for_record(record, "the elevated install", timeout=120, ended="install", pid=second["pid"])
        assert ended["code"] == 0, app.stderr[-3000:]
        assert f'"{launcher}" --install-machine' in started_command_lines(app), started_command_lines(app)
        assert app.boxes == []
        assert_installed(wine)
        assert ours_in_program_files(wine) == ["Toravine"]
        step("install from the app (elevated)")

        # 4. The Start-menu shortcut's target starts the installed copy, which
        #    starts the installed app next to itself, without a launcher.
        target, working_folder, arguments = read_shortcut(wine)
        run = wine.run(target, env={**record_env, "TORAVINE_RUNNER_EXIT_AFTER_RECORD": "1"})
        assert run.code == 0, run.stderr[-3000:]
        assert run.shown(), run.boxes
        installed = wait_for_record(record, "the installed app's start", exe=INSTALL_DIR + "\\toravine_app.exe")
        assert installed["cwd"] == working_folder == INSTALL_DIR
        assert installed["launcher"] is None and installed["args"] == []
        assert installed["running_marker"] is True
        step("start of the installed copy")

        # 5. Uninstall from the per-user app: its launcher relaunches the
        #    installed copy with --uninstall and ends; that copy asks, closes
        #    the app, runs --uninstall-machine elevated and cleans up after the user.
        assert reg(wine, "add", RUN_KEY, "/v", "Toravine", "/d", OUR_AUTOSTART_OTHER_CASE, "/f").returncode == 0
        assert autostart_value(wine) == OUR_AUTOSTART_OTHER_CASE
        local_data, roaming_data, other = plant_user_data(wine)
        en = TEXTS["en"]
        # Close the app: yes. Uninstall: yes. Keep the data: no. Delete it: yes.
        app.answer("y", "y", "n", "y", "Return")
        press(wine, second_window["controls"]["uninstall"])
        pressed = wait_for_record(record, "the uninstall button", pressed="uninstall", pid=second["pid"])
        assert pressed["command"] == f'"{launcher}" --uninstall' and pressed["started"] is True
        relaunch = wait_for_record(record, "the per-user launcher's end", ended="uninstall", pid=second["pid"])
        assert relaunch["code"] == 0
        app.wait_for_answers(5, timeout=120)
        assert app.shown(en["open"], en["question"], en["keep"], en["delete"], en["done_restart"]), app.boxes
        # The app was asked to quit and did, with its normal end.
        assert app.proc.wait(timeout=30) == 0
        wait_until_ended(wine, "Toravine.exe")
        commands = started_command_lines(app)
        assert f'"{INSTALLED_EXE}" --uninstall' in commands, commands
        assert f'"{INSTALLED_EXE}" --uninstall-machine' in commands, commands
    finally:
        app.stop()

    # The machine uninstall: registration gone; the running installed
    # Toravine.exe could not be deleted, so it was moved out and listed for
    # deletion at restart, which the restart note above told the user.
    assert_registration_gone(wine)
    removed = [name for name in ours_in_program_files(wine) if name != "Toravine"]
    assert len(removed) == 1 and re.fullmatch(r"Toravine\.removed-" + SUFFIX, removed[0]), ours_in_program_files(wine)
    assert not install_folder(wine).exists()
    removed_dir = f"C:\\Program Files\\{removed[0]}"
    assert deletions_at_restart(wine) == [f"{removed_dir}\\0", removed_dir]
    # The per-user clean-up: our autostart value (letter case aside) is gone;
    # the local data with the per-user app folder and the roaming data are
    # gone, the roaming maker folder and what else is in it stay.
    assert autostart_value(wine) is None
    assert not local_data.exists()
    assert not (wine.local_app_data / "Toravine").exists(), sorted(map(str, (wine.local_app_data / "Toravine").rglob("*")))
    assert not roaming_data.parent.exists()
    assert other.read_text() == "not ours"
    step("uninstall from the app (elevated)")

    restart(wine)
    assert ours_in_program_files(wine) == []
    assert deletions_at_restart(wine) == []
    step("restart")
    print(f"life cycle under Wine: {time.monotonic() - began:.1f} s ({'; '.join(steps)})")


def test_keeping_the_data_leaves_it_and_an_autostart_value_not_ours(machine):
    """The installed copy's own uninstall entry (no app running), the data
    kept. The elevated --uninstall-machine comes from the elevated token the
    --uninstall run is started with (Wine's "runas" does not elevate)."""
    wine = machine
    run = wine.run(setup_copy(wine, WINE_BUILD_EXE), ["--install-machine"], limited=False)
    assert run.code == 0, run.stderr[-3000:]
    assert_installed(wine)
    assert reg(wine, "add", RUN_KEY, "/v", "Toravine", "/d", OTHER_AUTOSTART, "/f").returncode == 0
    (wine.local_app_data / "Toravine").mkdir(parents=True)
    local_data, roaming_data, other = plant_user_data(wine)

    entry = uninstall_values(wine)["UninstallString"][1]
    assert entry == f'"{INSTALLED_EXE}" --uninstall'
    en = TEXTS["en"]
    # Uninstall: yes. Keep the data: yes (no deletion question follows).
    run = wine.run(INSTALLED_EXE, ["--uninstall"], limited=False, answers=["y", "y"], timeout=120)
    assert run.code == 1, run.stderr[-3000:]
    assert run.shown(en["question"], en["keep"], en["done_restart"]), run.boxes

    assert_registration_gone(wine)
    assert not install_folder(wine).exists()
    assert autostart_value(wine) == OTHER_AUTOSTART
    assert local_data.read_text() == "id"
    assert roaming_data.read_text() == "{}"
    assert other.read_text() == "not ours"
