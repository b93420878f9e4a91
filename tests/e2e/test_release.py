"""The release bundle of scripts/release.sh: what it holds, that its files
are the ones the build made and that they work, and that a second run of the
same commit gives the same archive byte for byte, under another umask, time
zone and with every input touched."""
import hashlib
import os
import re
import subprocess
import tarfile

import pytest

from conftest import BUILD, DIST_EXE, PAYLOADLESS_EXE, ROOT
from test_executables import KNOWN_DLLS, imported_dlls

RELEASE_SH = ROOT / "scripts" / "release.sh"
LINUX_PACKER = ROOT / "build" / "host-release" / "tools" / "pack" / "toravine-pack"
WINDOWS_PACKER = BUILD / "tools" / "pack" / "toravine-pack.exe"
BUNDLE_FILES = ["RELEASE.md", "SHA256SUMS", "Toravine.exe", "toravine-pack", "toravine-pack.exe"]


def version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"^project\(Toravine VERSION (\d+\.\d+\.\d+)", text, re.M).group(1)


def release(out, *args, umask=None, env=None):
    done = subprocess.run(["bash", str(RELEASE_SH), "--out", str(out), *args], capture_output=True, text=True,
                          env=env, preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
    assert done.returncode == 0, f"release.sh failed:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    name = f"toravine-{version()}"
    return out / name, out / f"{name}.tar.gz"


@pytest.fixture(scope="module")
def first(tmp_path_factory):
    """The whole release, the build included, as the README runs it."""
    return release(tmp_path_factory.mktemp("release-first"))


def test_the_bundle_holds_the_built_launcher_and_both_packers(first):
    bundle, _ = first
    assert sorted(p.name for p in bundle.iterdir()) == BUNDLE_FILES
    assert (bundle / "Toravine.exe").read_bytes() == PAYLOADLESS_EXE.read_bytes()
    assert (bundle / "toravine-pack").read_bytes() == LINUX_PACKER.read_bytes()
    assert (bundle / "toravine-pack.exe").read_bytes() == WINDOWS_PACKER.read_bytes()
    assert os.access(bundle / "toravine-pack", os.X_OK)

    # One static file each: no program interpreter for the Linux packer, only
    # system DLLs for the Windows one.
    headers = subprocess.run(["readelf", "-l", str(bundle / "toravine-pack")], check=True, capture_output=True,
                             text=True).stdout
    assert "INTERP" not in headers, "the Linux packer is linked dynamically"
    dlls = imported_dlls(bundle / "toravine-pack.exe")
    assert dlls and dlls <= KNOWN_DLLS, f"not system DLLs: {sorted(dlls - KNOWN_DLLS)}"


def test_the_sums_name_every_other_file_and_match(first):
    bundle, _ = first
    listed = {}
    for line in (bundle / "SHA256SUMS").read_text().splitlines():
        digest, name = line.split("  ", 1)
        listed[name] = digest
    assert sorted(listed) == [name for name in BUNDLE_FILES if name != "SHA256SUMS"]
    for name, digest in listed.items():
        assert hashlib.sha256((bundle / name).read_bytes()).hexdigest() == digest, name
    subprocess.run(["sha256sum", "--check", "--quiet", "SHA256SUMS"], cwd=bundle, check=True)


def test_the_notes_carry_the_version_the_commit_and_the_readme_result_codes(first):
    bundle, _ = first
    notes = (bundle / "RELEASE.md").read_text()
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "HEAD"], check=True, capture_output=True,
                            text=True).stdout.strip()
    assert f"# Toravine {version()}" in notes and commit in notes
    assert not re.search(r"@[A-Z_]+@", notes), "a placeholder was left"
    readme = (ROOT / "README.md").read_text()
    codes = "## Result codes" + readme.split("## Result codes", 1)[1].split("\n## ", 1)[0]
    # The README's table is the one tested against the code header.
    assert codes.strip() in notes
    for step in ("## Pack", "## Sign", "## Verify", "## Ship"):
        assert step in notes


def test_the_bundled_packer_packs_the_demo_app_as_the_build_did(first, tmp_path):
    bundle, _ = first
    out = tmp_path / "Toravine.exe"
    subprocess.run([str(bundle / "toravine-pack"), "--launcher", str(bundle / "Toravine.exe"), "--out", str(out),
                    str(BUILD / "stage")], check=True, capture_output=True)
    assert out.read_bytes() == DIST_EXE.read_bytes()
    subprocess.run([str(bundle / "toravine-pack"), "verify", str(out)], check=True, capture_output=True)


def test_the_archive_holds_the_bundle_with_fixed_owners_modes_and_times(first):
    bundle, archive = first
    commit_time = int(subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%ct"], check=True,
                                     capture_output=True, text=True).stdout)
    with tarfile.open(archive) as tar:
        members = tar.getmembers()
        assert [m.name for m in members] == [bundle.name] + [f"{bundle.name}/{n}" for n in BUNDLE_FILES]
        for member in members:
            assert (member.uid, member.gid, member.uname, member.gname) == (0, 0, "", "")
            assert member.mtime == commit_time
            expected = 0o755 if member.isdir() or member.name.endswith("/toravine-pack") else 0o644
            assert member.mode == expected, member.name
            if member.isfile():
                assert tar.extractfile(member).read() == (bundle.parent / member.name).read_bytes()


def test_a_second_run_of_the_same_commit_gives_the_same_archive(first, tmp_path):
    _, archive = first
    # Every input newer, another umask and time zone: none of it may show.
    for source in (PAYLOADLESS_EXE, LINUX_PACKER, WINDOWS_PACKER):
        os.utime(source)
    env = dict(os.environ, TZ="Pacific/Kiritimati", LC_ALL="C")
    env.pop("SOURCE_DATE_EPOCH", None)
    _, again = release(tmp_path / "elsewhere", "--no-build", umask=0o077, env=env)
    assert again.read_bytes() == archive.read_bytes()


def test_the_readme_packing_commands_work_as_written():
    readme = (ROOT / "README.md").read_text()
    section = readme.split("## Packing a real app folder", 1)[1].split("\n## ", 1)[0]
    commands = section.split("```sh\n", 1)[1].split("```", 1)[0]
    assert "/path/to/app" in commands
    out = ROOT / "build" / "Toravine.exe"
    out.unlink(missing_ok=True)
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", commands.replace("/path/to/app", str(BUILD / "stage"))],
                          cwd=ROOT, capture_output=True, text=True)
    assert done.returncode == 0, f"{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    assert out.read_bytes() == DIST_EXE.read_bytes()
    assert "digest matches" in done.stdout and "payload verified" in done.stdout
