"""What a machine-wide installation leaves in an end-to-end prefix, read back
from outside the launcher: the installation folder, the uninstall entry, the
shortcut, the firewall rules and the restart list."""
import subprocess
import tempfile
import time
from pathlib import Path

from carried import read_carried
from conftest import BUILD, DIST_EXE, StoredFirewallRule, read_test_firewall

SHORTCUT_PROBE = BUILD / "tests" / "shortcut_probe.exe"
HOLD_FILE = BUILD / "tests" / "hold_file.exe"
WINE_BUILD = BUILD / "tests" / "wine-build"
WINE_BUILD_EXE = WINE_BUILD / "dist" / "Toravine.exe"
WINE_BUILD_PAYLOADLESS = WINE_BUILD / "payloadless" / "Toravine.exe"
FIGURES = BUILD / "tests" / "figures"

INSTALL_DIR = "C:\\Program Files\\Toravine"
INSTALLED_EXE = INSTALL_DIR + "\\Toravine.exe"
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Toravine"
SESSION_MANAGER = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager"
SHORTCUT = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Toravine.lnk"
SUFFIX = "[0-9a-f]{16}"


def program_files(wine):
    return wine.drive_c / "Program Files"


def install_folder(wine):
    return program_files(wine) / "Toravine"


def shortcut_file(wine):
    return wine.drive_c / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Toravine.lnk"


def manifest_files(exe=DIST_EXE):
    """The files exe carries, as {relative '/'-path: size}."""
    return {path: size for path, (size, _) in read_carried(exe).entries().items()}


def tree(folder):
    """Every file below folder as {relative '/'-path: size}; folders only when empty."""
    folder = Path(folder)
    out = {}
    for path in sorted(folder.rglob("*")):
        if path.is_file():
            out[path.relative_to(folder).as_posix()] = path.stat().st_size
        elif path.is_dir() and not any(path.iterdir()):
            out[path.relative_to(folder).as_posix() + "/"] = 0
    return out


def wine_output(wine, args, timeout=60):
    """Runs a console program in the prefix and returns (exit code, stdout)."""
    code, out, _ = wine_outputs(wine, args, timeout)
    return code, out


def wine_outputs(wine, args, timeout=60, env=None):
    """Runs a console program in the prefix and returns (exit code, stdout, stderr)."""
    # Wine's helper processes inherit the output and outlive the program: a
    # pipe would stay open, a file is simply read once the program has ended.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        done = subprocess.run(["wine", *map(str, args)], env=env or wine.env, stdout=out, stderr=err,
                              timeout=timeout)
        out.seek(0)
        err.seek(0)
        return (done.returncode, out.read().decode("utf-8", "replace").replace("\r\n", "\n"),
                err.read().decode("utf-8", "replace"))


# --- The registry, read by reg_probe.exe ------------------------------------------
# A key or value counts as absent only when the probe ran and said so; any
# other outcome (the probe not starting, a crash, an unknown exit code, output
# that does not end as its exit code says) is a failure of the check.

REG_PROBE = BUILD / "tests" / "reg_probe.exe"
_PROBE_ENDS = {0: "present", 10: "key-absent", 11: "value-absent"}
_TYPE_NAMES = {1: "REG_SZ", 2: "REG_EXPAND_SZ", 3: "REG_BINARY", 4: "REG_DWORD", 7: "REG_MULTI_SZ",
               11: "REG_QWORD"}


class RegistryReadFailed(AssertionError):
    """The registry could not be read: neither presence nor absence was seen."""


def _multi_sz_pieces(text):
    # Each piece ends with its NUL, and the list with one more.
    if text.endswith("\0\0"):
        text = text[:-1]
    if text.endswith("\0"):
        text = text[:-1]
    return tuple(text.split("\0")) if text else ()


