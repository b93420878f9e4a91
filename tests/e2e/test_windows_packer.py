"""toravine-pack.exe under Wine: the same arguments, texts and bytes as the
host packer. It packs the demo app into exactly the distributed Toravine.exe
the host packer wrote from the same inputs (scripts/build.sh: the stage
folder and the payload-less launcher), inspects and verifies it as the host
packer does (also as JSON documents, on the demo app and on damaged copies),
packs a tree deeper than MAX_PATH named on the command line with
letters outside ASCII, and refuses what an app
folder must not hold, naming the path and the rule and writing nothing."""
import json
import os
import shutil
import struct
import subprocess
import re
import tempfile
from pathlib import Path

import pytest

from conftest import BUILD, DIST_EXE, PAYLOADLESS_EXE, ROOT

PACKER_EXE = BUILD / "tools" / "pack" / "toravine-pack.exe"
HOST_PACKER = ROOT / "build" / "host-release" / "tools" / "pack" / "toravine-pack"
MAKE_ENTRY = BUILD / "tests" / "make_entry.exe"
STAGE = BUILD / "stage"


@pytest.fixture(autouse=True)
def built():
    for needed in (PACKER_EXE, HOST_PACKER, MAKE_ENTRY, STAGE, DIST_EXE, PAYLOADLESS_EXE):
        assert needed.exists(), f"missing {needed}: scripts/build.sh builds it"


def run(wine, exe, *args):
    """Runs exe under Wine; its output goes through files, since Wine's helper
    processes inherit the handles and outlive the run."""
    # A UTF-8 locale, so that Wine reads the unix names of the files as UTF-8.
    env = dict(wine.env, WINEDEBUG="-all", LC_ALL="C.UTF-8")
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        code = subprocess.run(["wine", str(exe), *map(str, args)], env=env, stdout=out, stderr=err,
                              timeout=300).returncode
        out.seek(0)
        err.seek(0)
        return code, out.read().decode("utf-8"), err.read().decode("utf-8")


def pack(wine, app, out):
    return run(wine, PACKER_EXE, "--launcher", wine.winpath(PAYLOADLESS_EXE), "--out", wine.winpath(out),
               wine.winpath(app))


