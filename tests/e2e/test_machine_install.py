"""--install-machine of the real distributed Toravine.exe, elevated, under
Wine: what a fresh install and a second install leave on the machine, the
refused installs that change nothing, and the move-aside of an existing
folder, which under Wine never passes the owner rule (no stored security
descriptors). The uninstall of such an installation is in
test_machine_uninstall.py."""
import re
import shutil
from pathlib import Path

import pytest

from conftest import DIST_EXE, PAYLOADLESS_EXE, StoredFirewallRule, decode_wine_string, install_test_firewall, \
    read_test_firewall, setup_copy, write_test_firewall
from machine_state import INSTALL_DIR, INSTALLED_EXE, MACHINE_LOCK, SUFFIX, UNINSTALL_KEY, expected_uninstall_values, \
    install_folder, machine_snapshot, manifest_files, our_rules, ours_in_program_files, program_files, read_shortcut, \
    record_figure, timed, tree, uninstall_values, wine_output
from texts import ABOUT

FOREIGN = StoredFirewallRule(name="Toravine-Session-UDP-38410", description="someone else's", grouping="Other",
                             application="C:\\Other\\other.exe", protocol=17, local_ports="38410",
                             remote_addresses="*", profiles=4, enabled=True)
EVENTLOG_TRACE = {"WINEDEBUG": "-all,+msgbox,warn+eventlog"}
_EVENT = re.compile(r'warn:eventlog:ReportEventW L"(.*)"')


def install(wine, exe=DIST_EXE, **kwargs):
    return wine.run(setup_copy(wine, exe), ["--install-machine"], limited=False, **kwargs)


def assert_installed(wine):
    """The installation of the distributed exe, exactly: files, entry, shortcut, rules."""
    manifest = manifest_files()
    assert tree(install_folder(wine)) == manifest
    assert (install_folder(wine) / "Toravine.exe").read_bytes() == PAYLOADLESS_EXE.read_bytes()
    values = uninstall_values(wine)
    assert values is not None
    url = values.pop("URLInfoAbout", None)
    moved_aside = values.pop("ToravineMovedAside", None)
    assert values == expected_uninstall_values(manifest)
    assert url == ("REG_SZ", ABOUT), url
    assert read_shortcut(wine) == (INSTALLED_EXE, INSTALL_DIR, "")
    return moved_aside


@pytest.fixture
def machine(wine):
    install_test_firewall(wine)
    return wine


def test_a_fresh_install_leaves_exactly_the_installation(machine):
    # Nothing there before; reading it also starts the prefix's services, so
    # the time below is the install's own.
    assert machine_snapshot(machine) == {"program files": tree(program_files(machine)), "uninstall entry": None,
                                         "shortcut": False, "rules": [], "restart list": []}
    run, seconds = timed(lambda: install(machine))
    assert run.code == 0, run.stderr[-3000:]
    record_figure(f"machine install under Wine: {seconds:.2f} s")
    assert assert_installed(machine) is None
    assert read_test_firewall(machine) == our_rules()
    # Nothing of the flow's own folders is left next to the installation.
    assert ours_in_program_files(machine) == ["Toravine"]


def test_an_install_over_an_existing_folder_moves_it_aside_and_keeps_two_rules(machine):
    assert install(machine).code == 0
    # A file that only the first installation holds: it must travel with the moved folder.
    (install_folder(machine) / "left-by-the-first.txt").write_text("first")
    write_test_firewall(machine, read_test_firewall(machine) + [FOREIGN])

    run = install(machine, env=EVENTLOG_TRACE)
    assert run.code == 0, run.stderr[-3000:]

    aside = [p for p in program_files(machine).iterdir()
             if p.name.startswith("Toravine.") and p.name != MACHINE_LOCK]
    assert len(aside) == 1 and re.fullmatch(r"Toravine\.untrusted-" + SUFFIX, aside[0].name), aside
    moved = aside[0]
    # The old folder was moved as a whole, unread: its extra file went with it.
    assert tree(moved) == {**manifest_files(), "left-by-the-first.txt": 5}
    moved_path = f"C:\\Program Files\\{moved.name}"
    events = [line for line in run.stderr.split("\n") if "warn:eventlog:ReportEventW" in line]
    texts = [decode_wine_string(_EVENT.search(line).group(1)) for line in events if _EVENT.search(line)]
    assert texts == [f"Toravine setup: the existing install folder {INSTALL_DIR} failed the trust checks and was "
                     f"moved aside, unread, to {moved_path}. Inspect it, then delete it."], events
    assert assert_installed(machine) == ("REG_SZ", moved_path)
    # Registered again: our two rules replaced, not doubled; the foreign rule kept.
    assert sorted(read_test_firewall(machine), key=lambda r: r.grouping) == \
        sorted(our_rules() + [FOREIGN], key=lambda r: r.grouping)
    assert [r for r in read_test_firewall(machine) if r.grouping == "Toravine"] == our_rules()


def test_the_real_installed_copy_cannot_uninstall_under_wine(machine):
    # Without the system-volume lookup and stored owners the real installed
    # copy never recognises its installation: it ends with 22 and removes
    # nothing. test_machine_uninstall.py runs the uninstall with the Wine build.
    assert install(machine).code == 0
    before = machine_snapshot(machine)
    run = machine.run(INSTALLED_EXE, ["--uninstall-machine"], limited=False)
    assert run.code == 22
    assert run.boxes == []
    assert machine_snapshot(machine) == before


def _plant_copy_inside_program_files(wine):
    inside = program_files(wine) / "Elsewhere"
    inside.mkdir()
    shutil.copyfile(DIST_EXE, inside / "Toravine.exe")
    return "C:\\Program Files\\Elsewhere\\Toravine.exe"


def _plant_newer_entry(wine):
    code, _ = wine_output(wine, ["reg", "add", UNINSTALL_KEY, "/v", "DisplayVersion", "/t", "REG_SZ", "/d", "0.5.0",
                                 "/f"])
    assert code == 0
    return DIST_EXE


REFUSALS = [
    # (case, prepare the prefix and return the exe to run, elevated, code)
    ("not elevated", lambda wine: DIST_EXE, False, 10),
    ("no payload", lambda wine: PAYLOADLESS_EXE, True, 12),
    ("run from inside Program Files", _plant_copy_inside_program_files, True, 22),
    ("a newer version installed", _plant_newer_entry, True, 17),
]


@pytest.mark.parametrize("case,prepare,elevated,code", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_a_refused_install_changes_nothing(machine, case, prepare, elevated, code):
    exe = prepare(machine)
    if isinstance(exe, Path):
        exe = setup_copy(machine, exe)
    before = machine_snapshot(machine)
    run = machine.run(exe, ["--install-machine"], limited=not elevated)
    assert run.code == code, (case, run.stderr[-2000:])
    assert run.boxes == []
    assert machine_snapshot(machine) == before, case
