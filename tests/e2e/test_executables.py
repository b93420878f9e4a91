"""The built executables as files: static imports only from KnownDLLs
(anything else would be searched for next to the executable, a Downloads
folder, before main() can restrict the search path), also for the Windows
packer, version, subsystem and application manifest, and the payload the
packer appended to the distributed ones."""
import hashlib
import re
import struct
import subprocess

import pytest

from carried import read_carried
from conftest import BUILD, DIST_EXE, PAYLOADLESS_EXE, ROOT
from machine_state import WINE_BUILD_EXE, WINE_BUILD_PAYLOADLESS

# The host build of the launcher's own version reader (host preset).
PE_VERSION_CLI = ROOT / "build" / "host" / "tests" / "tools" / "pe_version_cli"

KNOWN_DLLS = {
    "kernel32.dll", "user32.dll", "advapi32.dll", "shell32.dll", "ole32.dll", "oleaut32.dll", "msvcrt.dll",
    "gdi32.dll", "shlwapi.dll", "comdlg32.dll", "rpcrt4.dll", "sechost.dll", "combase.dll", "imm32.dll",
    "ws2_32.dll", "setupapi.dll", "normaliz.dll", "psapi.dll", "nsi.dll", "wldap32.dll", "difxapi.dll",
    "shcore.dll", "msctf.dll", "clbcatq.dll", "coml2.dll", "imagehlp.dll", "gdiplus.dll",
}


def imported_dlls(exe):
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(exe)], check=True, capture_output=True,
                         text=True).stdout
    return {name.lower() for name in re.findall(r"DLL Name: (\S+)", out)}


# toravine-pack.exe is one file too: no libstdc++, libgcc, winpthread, zlib
# or libdeflate DLL beside it.
@pytest.mark.parametrize("exe", [DIST_EXE, PAYLOADLESS_EXE, BUILD / "tools" / "pack" / "toravine-pack.exe"],
                         ids=["distributed", "payload-less", "windows-packer"])
def test_imports_only_known_dlls(exe):
    dlls = imported_dlls(exe)
    assert dlls, "no import table found"
    assert dlls <= KNOWN_DLLS, f"not in KnownDLLs: {sorted(dlls - KNOWN_DLLS)}"


def file_version(exe):
    """FILEVERSION from the VS_FIXEDFILEINFO block of the version resource."""
    data = exe.read_bytes()
    # The fixed block follows the version resource's key; the code itself may
    # hold the signature as a constant, so the search starts at the key.
    key = data.find("VS_VERSION_INFO\0".encode("utf-16-le"))
    assert key >= 0, "no version resource"
    at = data.find(struct.pack("<I", 0xFEEF04BD), key)
    assert at >= 0, "no VS_FIXEDFILEINFO"
    ms, ls = struct.unpack_from("<II", data, at + 8)
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


@pytest.mark.parametrize("exe", [DIST_EXE, PAYLOADLESS_EXE], ids=["distributed", "payload-less"])
def test_both_builds_carry_the_version_a_gui_subsystem_and_the_manifest(exe):
    assert file_version(exe) == (0, 4, 0, 0)
    headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(exe)], check=True, capture_output=True,
                             text=True).stdout
    assert re.search(r"Subsystem\s+00000002", headers), "not the GUI subsystem"
    data = exe.read_bytes()
    assert b'level="asInvoker"' in data
    assert b"PerMonitorV2" in data


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(Toravine VERSION (\d+\.\d+\.\d+)", text).group(1)


@pytest.mark.parametrize("exe", [DIST_EXE, PAYLOADLESS_EXE], ids=["distributed", "payload-less"])
def test_the_version_reader_reads_the_project_version(exe):
    assert PE_VERSION_CLI.exists(), f"{PE_VERSION_CLI} is missing: build the host preset first"
    run = subprocess.run([str(PE_VERSION_CLI), str(exe)], capture_output=True, text=True)
    assert (run.returncode, run.stdout.strip(), run.stderr) == (0, project_version(), "")


def test_manifest_version_line_matches_the_executables():
    assert read_carried(DIST_EXE).manifest.splitlines()[1] == "version 0.4.0"


PACKER = ROOT / "build" / "host-release" / "tools" / "pack" / "toravine-pack"
BUILDS = [pytest.param(DIST_EXE, PAYLOADLESS_EXE, id="product"),
          pytest.param(WINE_BUILD_EXE, WINE_BUILD_PAYLOADLESS, id="wine-build")]


def packer(*args):
    assert PACKER.exists(), f"{PACKER} is missing: run scripts/build.sh first"
    return subprocess.run([str(PACKER), *map(str, args)], capture_output=True, text=True)


def inspected_entries(exe):
    """What `toravine-pack inspect` lists: {path: (size, digest)}."""
    inspected = packer("inspect", exe)
    assert inspected.returncode == 0, inspected.stdout + inspected.stderr
    listed = {}
    for line in inspected.stdout.splitlines():
        fields = line.split(None, 2)
        if len(fields) == 3 and re.fullmatch(r"[0-9a-f]{64}", fields[0]):
            listed[fields[2]] = (int(fields[1]), fields[0])
    return listed


@pytest.mark.parametrize("dist, payloadless", BUILDS)
def test_the_packer_verifies_the_distributed_exe(dist, payloadless):
    run = packer("verify", dist)
    assert run.returncode == 0, run.stdout + run.stderr
    # inspect names the same files with the same sizes and digests that the
    # section holds, read here without the packer's code.
    assert inspected_entries(dist) == read_carried(dist).entries()


@pytest.mark.parametrize("dist, payloadless", BUILDS)
def test_the_payloadless_copy_carries_nothing_and_is_the_carried_launcher(dist, payloadless):
    run = packer("inspect", payloadless)
    # The launcher's formats marker says it reads both payload formats.
    assert (run.returncode, run.stdout.strip().splitlines()) == (
        0, [f"{payloadless} carries no payload", "launcher reads payload formats 1, 2"])
    assert read_carried(payloadless) is None
    # What an installation places in its folder is the payload-less build, byte for byte.
    size, digest = read_carried(dist).entries()["Toravine.exe"]
    data = payloadless.read_bytes()
    assert (size, digest) == (len(data), hashlib.sha256(data).hexdigest())