def host_inspect(exe):
    done = subprocess.run([str(HOST_PACKER), "inspect", str(exe)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_packs_the_demo_app_into_the_host_packers_bytes_and_inspects_and_verifies_it(wine, tmp_path):
    out = tmp_path / "Toravine.exe"
    code, stdout, stderr = pack(wine, STAGE, out)
    assert code == 0, stderr
    assert stdout.startswith("toravine-pack: version ") and stdout.endswith(f" -> {wine.winpath(out)}\n")
    assert out.read_bytes() == DIST_EXE.read_bytes(), "toravine-pack.exe wrote other bytes than the host packer"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["Toravine.exe"], "a temporary file was left"

    code, stdout, stderr = run(wine, PACKER_EXE, "inspect", wine.winpath(out))
    assert (code, stderr) == (0, "")
    assert stdout == host_inspect(DIST_EXE)
    code, stdout, stderr = run(wine, PACKER_EXE, "verify", wine.winpath(out))
    assert (code, stdout, stderr) == (0, f"{wine.winpath(out)}: payload verified\n", "")


def test_packs_a_tree_deeper_than_max_path_named_outside_ascii(wine, tmp_path):
    # The app folder alone lies deeper than MAX_PATH (260), and so do the
    # output and a file whose package path is near the longest allowed; the
    # command line names them with letters outside ASCII.
    deep = tmp_path.joinpath("versão-ação", *(["d" * 50] * 6))
    app = deep / "app"
    shutil.copytree(STAGE, app)
    inner = app.joinpath(*(["f" * 40] * 4))
    inner.mkdir(parents=True)
    (inner / "deep.bin").write_bytes(b"deep")
    rel = os.path.relpath(inner / "deep.bin", app)
    assert len(wine.winpath(app)) > 260 and len(rel) <= 200
    out = deep / "Toravine.exe"
    code, _, stderr = pack(wine, app, out)
    assert code == 0, stderr
    assert f" 4 {rel}\n" in host_inspect(out)


def test_writes_the_host_packers_bytes_for_a_stream_of_several_pieces(wine, tmp_path):
    # The demo app fits in one piece; with a few MB of real binaries its
    # stream is cut into several, compressed on Wine's threads, and must
    # still be the host packer's byte for byte, table included.
    app = make_app(tmp_path)
    big = b"".join(Path(p).resolve().read_bytes() for p in ("/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/bin/python3"))
    (app / "data" / "big.bin").write_bytes(big[:3_500_000])
    ours, theirs = tmp_path / "wine.exe", tmp_path / "host.exe"
    code, _, stderr = pack(wine, app, ours)
    assert code == 0, stderr
    done = subprocess.run([str(HOST_PACKER), "--launcher", str(PAYLOADLESS_EXE), "--out", str(theirs), str(app)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert ours.read_bytes() == theirs.read_bytes(), "toravine-pack.exe wrote other bytes than the host packer"
    assert int(re.search(r"^pieces: (\d+) ", host_inspect(ours), re.M).group(1)) > 3
    code, stdout, _ = run(wine, PACKER_EXE, "verify", wine.winpath(ours))
    assert code == 0, stdout


def make_app(tmp_path):
    app = tmp_path / "app"
    shutil.copytree(STAGE, app)
    return app


REFUSALS = {
    # case: (arrange(app) -> the offending path, relative to app; the rule)
    "name with a space": (lambda app: touch(app / "data" / "bad name.txt"),
                          "not a valid package path (segments of A-Z a-z 0-9 + - . _ only"),
    "name outside ASCII": (lambda app: touch(app / "data" / "ação.txt"), "not a valid package path"),
    "reserved name": (lambda app: touch(app / "sha256sums.txt"), "reserved name"),
    "missing required file": (lambda app: gone(app / "data" / "icudtl.dat"), "required file missing"),
    "launcher in the folder": (lambda app: touch(app / "Toravine.exe"),
                               "the app folder already holds a launcher"),
    # A folder link made on the unix side shows as a reparse point in its
    # folder's listing.
    "folder link": (lambda app: link(app / "data" / "linked", app / "data"),
                    "reparse point; only regular files and folders can be packed"),
}


def touch(path):
    path.write_bytes(b"x")
    return path


def gone(path):
    path.unlink()
    return path


def link(path, target):
    path.symlink_to(target, target_is_directory=True)
    return path


def assert_refused(wine, app, out, offending, rule):
    """The packer names the offending path below app as it was given (a link
    in it never resolved) and the rule, and writes nothing."""
    shown = wine.winpath(app) + "\\" + str(offending.relative_to(app)).replace("/", "\\")
    code, stdout, stderr = pack(wine, app, out)
    assert code == 1 and stdout == ""
    assert stderr.startswith(f"toravine-pack: {shown}: ") and rule in stderr, stderr
    assert list(out.parent.iterdir()) == [], "something was written"


@pytest.mark.parametrize("case", REFUSALS, ids=list(REFUSALS))
def test_refuses_what_an_app_folder_must_not_hold_and_writes_nothing(wine, tmp_path, case):
    arrange, rule = REFUSALS[case]
    app = make_app(tmp_path)
    offending = arrange(app)
    (tmp_path / "out").mkdir()
    assert_refused(wine, app, tmp_path / "out" / "Toravine.exe", offending, rule)


def test_refuses_an_output_inside_the_app_folder(wine, tmp_path):
    app = make_app(tmp_path)
    before = sorted(p.name for p in app.iterdir())
    out = app / "Toravine-dist.exe"
    code, _, stderr = pack(wine, app, out)
    assert code == 1
    assert stderr == f"toravine-pack: {wine.winpath(out)}: lies inside the app folder; it would be packed next time\n"
    assert sorted(p.name for p in app.iterdir()) == before


# Objects only Win32 makes: each case makes one with make_entry.exe, and is
# skipped where the system cannot make it (Wine makes none of them).
MADE_BY_WIN32 = {
    "junction": (lambda w, app: (["junction", w.winpath(app / "data" / "j"), w.winpath(app / "data")],
                                 app / "data" / "j"), "junction; only regular files and folders can be packed"),
    "symbolic link": (lambda w, app: (["symlink", w.winpath(app / "s.dll"), w.winpath(app / "README.md")],
                                      app / "s.dll"), "symbolic link; only regular files and folders can be packed"),
    "named stream": (lambda w, app: (["stream", w.winpath(app / "toravine_engine.dll"), "extra"],
                                     app / "toravine_engine.dll"), 'carries the named data stream "extra"'),
    "name not UTF-16": (lambda w, app: (["bad-name", w.winpath(app / "data")], app / "data" / "x\ufffd.dll"),
                        "name is not valid UTF-16"),
}


@pytest.mark.parametrize("case", MADE_BY_WIN32, ids=list(MADE_BY_WIN32))
def test_refuses_links_streams_and_names_made_by_win32(wine, tmp_path, case):
    arrange, rule = MADE_BY_WIN32[case]
    app = make_app(tmp_path)
    args, offending = arrange(wine, app)
    code, _, stderr = run(wine, MAKE_ENTRY, *args)
    if code != 0:
        pytest.skip(f"the system cannot make a {case} here: {stderr.strip()}")
    (tmp_path / "out").mkdir()
    assert_refused(wine, app, tmp_path / "out" / "Toravine.exe", offending, rule)


# ------------------------------------------------------------ JSON reports

def host_json(*args):
    """(exit code, the parsed document) of the host packer with --json; its
    stdout must be one JSON document and nothing else."""
    done = subprocess.run([HOST_PACKER, args[0], "--json", *args[1:]], capture_output=True)
    return done.returncode, json.loads(done.stdout.decode("utf-8"))


def wine_json(wine, *args):
    code, stdout, _ = run(wine, PACKER_EXE, args[0], "--json", *args[1:])
    return code, json.loads(stdout)


def carried_body_at(data):
    """Where the payload section's body starts in the file, from the section
    table (the launcher's own code holds the body's magic too)."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, = struct.unpack_from("<H", data, pe + 6)
    optional, = struct.unpack_from("<H", data, pe + 20)
    table = pe + 24 + optional
    for i in range(count):
        name, _size, _address, _raw_size, raw_at = struct.unpack_from("<8sIIII", data, table + 40 * i)
        if name == b".toravin":
            assert data[raw_at:raw_at + 8] == b"TRVPAYLD"
            return raw_at
    raise AssertionError("no payload section")


def carried_header(exe):
    """The payload section's format number, stream size and stream digest, read
    from the section body's own header."""
    data = Path(exe).read_bytes()
    at = carried_body_at(data)
    fmt, _count, _manifest, stream = struct.unpack_from("<IIQQ", data, at + 8)
    return fmt, stream, data[at + 32:at + 64].hex()


def text_inspection(exe):
    """Files, stream size and pieces as the plain inspect prints them."""
    text = host_inspect(exe)
    files = [{"path": m[3], "size": int(m[2]), "sha256": m[1]}
             for m in re.finditer(r"^([0-9a-f]{64}) +(\d+) (.+)$", text, re.M)]
    stream = int(re.search(r"files, stream (\d+) bytes", text).group(1))
    pieces = [{"offset": int(m[1]), "compressed": int(m[2]), "inflated": int(m[3])}
              for m in re.finditer(r"^piece \d+ at (\d+): (\d+) -> (\d+)$", text, re.M)]
    return files, stream, pieces


def test_json_reports_of_both_packers_say_what_the_demo_app_carries(wine, tmp_path):
    code, report = host_json("inspect", DIST_EXE)
    assert code == 0
    files, stream, pieces = text_inspection(DIST_EXE)
    fmt, stream_size, digest = carried_header(DIST_EXE)
    assert report == {
        "schema": 1, "report": "inspect", "exe": str(DIST_EXE), "carries_payload": True, "format": fmt,
        "version": re.search(r"^version (\S+)$", host_inspect(DIST_EXE), re.M).group(1), "files": files,
        "stream": {"size": stream_size, "sha256": digest, "digest_matches": True}, "pieces": pieces, "error": None,
    }
    assert stream == stream_size and fmt in (1, 2) and (fmt == 2) == bool(pieces)
    assert {f["path"] for f in files} >= {"Toravine.exe", "toravine_app.exe", "data/app.so"}

    code, verified = host_json("verify", DIST_EXE)
    assert code == 0
    carried = {k: v for k, v in report.items() if k not in ("report", "error")}
    assert verified == {**carried, "report": "verify", "outcome": "verified", "fault": None}

    # The Windows packer prints the same documents for the same file.
    copy = tmp_path / "Toravine.exe"
    shutil.copyfile(DIST_EXE, copy)
    for kind, expected in (("inspect", report), ("verify", verified)):
        code, document = wine_json(wine, kind, wine.winpath(copy))
        assert code == 0
        assert document == {**expected, "exe": wine.winpath(copy)}


def damaged_copies(folder):
    """Copies of the demo app's exe, each damaged in one way: (name, file,
    whether its section can still be read)."""
    data = bytearray(DIST_EXE.read_bytes())
    at = carried_body_at(data)
    manifest = struct.unpack_from("<Q", data, at + 16)[0]
    stream_at = at + 64 + manifest
    flipped = bytearray(data)
    flipped[stream_at + 10] ^= 0xFF
    bad_section = bytearray(data)
    struct.pack_into("<Q", bad_section, at + 24, 1 << 40)  # a stream larger than the file
    cases = [("stream byte flipped", bytes(flipped), True),
             ("section lies about its stream", bytes(bad_section), False),
             ("not an executable", b"MZ not really", False)]
    made = []
    for name, content, readable in cases:
        path = folder / (name.replace(" ", "-") + ".exe")
        path.write_bytes(content)
        made.append((name, path, readable))
    return made


def test_json_reports_name_the_fault_of_a_damaged_exe(wine, tmp_path):
    for name, path, readable in damaged_copies(tmp_path):
        code, report = host_json("inspect", path)
        assert code == 1, name
        if readable:
            assert report["carries_payload"] is True and report["error"] is None, name
            assert report["stream"]["digest_matches"] is False, name
            assert report["files"], name
        else:
            assert report["carries_payload"] is None and report["files"] is None, name
            assert report["error"] and str(path) in report["error"], name
        code, verified = host_json("verify", path)
        assert code == 1, name
        assert verified["outcome"] == "fault" and str(path) in verified["fault"], name
        if readable:
            assert "does not match its digest" in verified["fault"], name
        # The Windows packer finds the same fault.
        code, document = wine_json(wine, "verify", wine.winpath(path))
        assert code == 1, name
        assert document["outcome"] == "fault" and document["fault"] == verified["fault"].replace(
            str(path), wine.winpath(path)), name


def test_json_strings_escape_quotes_backslashes_control_characters_and_keep_other_letters(tmp_path):
    # Manifest paths are plain ASCII; the executable's own name can hold
    # anything a unix name can, and the document must still parse.
    name = 'a "quoted" back\\slash\ttab\x01\x1f ação 日本.exe'
    exe = tmp_path / name
    shutil.copyfile(DIST_EXE, exe)
    for kind in ("inspect", "verify"):
        code, report = host_json(kind, exe)
        assert code == 0 and report["exe"] == str(exe), kind
    raw = subprocess.run([str(HOST_PACKER), "inspect", "--json", str(exe)], capture_output=True).stdout
    assert b'a \\"quoted\\" back\\\\slash\\ttab\\u0001\\u001f a\xc3\xa7\xc3\xa3o ' in raw
    # A byte that is not UTF-8 becomes U+FFFD, in the exe and in the fault.
    odd = os.fsencode(tmp_path) + b"/bad\xff.exe"
    with open(odd, "wb") as f:
        f.write(b"not an exe")
    code, report = host_json("verify", odd)
    assert code == 1
    assert report["exe"] == str(tmp_path) + "/bad\ufffd.exe"
    assert "bad\ufffd.exe" in report["fault"]
