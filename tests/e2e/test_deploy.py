"""The default mode end to end: Toravine.exe run by a normal user deploys the
carried app into its per-user folder and starts the runner from there."""
import hashlib
import json
import struct
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from carried import HEADER_SIZE, read_carried
from conftest import DIST_EXE, PAYLOADLESS_EXE, programs_running, wait_until_running
from machine_state import Holder
from texts import INSTALLATION_ONLY, open_failure

VERSION = "0.4.0"
LOCK = "deploy.lock"  # the file launchers take turns on, kept in the app folder


def manifest_entries():
    return read_carried(DIST_EXE).entries()


def folder_files(folder):
    return {p.relative_to(folder).as_posix(): p for p in folder.rglob("*") if p.is_file() or p.is_symlink()}


def assert_matches_manifest(folder):
    entries = manifest_entries()
    files = folder_files(folder)
    assert sorted(files) == sorted(entries)
    for path, (size, digest) in entries.items():
        data = files[path].read_bytes()
        assert len(data) == size, path
        assert hashlib.sha256(data).hexdigest() == digest, path
    needed_dirs = {str(Path(p).parent.as_posix()) for p in entries} - {"."}
    needed_dirs |= {str(Path(d).parents[i].as_posix()) for d in needed_dirs for i in range(len(Path(d).parents) - 1)}
    dirs = {p.relative_to(folder).as_posix() for p in folder.rglob("*") if p.is_dir()}
    assert dirs == needed_dirs


class Deployment:
    def __init__(self, wine, tmp_path):
        self.wine = wine
        self.record = tmp_path / "runner-record.jsonl"
        self.env = {
            "TORAVINE_RUNNER_RECORD": wine.winpath(self.record),
            "TORAVINE_RUNNER_EXIT_AFTER_RECORD": "1",
        }

    @property
    def app(self):
        return self.wine.local_app_data / "Toravine" / "app"

    @property
    def folder(self):
        return self.app / VERSION

    @property
    def lock_path(self):
        """The Windows path of the lock file the launchers take turns on."""
        user = self.wine.local_app_data.parent.parent.name
        return f"C:\\users\\{user}\\AppData\\Local\\Toravine\\app\\{LOCK}"

    def start(self, exe=DIST_EXE, args=(), env=None, starts=1):
        run = self.wine.run(exe, args, env={**self.env, **(env or {})})
        if run.code == 0:
            self.wait_for_records(starts)
        return run

    def records(self):
        if not self.record.exists():
            return []
        return [json.loads(line) for line in self.record.read_text(encoding="utf-8").splitlines() if line.strip()]

    def wait_for_records(self, count):
        deadline = time.time() + 20
        while len(self.records()) < count:
            if time.time() > deadline:
                pytest.fail(f"the runner recorded {len(self.records())} starts, expected {count}")
            time.sleep(0.05)


@pytest.fixture
def deployment(wine, tmp_path):
    return Deployment(wine, tmp_path)


def snapshot(folder):
    return {path: (p.stat().st_ino, p.stat().st_mtime_ns) for path, p in folder_files(folder).items()}


def test_first_start_deploys_and_starts_the_runner(deployment):
    run = deployment.start(env={"TORAVINE_LAUNCHER": "C:\\inherited\\value.exe"})
    assert run.code == 0
    assert run.shown(), run.boxes
    assert_matches_manifest(deployment.folder)
    assert sorted(p.name for p in deployment.app.iterdir()) == [VERSION, LOCK]

    [record] = deployment.records()
    assert record["args"] == []
    assert record["cwd"].lower().endswith("\\appdata\\local\\toravine\\app\\0.4.0")
    assert record["exe"].lower().endswith("\\toravine\\app\\0.4.0\\toravine_app.exe")
    assert record["launcher"].lower() == deployment.wine.winpath(DIST_EXE).lower()


def test_second_start_writes_nothing_and_starts_again(deployment):
    assert deployment.start().code == 0
    before = snapshot(deployment.folder)
    run = deployment.start(args=["--minimized"], starts=2)
    assert run.code == 0
    assert snapshot(deployment.folder) == before
    assert deployment.records()[1]["args"] == ["--minimized"]


@pytest.mark.parametrize("damage", ["changed", "deleted", "extra-file", "extra-folder"])
def test_a_damaged_folder_is_replaced(deployment, damage):
    assert deployment.start().code == 0
    folder = deployment.folder
    if damage == "changed":
        with open(folder / "data" / "app.so", "ab") as f:
            f.write(b"x")
    elif damage == "deleted":
        (folder / "toravine_engine.dll").unlink()
    elif damage == "extra-file":
        (folder / "x.txt").write_text("extra")
    else:
        (folder / "data" / "extra").mkdir()
    assert deployment.start(starts=2).code == 0
    assert_matches_manifest(folder)
    assert sorted(p.name for p in deployment.app.iterdir()) == [VERSION, LOCK]


