"""Static imports may name only DLLs that Windows serves from KnownDLLs:
anything else would be searched for next to the executable (a Downloads
folder) before main() can restrict the search path."""
import re
import subprocess

import pytest

from conftest import DIST_EXE, PAYLOADLESS_EXE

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
