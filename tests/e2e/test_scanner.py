"""Ordinary software that holds files for a moment: a scanner process (as
real-time antivirus, indexers and backup agents behave) watches the per-user
folder and Program Files and opens every new or changed file with no sharing
for about half a second. A first start, a machine install and a machine
uninstall of the real exe still end with the code and leave exactly the
folders they leave without it. Wine lets a folder be renamed while a file
inside is held (Windows refuses), so the host tables of the machine flows
cover the renames; here the holds on the files themselves are real."""
import os
import subprocess
import threading
import time

import pytest

from conftest import DIST_EXE, install_test_firewall, setup_copy
from machine_state import BUILD, INSTALLED_EXE, WINE_BUILD_EXE, WINE_BUILD_PAYLOADLESS, install_folder, \
    manifest_files, ours_in_program_files, program_files, tree, uninstall_values
from test_deploy import Deployment, assert_matches_manifest
from test_machine_install import assert_installed

SCANNER = BUILD / "tests" / "scanner.exe"


class Scanner:
    """scanner.exe watching folders until stopped."""

    def __init__(self, wine, folders, markers):
        markers.mkdir(parents=True, exist_ok=True)
        self.ready = markers / "scanner.ready"
        self.stop_marker = markers / "scanner.stop"
        self.count = markers / "scanner.count"
        self.status = markers / "scanner.status"
        self.proc = subprocess.Popen(["wine", str(SCANNER), wine.winpath(self.ready), wine.winpath(self.stop_marker),
                                      wine.winpath(self.count), wine.winpath(self.status), *folders], env=wine.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while not self.ready.exists():
            assert self.proc.poll() is None, f"the scanner ended with {self.proc.returncode}"
            assert time.time() < deadline, "the scanner did not start"
            time.sleep(0.05)

    def _status(self):
        """(looks, files held or waiting, files held so far), or None."""
        try:
            looks, busy, total = self.status.read_text().split()
            return int(looks), int(busy), int(total)
        except (OSError, ValueError):  # not written yet, or being rewritten
            return None

    def held_so_far(self):
        while (seen := self._status()) is None:
            time.sleep(0.02)
        return seen[2]

    def wait_until_let_go(self, timeout=60):
        """Returns once the scanner has looked twice since this call and
        holds nothing and has nothing waiting: everything changed before
        the call has been scanned and let go."""
        deadline = time.time() + timeout
        start = None
        while True:
            assert self.proc.poll() is None, f"the scanner ended with {self.proc.returncode}"
            assert time.time() < deadline, "the scanner kept holding files"
            seen = self._status()
            if seen is not None:
                looks, busy, _ = seen
                if start is None:
                    start = looks
                elif looks >= start + 2 and busy == 0:
                    return
            time.sleep(0.05)

    def stop(self):
        """Stops it; the number of files it held."""
        self.stop_marker.write_text("")
        assert self.proc.wait(timeout=60) == 0
        return int(self.count.read_text().strip())


class Toucher:
    """Marks the files below a folder as changed, all but one, every
    period: the scanner then holds each again for half a second, then lets
    it be for the rest of the period, as a scanner that keeps rescanning
    does."""

    def __init__(self, folder, spare, period=1.0):
        self.folder, self.spare, self.period = folder, spare, period
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            for path in [p for p in self.folder.rglob("*") if p.is_file() and p.name != self.spare]:
                try:
                    os.utime(path)
                except OSError:  # removed or moved meanwhile
                    pass
            self.done.wait(self.period)

    def stop(self):
        self.done.set()
        self.thread.join()


@pytest.fixture
def scanned(wine, tmp_path):
    """A scanner over the per-user folder and Program Files, stopped at the end."""
    wine.local_app_data.mkdir(parents=True, exist_ok=True)
    scanner = Scanner(wine, [wine.winpath(wine.local_app_data), "C:\\Program Files"], tmp_path / "scanner")
    yield scanner
    if scanner.proc.poll() is None:
        scanner.stop()


def test_a_first_start_waits_out_the_scanner(wine, scanned, tmp_path):
    deployment = Deployment(wine, tmp_path)
    run = deployment.start()
    assert run.code == 0, run.stderr[-3000:]
    assert scanned.stop() > 0, "the scanner held nothing: the test showed nothing"
    assert_matches_manifest(deployment.folder)
    assert sorted(p.name for p in deployment.app.iterdir() if p.is_dir()) == ["0.4.0"]


def test_a_machine_install_waits_out_the_scanner(wine, scanned):
    install_test_firewall(wine)
    run = wine.run(setup_copy(wine, DIST_EXE), ["--install-machine"], limited=False)
    assert run.code == 0, run.stderr[-3000:]
    assert scanned.stop() > 0, "the scanner held nothing: the test showed nothing"
    assert_installed(wine)
    assert sorted(p.name for p in program_files(wine).iterdir() if p.name.startswith("Toravine")) == \
        ["Toravine", "Toravine.lock"]


def test_a_machine_uninstall_waits_out_the_scanner(wine, tmp_path):
    if not WINE_BUILD_EXE.is_file():
        pytest.fail(f"no Wine build at {WINE_BUILD_EXE}: run scripts/build.sh")
    install_test_firewall(wine)
    # Installed and then scanned, as a scanner does with new files.
    with_scanner = Scanner(wine, ["C:\\Program Files"], tmp_path / "scanner")
    try:
        run = wine.run(setup_copy(wine, WINE_BUILD_EXE), ["--install-machine"], limited=False)
        assert run.code == 0, run.stderr[-3000:]
        assert tree(install_folder(wine)) == manifest_files(WINE_BUILD_EXE)
        # The uninstall starts once the new files are scanned: while the
        # scanner holds Toravine.exe with no sharing, the system cannot even
        # load it (Windows and Wine alike), and nothing of ours runs.
        with_scanner.wait_until_let_go()
        # While it runs, the app's files are scanned again and again.
        held_before = with_scanner.held_so_far()
        toucher = Toucher(install_folder(wine), spare="Toravine.exe")
        try:
            run = wine.run(INSTALLED_EXE, ["--uninstall-machine"], limited=False)
        finally:
            toucher.stop()
        held_during = with_scanner.held_so_far() - held_before
    finally:
        with_scanner.stop()
    assert held_during > 0, "the scanner held nothing during the uninstall: the test showed nothing"
    # The end state of an uninstall without the scanner: the running
    # Toravine.exe moved out under its count and listed for the restart,
    # everything else gone.
    assert run.code == 1, run.stderr[-3000:]
    assert uninstall_values(wine) is None
    removed = [name for name in ours_in_program_files(wine) if name.startswith("Toravine.removed-")]
    assert ours_in_program_files(wine) == removed and len(removed) == 1
    assert tree(program_files(wine) / removed[0]) == {"0": WINE_BUILD_PAYLOADLESS.stat().st_size}
