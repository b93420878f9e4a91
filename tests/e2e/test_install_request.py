"""--install of the real Toravine.exe: the path check, the event-log text and
the elevated --install-machine child.

Wine derives a file's DACL from its unix mode bits (the user owns everything,
others get what the "other" bits allow), so a folder that other users may
change is a folder with o+w, and one only the user may change is a 0755
folder under C:\\ (drive_c), whose ancestors are 0755 too. The executable is
started by its C:\\ path: the Z:\\ view would put /tmp (1777) in its chain.

Wine's event log stores nothing; with warn+eventlog it prints each reported
string, and with +process each process it creates. The "runas" verb does not
elevate under Wine: the --install-machine child runs with the requester's
normal token. What that child does is not looked at here; these tests show
that it is started with --install-machine and that its code comes back.

Wine takes a drive's type from HKLM\\Software\\Wine\\Drives ("x:" = "network",
"floppy", ...) when its server starts, and the letter from the prefix's
dosdevices folder; with +volume it traces every GetDriveTypeW answer. A share
\\\\server\\share is the folder dosdevices/unc/server/share.
"""
import os
import re
import shutil
import subprocess

import pytest

from conftest import DIST_EXE, PAYLOADLESS_EXE, decode_wine_string

TRACE = {"WINEDEBUG": "-all,+msgbox,warn+eventlog,+process"}
TRACE_DRIVES = {"WINEDEBUG": TRACE["WINEDEBUG"] + ",+volume"}
_EVENT = re.compile(r'warn:eventlog:ReportEventW L"(.*)"')
_CREATE = re.compile(r'trace:process:CreateProcessInternalW app (L".*"|\(null\)) cmdline L"(.*)"')
_STARTED = re.compile(r'trace:process:CreateProcessInternalW started process pid \w+ tid (\w+)')
_DRIVE_TYPE = re.compile(r'trace:volume:GetDriveTypeW L"(.*)" -> (\d+)')
DRIVE_REMOVABLE = 2
DRIVE_REMOTE = 4


def events(run):
    return [decode_wine_string(m.group(1)) for m in map(_EVENT.search, run.stderr.splitlines()) if m]


def started_command_lines(run):
    return [decode_wine_string(m.group(2)) for m in map(_CREATE.search, run.stderr.splitlines()) if m]


def drive_types(run):
    """Every GetDriveTypeW answer of the run, by the root asked about."""
    return {decode_wine_string(m.group(1)): int(m.group(2)) for m in map(_DRIVE_TYPE.search, run.stderr.splitlines())
            if m}


def not_local_text(path):
    return f"Toravine install: {path} is not on a local fixed drive"


def machine_install_children(run):
    return [line for line in started_command_lines(run) if "--install-machine" in line]


def machine_install_child_ran(run):
    """True when the --install-machine child was created and its main thread traced its own start-up."""
    lines = run.stderr.splitlines()
    for at, line in enumerate(lines):
        created = _CREATE.search(line)
        if not created or "--install-machine" not in created.group(2):
            continue
        creator = line.split(":", 1)[0]
        for later in lines[at + 1:]:
            started = _STARTED.search(later)
            if started and later.startswith(creator + ":"):
                return any(other.startswith(started.group(1) + ":") for other in lines)
    return False


def place_exe(wine, folder_name, mode):
    """Copies the distributed exe to C:\\<folder_name> with the folder's unix mode; answers its C:\\ path."""
    folder = wine.drive_c / folder_name
    folder.mkdir()
    shutil.copy(DIST_EXE, folder / "Toravine.exe")
    os.chmod(folder, mode)
    return "C:\\" + folder_name + "\\Toravine.exe"


def test_the_copy_without_payload_answers_12_and_shows_nothing(wine):
    run = wine.run(PAYLOADLESS_EXE, ["--install"], env=TRACE)
    assert run.code == 12
    assert run.shown(), run.boxes
    assert events(run) == []
    assert machine_install_children(run) == []


def test_a_folder_others_may_change_is_refused_with_27_and_its_name_in_the_event_log(wine):
    exe = place_exe(wine, "shared-apps", 0o777)
    run = wine.run(exe, ["--install"], env=TRACE)
    assert run.code == 27
    assert run.shown(), run.boxes
    assert events(run) == ["Toravine install: other users may change C:\\shared-apps"]
    assert machine_install_children(run) == []


def test_a_folder_only_the_user_may_change_runs_the_machine_install_and_passes_its_code_on(wine):
    exe = place_exe(wine, "own-apps", 0o755)
    run = wine.run(exe, ["--install"], env=TRACE)
    assert events(run) == []
    assert run.shown(), run.boxes
    # Exactly one child, this executable itself with the one option.
    assert machine_install_children(run) == [f'"{exe}" --install-machine'], started_command_lines(run)
    assert machine_install_child_ran(run)
    # "runas" does not elevate under Wine: the machine install refuses to run
    # without elevation (10), and that code comes back as the request's.
    assert run.code == 10


def map_drive(wine, letter, wine_type, folder):
    """Maps letter: to folder as a drive of that Wine type; restarts the server, which reads the types at start."""
    (wine.prefix / "dosdevices" / f"{letter}:").symlink_to(folder)
    subprocess.run(["wine", "reg", "add", r"HKLM\Software\Wine\Drives", "/v", f"{letter}:", "/d", wine_type, "/f"],
                   env=wine.env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-k"], env=wine.env, check=True)
    subprocess.run(["wineserver", "-p"], env=wine.env, check=True)


@pytest.mark.parametrize("wine_type, drive_type", [("network", DRIVE_REMOTE), ("floppy", DRIVE_REMOVABLE)],
                         ids=["network drive", "removable drive"])
def test_an_exe_on_a_network_or_removable_drive_is_refused_with_14_and_nothing_elevated(wine, wine_type, drive_type):
    folder = wine.prefix / "mapped"
    folder.mkdir()
    shutil.copy(DIST_EXE, folder / "Toravine.exe")
    map_drive(wine, "x", wine_type, folder)
    exe = "X:\\Toravine.exe"
    run = wine.run(exe, ["--install"], env=TRACE_DRIVES)
    assert run.code == 14, drive_types(run)
    # The launcher asked about the drive, and Wine answered as Windows does for such a drive.
    assert drive_types(run).get("X:\\") == drive_type, drive_types(run)
    assert run.shown(), run.boxes
    assert events(run) == [not_local_text(exe)]
    assert machine_install_children(run) == [], started_command_lines(run)


def test_an_exe_on_a_share_is_refused_with_14_and_nothing_elevated(wine):
    share = wine.prefix / "dosdevices" / "unc" / "server" / "share"
    share.mkdir(parents=True)
    shutil.copy(DIST_EXE, share / "Toravine.exe")
    exe = "\\\\server\\share\\Toravine.exe"
    run = wine.run(exe, ["--install"], env=TRACE)
    if run.code == 250 and "CreateProcessAsUserW failed" in run.stderr:
        pytest.skip("Wine cannot start an executable from a UNC path here; the host table covers UNC paths")
    assert run.code == 14
    assert run.shown(), run.boxes
    # Windows names an executable started from a share by its UNC path; Wine 8
    # reports its module path as UNC\server\share\Toravine.exe (the NT form
    # without its "\??\" prefix), which the drive rule refuses just the same.
    assert events(run) in ([not_local_text(exe)], [not_local_text("UNC" + exe[1:])]), events(run)
    assert machine_install_children(run) == [], started_command_lines(run)