def test_launchers_started_together_repair_the_folder_once_and_all_start(deployment, tmp_path):
    """Four launchers against a folder with an extra file: all end with 0,
    each starts the app from the one verified folder, and the tree is exact.
    The test holds the lock file while they start, so that all of them run
    at once and wait for it before any of them looks at the folder."""
    launchers = 4
    wine = deployment.wine
    assert deployment.start().code == 0
    (deployment.folder / "x.txt").write_text("extra")
    before = snapshot(deployment.folder)
    markers = tmp_path / "markers"
    markers.mkdir()
    lock = Holder(wine, "locked", deployment.lock_path, markers)
    with ThreadPoolExecutor(max_workers=launchers) as pool:
        try:
            futures = [pool.submit(wine.run, DIST_EXE, env=deployment.env) for _ in range(launchers)]
            wait_until_running(wine, "Toravine.exe", launchers)
            # A moment for the last one to reach the lock; the launchers
            # wait for it for much longer than this.
            time.sleep(2)
            assert len(programs_running(wine, "Toravine.exe")) == launchers, programs_running(wine, "Toravine.exe")
            assert not any(future.done() for future in futures)
            assert snapshot(deployment.folder) == before
            assert len(deployment.records()) == 1
        finally:
            lock.let_go()
        runs = [future.result() for future in futures]
    assert [run.code for run in runs] == [0] * launchers, [run.boxes for run in runs]
    assert all(run.shown() for run in runs), [run.boxes for run in runs]
    deployment.wait_for_records(1 + launchers)

    assert_matches_manifest(deployment.folder)
    assert sorted(p.name for p in deployment.app.iterdir()) == [VERSION, LOCK]
    # Every app started from the folder that is there now: none of them ran
    # from a copy that a later launcher moved aside.
    final_id = deployment.folder.stat().st_ino
    starts = deployment.records()[1:]
    assert len(starts) == launchers
    for record in starts:
        assert record["exe"].lower().endswith("\\toravine\\app\\0.4.0\\toravine_app.exe"), record
        assert record["folder_id"] == final_id, record


def patched_exe(tmp_path, name, edit):
    data = bytearray(DIST_EXE.read_bytes())
    edit(data)
    out = tmp_path / name / "Toravine.exe"
    out.parent.mkdir()
    out.write_bytes(bytes(data))
    return out


def test_damaged_stream_shows_13(deployment, tmp_path):
    carried = read_carried(DIST_EXE)

    def flip(data):
        data[carried.stream_at + len(carried.stream) // 2] ^= 0x01

    run = deployment.start(exe=patched_exe(tmp_path, "damaged", flip))
    assert run.code == 13
    assert run.shown(open_failure(13)), run.boxes
    assert not deployment.folder.exists()
    assert [p.name for p in deployment.app.iterdir()] == [LOCK]


def test_truncated_stream_shows_23(deployment, tmp_path):
    carried = read_carried(DIST_EXE)
    half = len(carried.stream) // 2

    def truncate(data):
        # The section says its stream is half as long, and the digest is the
        # digest of that half: it passes the digest check and ends early. It
        # carries no piece table (format 1), which would tell the cut apart.
        body_size = HEADER_SIZE + len(carried.manifest.encode()) + half
        struct.pack_into("<I", data, carried.section_header_at + 8, body_size)
        struct.pack_into("<II", data, carried.body_at + 8, 1, 0)
        struct.pack_into("<Q", data, carried.body_at + 24, half)
        data[carried.body_at + 32:carried.body_at + 64] = hashlib.sha256(carried.stream[:half]).digest()

    run = deployment.start(exe=patched_exe(tmp_path, "truncated", truncate))
    assert run.code == 23
    assert run.shown(open_failure(23)), run.boxes
    assert not deployment.folder.exists()
    assert [p.name for p in deployment.app.iterdir()] == [LOCK]


def test_faulty_section_is_no_payload_and_shows_22(deployment, tmp_path):
    """A carried section whose body is not one the launcher knows (here: a
    manifest size past the section's end) is not read at all: the executable
    behaves as the payload-less copy."""
    carried = read_carried(DIST_EXE)

    def lie(data):
        struct.pack_into("<Q", data, carried.body_at + 16, len(carried.manifest.encode()) + len(carried.stream) + 1)

    run = deployment.start(exe=patched_exe(tmp_path, "lying", lie))
    assert run.code == 22
    assert run.shown(INSTALLATION_ONLY["en"]), run.boxes
    assert deployment.records() == []


def test_payloadless_copy_outside_an_installation_shows_22(deployment):
    run = deployment.start(exe=PAYLOADLESS_EXE)
    assert run.code == 22
    assert run.shown(INSTALLATION_ONLY["en"]), run.boxes
    assert deployment.records() == []


def test_a_launcher_that_reads_format_1_only_gets_it_and_deploys(deployment, tmp_path):
    """A launcher from before the pieces' table (its formats marker says format
    1, as one without a marker is read) gets the same stream without the
    table, and deploys it in one pass instead of showing its "installation
    only" message."""
    from test_windows_packer import HOST_PACKER, STAGE

    data = bytearray(PAYLOADLESS_EXE.read_bytes())
    at = data.find(b"TRVREADS")
    assert at >= 0 and data.find(b"TRVREADS", at + 1) < 0, "one formats marker in the payload-less launcher"
    assert struct.unpack_from("<II", data, at + 8) == (0b110, ~0b110 & 0xFFFFFFFF)
    struct.pack_into("<II", data, at + 8, 0b10, ~0b10 & 0xFFFFFFFF)
    older = tmp_path / "older" / "Toravine.exe"
    older.parent.mkdir()
    older.write_bytes(bytes(data))
    out = tmp_path / "dist" / "Toravine.exe"
    out.parent.mkdir()
    packed = subprocess.run([str(HOST_PACKER), "--launcher", str(older), "--out", str(out), str(STAGE)],
                            capture_output=True, text=True)
    assert packed.returncode == 0, packed.stderr
    assert "payload format 1 ->" in packed.stdout
    carried = read_carried(out)
    assert carried.pieces == []

    run = deployment.start(exe=out)
    assert run.code == 0, run.boxes
    assert run.shown(), run.boxes  # no message, least of all "installation only"
    files = folder_files(deployment.folder)
    entries = carried.entries()
    assert sorted(files) == sorted(entries)
    for path, (size, digest) in entries.items():
        assert hashlib.sha256(files[path].read_bytes()).hexdigest() == digest, path
