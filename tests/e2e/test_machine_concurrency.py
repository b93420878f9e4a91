"""Machine-wide runs started together, elevated, under Wine. A test holds the
machine-wide lock file while it starts them, so that all of them are waiting
when it lets go: the lock then lets one work at a time, and whatever order
they take, no run reports success over a wrong folder."""
import subprocess
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

from conftest import DIST_EXE, install_test_firewall, programs_running, read_test_firewall, setup_copy, \
    wait_until_running
from machine_state import INSTALLED_EXE, WINE_BUILD_EXE, Holder, expected_uninstall_values, install_folder, \
    machine_snapshot, manifest_files, our_rules, ours_in_program_files, program_files, read_shortcut, tree, \
    uninstall_values, wine_output
from texts import ABOUT

LOCK = "C:\\Program Files\\Toravine.lock"
ROUNDS = 2


@pytest.fixture
def machine(wine):
    install_test_firewall(wine)
    return wine


def start_elevated(wine, exe, option):
    return subprocess.Popen(["wine", exe, option], env=wine.env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


@contextmanager
def machine_lock_held(wine):
    """Holds the lock file as another machine-wide run would, until the block
    ends; gives the state of the machine as the block starts."""
    (program_files(wine) / "Toravine.lock").touch()
    before = machine_snapshot(wine)
    holder = Holder(wine, "locked", LOCK, Path(tempfile.mkdtemp(prefix="toravine-lock-")))
    try:
        yield before
    finally:
        holder.let_go()


def assert_all_waiting(wine, procs, before):
    """All runs started and are running at once, and none has changed the
    machine: they are all waiting for the lock the test holds."""
    wait_until_running(wine, "Toravine.exe", len(procs))
    # A moment for the last one to reach the lock; the runs wait for it for
    # much longer than this.
    time.sleep(3)
    assert [proc.poll() for proc in procs] == [None] * len(procs)
    assert len(programs_running(wine, "Toravine.exe")) == len(procs), programs_running(wine, "Toravine.exe")
    assert machine_snapshot(wine) == before


def wait_all(procs, timeout=240):
    return [proc.wait(timeout=timeout) for proc in procs]


def ours(wine):
    return ours_in_program_files(wine)


def assert_installed_exactly(wine, exe):
    manifest = manifest_files(exe)
    assert tree(install_folder(wine)) == manifest
    values = uninstall_values(wine)
    assert values is not None
    assert values.pop("URLInfoAbout", None) == ("REG_SZ", ABOUT)
    values.pop("ToravineMovedAside", None)
    assert values == expected_uninstall_values(manifest)
    assert read_shortcut(wine) == (INSTALLED_EXE, "C:\\Program Files\\Toravine", "")
    assert read_test_firewall(wine) == our_rules()


def test_installs_started_together_leave_one_exact_installation(machine):
    exe = setup_copy(machine, DIST_EXE)
    for round_number in range(ROUNDS):
        with machine_lock_held(machine) as before:
            procs = [start_elevated(machine, exe, "--install-machine") for _ in range(3)]
            assert_all_waiting(machine, procs, before)
        codes = wait_all(procs)
        # Under Wine every existing folder fails the owner rule, so each run
        # after the first moves the previous installation aside.
        assert codes == [0, 0, 0], (round_number, codes)
        assert_installed_exactly(machine, DIST_EXE)
        names = ours(machine)
        assert "Toravine.staging" not in names, names
        # The lock file stays for the next run; nobody holds it any more.
        assert (program_files(machine) / "Toravine.lock").is_file()
        assert names.count("Toravine") == 1
        assert len([n for n in names if n.startswith("Toravine.untrusted-")]) == 3 * (round_number + 1) - 1, names


def test_an_install_and_an_uninstall_started_together_end_installed_or_removed(machine):
    # The Wine build, whose installed copy recognises its installation.
    exe = setup_copy(machine, WINE_BUILD_EXE)
    first = subprocess.run(["wine", exe, "--install-machine"], env=machine.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=240)
    assert first.returncode == 0
    with machine_lock_held(machine) as before:
        install = start_elevated(machine, exe, "--install-machine")
        uninstall = start_elevated(machine, INSTALLED_EXE, "--uninstall-machine")
        assert_all_waiting(machine, [install, uninstall], before)
    install_code, uninstall_code = wait_all([install, uninstall])
    # Whichever went first, the other found the machine changed: an install
    # that cannot move the running installed copy's folder ends with 18, an
    # uninstall whose executable was moved away with 22.
    assert install_code in (0, 1, 18, 25), install_code
    assert uninstall_code in (0, 1, 22), uninstall_code
    # The restart carries out what either run left for it.
    code, _ = wine_output(machine, ["wineboot", "-r"], timeout=120)
    assert code == 0
    if install_folder(machine).exists():
        assert_installed_exactly(machine, WINE_BUILD_EXE)
        assert ours(machine) == ["Toravine"]
    else:
        assert ours(machine) == []
        assert uninstall_values(machine) is None
        assert read_test_firewall(machine) == []
        assert read_shortcut(machine) is None
