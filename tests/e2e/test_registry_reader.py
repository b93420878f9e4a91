"""The registry reader the end-to-end checks rely on (reg_probe.exe, read
through machine_state): it gives back exactly what is stored, reports a key or
value absent only when the probe saw it absent, and fails the check when the
probe did not run or answered something else, so that an absence check can
never pass because the reader broke."""
import pytest

import machine_state
from conftest import BUILD
from machine_state import RegistryReadFailed, reg_value, reg_values, uninstall_values, wine_output

KEY = "HKCU\\Software\\Toravine Reader Test"
# name: (type, value, the bytes stored); "" is the key's default value.
STORED = {
    "plain": ("REG_SZ", "Toravine"),
    "quotes and backslashes": ("REG_SZ", '"C:\\Program Files\\Toravine\\Toravine.exe" --minimized'),
    "line breaks and tabs": ("REG_SZ", "one\ntwo\r\n\tthree "),
    "ação € \U0001d11e": ("REG_SZ", "não-ASCII: ação € \U0001d11e \x7f"),
    "empty": ("REG_SZ", ""),
    "with  two  spaces": ("REG_EXPAND_SZ", "%SystemRoot%\\x"),
    "one": ("REG_DWORD", "0x1"),
    "large": ("REG_DWORD", "0xfffffffe"),
    "pieces": ("REG_MULTI_SZ", ("\\??\\C:\\a\\0", "", "\\??\\C:\\b c", "")),
    "": ("REG_SZ", "the default value"),
}
TYPES = {"REG_SZ": 1, "REG_EXPAND_SZ": 2, "REG_DWORD": 4, "REG_MULTI_SZ": 7}


def stored_bytes(kind, value):
    if kind == "REG_DWORD":
        return int(value, 16).to_bytes(4, "little")
    if kind == "REG_MULTI_SZ":
        return "".join(piece + "\0" for piece in value).encode("utf-16-le", "surrogatepass") + b"\0\0"
    return (value + "\0").encode("utf-16-le", "surrogatepass")


def plant(wine, tmp_path):
    """Stores STORED byte for byte through a .reg file ("hex(type):" data)."""
    lines = ["Windows Registry Editor Version 5.00", "", "[" + KEY.replace("HKCU", "HKEY_CURRENT_USER") + "]"]
    for name, (kind, value) in STORED.items():
        quoted = "@" if name == "" else '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'
        data = ",".join(f"{b:02x}" for b in stored_bytes(kind, value))
        lines.append(f"{quoted}=hex({TYPES[kind]:x}):{data}")
    reg_file = tmp_path / "values.reg"
    reg_file.write_bytes(("\r\n".join(lines) + "\r\n").encode("utf-16"))
    code, _ = wine_output(wine, ["reg", "import", wine.winpath(reg_file)])
    assert code == 0


def test_every_value_reads_back_exactly(wine, tmp_path):
    plant(wine, tmp_path)
    assert reg_values(wine, KEY) == STORED
    for name, stored in STORED.items():
        assert reg_value(wine, KEY, name) == stored, name


@pytest.mark.parametrize("key, name", [
    ("HKCU\\Software\\Toravine Reader Test\\no such key", None),
    ("HKCU\\Software\\Toravine Reader Test\\no such key", "plain"),
    (KEY, "no such value"),
], ids=["key", "value of a missing key", "value"])
def test_absence_is_reported_when_the_probe_saw_it(wine, tmp_path, key, name):
    plant(wine, tmp_path)
    assert (reg_values(wine, key) if name is None else reg_value(wine, key, name)) is None


@pytest.mark.parametrize("fault", ["probe missing", "another program as the probe", "broken prefix"])
def test_a_reader_that_does_not_run_fails_the_check(wine, tmp_path, monkeypatch, fault):
    """Nothing was installed, so both reads would say "absent": with the
    reader broken they must fail instead."""
    if fault == "probe missing":
        monkeypatch.setattr(machine_state, "REG_PROBE", tmp_path / "no-such-probe.exe")
    elif fault == "another program as the probe":
        monkeypatch.setattr(machine_state, "REG_PROBE", BUILD / "tests" / "hold_file.exe")
    else:
        not_a_prefix = tmp_path / "not-a-prefix"
        not_a_prefix.write_text("")
        monkeypatch.setitem(wine.env, "WINEPREFIX", str(not_a_prefix))
    with pytest.raises(RegistryReadFailed):
        uninstall_values(wine)
    with pytest.raises(RegistryReadFailed):
        reg_value(wine, "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Toravine")
