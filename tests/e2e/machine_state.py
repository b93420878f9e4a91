"""What a machine-wide installation leaves in an end-to-end prefix, read back
from outside the launcher: the installation folder, the uninstall entry, the
shortcut, the firewall rules and the restart list."""
import re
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
    # Wine's helper processes inherit the output and outlive the program: a
    # pipe would stay open, a file is simply read once the program has ended.
    with tempfile.TemporaryFile() as out:
        done = subprocess.run(["wine", *map(str, args)], env=wine.env, stdout=out, stderr=subprocess.DEVNULL,
                              timeout=timeout)
        out.seek(0)
        return done.returncode, out.read().decode("utf-8", "replace").replace("\r\n", "\n")


_REG_LINE = re.compile(r"^\s{4}(\S+)\s{4}(REG_\w+)\s{4}(.*)$")


def reg_values(wine, key):
    """The values of a registry key as {name: (type, text)}; None when the key is missing."""
    code, out = wine_output(wine, ["reg", "query", key])
    if code != 0:
        return None
    values = {}
    for line in out.split("\n"):
        match = _REG_LINE.match(line)
        if match:
            values[match.group(1)] = (match.group(2), match.group(3))
        elif re.match(r"^\s{4}(\S+)\s{4}(REG_\w+)\s*$", line):  # an empty text
            name, kind = line.split()
            values[name] = (kind, "")
    return values


def uninstall_values(wine):
    return reg_values(wine, UNINSTALL_KEY)


def pending_renames(wine):
    """PendingFileRenameOperations as its list of texts (pairs: source, target).

    Read from an export of the key: "reg query" joins the texts with "\\0",
    which cannot be told apart from a file named 0 in a path."""
    with tempfile.TemporaryDirectory() as folder:
        exported = Path(folder) / "session-manager.reg"
        code, _ = wine_output(wine, ["reg", "export", SESSION_MANAGER, wine.winpath(exported), "/y"])
        assert code == 0
        text = exported.read_bytes().decode("utf-16")
    match = re.search(r'^"PendingFileRenameOperations"=hex\(7\):((?:[^\n]*\\\r?\n)*[^\n]*)$', text, re.M)
    if not match:
        return []
    data = bytes(int(b, 16) for b in re.findall(r"[0-9a-fA-F]{2}", match.group(1)))
    value = data.decode("utf-16-le")
    # Each text ends with its NUL, and the list with one more.
    if value.endswith("\0\0"):
        value = value[:-1]
    return value.split("\0")[:-1]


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
    """(target, working folder, arguments) of a shell link; None when it cannot be read."""
    code, out = wine_output(wine, [SHORTCUT_PROBE, path])
    if code != 0:
        return None
    return tuple(out.split("\n")[:3])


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


def machine_snapshot(wine):
    """Everything an install or uninstall may change, for before/after comparisons."""
    return {
        "program files": tree(program_files(wine)),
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