def _decode_value(kind, data):
    """(type name, value): REG_SZ and REG_EXPAND_SZ as their text without its
    ending NUL, REG_DWORD as hex(number), REG_MULTI_SZ as a tuple of its
    pieces, any other type as its bytes."""
    name = _TYPE_NAMES.get(kind, f"type {kind}")
    if kind in (1, 2, 7):
        if len(data) % 2:
            raise RegistryReadFailed(f"{name} of {len(data)} bytes")
        text = data.decode("utf-16-le", "surrogatepass")
        if kind == 7:
            return name, _multi_sz_pieces(text)
        return name, text[:-1] if text.endswith("\0") else text
    if kind == 4:
        if len(data) != 4:
            raise RegistryReadFailed(f"REG_DWORD of {len(data)} bytes")
        return name, hex(int.from_bytes(data, "little"))
    return name, data


def _probe_registry(wine, key, value=None):
    """(what was seen: "present", "key-absent" or "value-absent", {name: (type
    name, value)}) as reg_probe.exe read it. Raises RegistryReadFailed when it
    saw neither."""
    args = [REG_PROBE, key]
    if value is not None:
        args.append(value.encode("utf-16-le", "surrogatepass").hex() or "-")
    try:
        code, out, err = wine_outputs(wine, args)
    except (OSError, subprocess.SubprocessError) as error:
        raise RegistryReadFailed(f"reg_probe {key!r} {value!r} did not run: {error}") from error
    lines = out.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    seen = _PROBE_ENDS.get(code)
    if seen is None or not lines or lines[-1] != f"end {seen}" or (code != 0 and len(lines) != 1):
        raise RegistryReadFailed(f"reg_probe {key!r} {value!r} ended with {code}; output:\n{out}\n"
                                 f"stderr (last lines):\n" + "\n".join(err.splitlines()[-20:]))
    values = {}
    for line in lines[:-1]:
        fields = line.split(" ")
        if len(fields) != 4 or fields[0] != "value":
            raise RegistryReadFailed(f"reg_probe {key!r}: unreadable line {line!r}")
        name = bytes.fromhex("" if fields[1] == "-" else fields[1]).decode("utf-16-le", "surrogatepass")
        data = bytes.fromhex("" if fields[3] == "-" else fields[3])
        values[name] = _decode_value(int(fields[2]), data)
    return seen, values


def reg_values(wine, key):
    """The values of a registry key as {name: (type name, value)}; None when the key is absent."""
    seen, values = _probe_registry(wine, key)
    return values if seen == "present" else None


def reg_value(wine, key, name):
    """One value as (type name, value); None when it or its key is absent."""
    seen, values = _probe_registry(wine, key, name)
    return values[name] if seen == "present" else None


def uninstall_values(wine):
    return reg_values(wine, UNINSTALL_KEY)


def pending_renames(wine):
    """PendingFileRenameOperations as its list of texts (pairs: source, target); [] when there is none."""
    seen, values = _probe_registry(wine, SESSION_MANAGER, "PendingFileRenameOperations")
    if seen == "key-absent":
        raise RegistryReadFailed(f"no {SESSION_MANAGER} key")
    if seen == "value-absent":
        return []
    kind, pieces = values["PendingFileRenameOperations"]
    assert kind == "REG_MULTI_SZ", kind
    return list(pieces)


def deletions_at_restart(wine):
    """The paths listed for deletion at restart, in order, without "\\??\\"."""
    pieces = pending_renames(wine)
    pieces = pieces[:len(pieces) - len(pieces) % 2]
    out = []
    for source, target in zip(pieces[0::2], pieces[1::2]):
        assert target == "", f"a rename, not a deletion: {source} -> {target}"
        out.append(source.removeprefix("\\??\\"))
    return out


