"""Static imports may name only DLLs that Windows serves from KnownDLLs:
anything else would be searched for next to the executable (a Downloads
folder) before main() can restrict the search path."""
import re
import struct
import subprocess

import pytest

from conftest import DIST_EXE, PAYLOADLESS_EXE, ROOT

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


@pytest.mark.parametrize("exe", [DIST_EXE, PAYLOADLESS_EXE], ids=["distributed", "payload-less"])
def test_imports_only_known_dlls(exe):
    dlls = imported_dlls(exe)
    assert dlls, "no import table found"
    assert dlls <= KNOWN_DLLS, f"not in KnownDLLs: {sorted(dlls - KNOWN_DLLS)}"


def file_version(exe):
    """FILEVERSION from the VS_FIXEDFILEINFO block of the version resource."""
    data = exe.read_bytes()
    # The signature follows the block's key; the code that reads version
    # resources holds the same four bytes as a constant.
    key = data.find("VS_VERSION_INFO".encode("utf-16-le"))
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
    from conftest import PACKED
    assert (PACKED / "manifest.txt").read_text().splitlines()[1] == "version 0.4.0"
