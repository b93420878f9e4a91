"""The host packer program's progress line, run as a user runs it: with the
error stream a pipe (a script, a CI log) only the result is printed; on a
terminal one line is redrawn in place and blanked before the result. Uses
the packer of the host preset and its test launcher (build/host)."""
import os
import pty
import random
import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "host"
PACKER = BUILD / "tools" / "pack" / "toravine-pack"
WRITE_TEST_LAUNCHER = BUILD / "tests" / "tools" / "write_test_launcher"

APP_FILES = {
    "toravine_app.exe": b"runner\n",
    # Incompressible and larger than the packer's 1 MiB chunks.
    "toravine_engine.dll": random.Random(1).randbytes(3_000_000),
    "flutter_windows.dll": b"flutter\n" * 1000,
    "data/app.so": b"app\n",
    "data/icudtl.dat": b"icu\n",
}
ENTRIES = len(APP_FILES) + 1  # and the launcher, as Toravine.exe


@pytest.fixture
def job(tmp_path):
    """(launcher, app folder, output file) ready to pack."""
    for tool in (PACKER, WRITE_TEST_LAUNCHER):
        assert tool.exists(), f"{tool} is missing: build the host preset first"
    app = tmp_path / "app"
    for name, content in APP_FILES.items():
        (app / name).parent.mkdir(parents=True, exist_ok=True)
        (app / name).write_bytes(content)
    launcher = tmp_path / "bin" / "Toravine.exe"
    launcher.parent.mkdir()
    subprocess.run([str(WRITE_TEST_LAUNCHER), str(launcher)], check=True)
    out = tmp_path / "dist" / "Toravine.exe"
    out.parent.mkdir()
    return launcher, app, out


def pack_args(job):
    launcher, app, out = job
    return ["--launcher", str(launcher), "--out", str(out), str(app)]


def on_terminal(args):
    """(exit code, everything shown) of the packer with stdout and stderr on
    one pseudo-terminal, as in an interactive shell."""
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen([str(PACKER), *args], stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
    finally:
        os.close(slave)
    shown = b""
    try:
        while True:
            try:
                piece = os.read(master, 65536)
            except OSError:  # EIO: the program closed its side
                break
            if not piece:
                break
            shown += piece
    finally:
        os.close(master)
    return proc.wait(timeout=120), shown.decode()


def test_off_a_terminal_only_the_result_is_printed(job):
    packed = subprocess.run([str(PACKER), *pack_args(job)], capture_output=True, text=True)
    assert (packed.returncode, packed.stderr) == (0, "")
    assert re.fullmatch(rf"toravine-pack: version 0\.4\.0, {ENTRIES} entries, \d+ input bytes, \d+ stream bytes, "
                        rf"payload format 2 -> {re.escape(str(job[2]))}\n", packed.stdout), packed.stdout

    verified = subprocess.run([str(PACKER), "verify", str(job[2])], capture_output=True, text=True)
    assert (verified.returncode, verified.stdout, verified.stderr) == (0, f"{job[2]}: payload verified\n", "")


# The blanking of the line: back to its start, blanks over it, back again.
BLANKED = r"\r +\r"


def test_on_a_terminal_the_line_is_redrawn_in_place_and_blanked_before_the_result(job):
    code, shown = on_terminal(pack_args(job))
    assert code == 0, shown
    for phase in ("compressing", "checking"):
        assert re.search(rf"\r{phase}: \d+/{ENTRIES} files, [\d.]+/[\d.]+ MB", shown), shown
    # The terminal turns the result's line end into CR LF; nothing follows it.
    assert re.search(BLANKED + rf"toravine-pack: version 0\.4\.0, {ENTRIES} entries, .*\r\n$", shown), shown
    assert "\n" not in shown[:-1], "the progress is one line, drawn over and over"

    code, shown = on_terminal(["verify", str(job[2])])
    assert code == 0, shown
    assert re.search(rf"^\rverifying: 0/{ENTRIES} files, 0\.0/[\d.]+ MB", shown), shown
    assert re.search(BLANKED + re.escape(f"{job[2]}: payload verified") + r"\r\n$", shown), shown


def test_on_a_terminal_a_fault_is_printed_on_a_clean_line(job):
    code, _ = on_terminal(pack_args(job))
    assert code == 0
    exe = bytearray(job[2].read_bytes())
    exe[len(exe) // 2] ^= 0xFF  # inside the carried stream, most of the file
    job[2].write_bytes(bytes(exe))
    code, shown = on_terminal(["verify", str(job[2])])
    assert code == 1, shown
    assert re.search(rf"^\rverifying: 0/{ENTRIES} files", shown), shown
    assert re.search(BLANKED + r"toravine-pack: .*does not match its digest\r\n$", shown), shown