def read_shortcut(wine, path=SHORTCUT):
    """(target, working folder, arguments) of a shell link on C:; None when
    there is no such file. A link that is there but cannot be read fails the
    check: its absence is seen in the prefix's folder, never inferred from
    the reader failing."""
    assert path.startswith("C:\\"), path
    if not (wine.drive_c / path[3:].replace("\\", "/")).exists():
        return None
    code, out, err = wine_outputs(wine, [SHORTCUT_PROBE, path])
    lines = out.split("\n")
    assert code == 0 and len(lines) == 4 and lines[3] == "", \
        f"shortcut_probe {path} ended with {code}: {out!r} {err[-2000:]}"
    return tuple(lines[:3])


def expected_uninstall_values(manifest, folder=INSTALL_DIR, version="0.4.0"):
    size_kib = (sum(manifest.values()) + 1023) // 1024
    return {
        "DisplayName": ("REG_SZ", "Toravine"),
        "DisplayVersion": ("REG_SZ", version),
        "Publisher": ("REG_SZ", "Toravine"),
        "DisplayIcon": ("REG_SZ", f'"{folder}\\Toravine.exe",0'),
        "InstallLocation": ("REG_SZ", folder),
        "UninstallString": ("REG_SZ", f'"{folder}\\Toravine.exe" --uninstall'),
        "NoModify": ("REG_DWORD", "0x1"),
        "NoRepair": ("REG_DWORD", "0x1"),
        "EstimatedSize": ("REG_DWORD", hex(size_kib)),
    }


def our_rules(folder=INSTALL_DIR):
    common = dict(description="Toravine", grouping="Toravine", application=folder + "\\toravine_app.exe",
                  protocol=17, profiles=3, inbound=True, allow=True, enabled=True, edge_traversal=False,
                  interface_types="All")
    return [StoredFirewallRule(name="Toravine-Session-UDP-38410", local_ports="38410", remote_addresses="*", **common),
            StoredFirewallRule(name="Toravine-Discovery-UDP-38411", local_ports="38411",
                               remote_addresses="LocalSubnet", **common)]


class Holder:
    """hold_file.exe keeping one installed file in use until released."""

    def __init__(self, wine, mode, path, markers):
        self.ready = markers / f"{path.rsplit(chr(92), 1)[-1]}.ready"
        self.release = markers / f"{path.rsplit(chr(92), 1)[-1]}.release"
        self.proc = subprocess.Popen(["wine", str(HOLD_FILE), mode, path, wine.winpath(self.ready),
                                      wine.winpath(self.release)], env=wine.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while not self.ready.exists():
            assert self.proc.poll() is None, f"hold_file could not hold {path}: {self.proc.returncode}"
            assert time.time() < deadline, f"hold_file did not hold {path}"
            time.sleep(0.05)

    def let_go(self):
        self.release.write_text("")
        assert self.proc.wait(timeout=60) == 0


MACHINE_LOCK = "Toravine.lock"


def ours_in_program_files(wine):
    """Our names in Program Files, but the machine-wide lock file, which stays
    once a run has taken the lock."""
    return sorted(p.name for p in program_files(wine).iterdir()
                  if p.name.startswith("Toravine") and p.name != MACHINE_LOCK)


def machine_snapshot(wine):
    """Everything an install or uninstall may change, for before/after
    comparisons; the lock file, which every run that gets that far makes
    and leaves, is not part of it."""
    files = tree(program_files(wine))
    files.pop(MACHINE_LOCK, None)
    return {
        "program files": files,
        "uninstall entry": uninstall_values(wine),
        "shortcut": shortcut_file(wine).exists(),
        "rules": read_test_firewall(wine),
        "restart list": pending_renames(wine),
    }


_figures_started = False


def record_figure(line):
    """Prints a figure and keeps it for scripts/figures.sh (the figures of this run only)."""
    global _figures_started
    print(line)
    FIGURES.mkdir(parents=True, exist_ok=True)
    with open(FIGURES / "machine-e2e.txt", "a" if _figures_started else "w", encoding="utf-8") as out:
        out.write(line + "\n")
    _figures_started = True


def timed(action):
    start = time.monotonic()
    result = action()
    return result, time.monotonic() - start
