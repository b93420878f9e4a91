#!/usr/bin/env python3
"""Reads every C++ include of the tree and fails on any edge the layering
forbids (ARCHITECTURE.md): a room includes only the rooms below it, portable
code includes neither platform half nor a system header of one platform, and
each platform half is tied to the portable code only by its own programs.

Usage: check_layering.py [ROOT]; prints one line per forbidden edge and exits
with 1 when there is any, 0 otherwise.
"""
import re
import sys
from pathlib import Path

# The portable rooms of the installation library, each with the rooms it may
# include besides itself.
LIBRARY_ROOMS = {
    "base": set(),
    "fs": {"base"},
    "payload": {"base", "fs"},
    "user": {"base", "fs", "payload"},
    "machine": {"base", "fs", "payload"},
}
PORTABLE_LIBRARY = set(LIBRARY_ROOMS)

# What each other room may include besides itself.
ALLOWED = {
    **{room: below for room, below in LIBRARY_ROOMS.items()},
    "win": PORTABLE_LIBRARY,
    "posix": PORTABLE_LIBRARY,
    "launcher": PORTABLE_LIBRARY,
    "launcher-win": PORTABLE_LIBRARY | {"launcher", "win"},
    "pack": PORTABLE_LIBRARY,
    "pack-win": PORTABLE_LIBRARY | {"pack", "win"},
    "pack-posix": PORTABLE_LIBRARY | {"pack", "posix"},
    # The kit an app's developers build into their own runner: Windows code
    # that stands alone, with nothing of ours to include.
    "app-kit": set(),
    "runner": {"base", "win", "app-kit"},
    "host-tests": PORTABLE_LIBRARY | {"posix", "launcher", "pack", "host-tests"},
    "win-tests": PORTABLE_LIBRARY | {"win", "launcher", "launcher-win", "pack", "host-tests", "app-kit"},
}
PORTABLE = PORTABLE_LIBRARY | {"launcher", "pack"}
# Rooms whose code runs on the host only: no Windows header there.
HOST_ONLY = {"posix", "pack-posix", "host-tests"}

# System headers that exist on one platform only. Portable code includes
# none of them; host-only code includes no Windows header.
WINDOWS_HEADERS = re.compile(
    r"^(win[a-z0-9_]*|windows|ntstatus|objbase|ole2|oleauto|shlobj|shellapi|shtypes|shobjidl|knownfolders|sddl|aclapi|"
    r"accctrl|bcrypt|wtsapi32|netfw|io|tlhelp32|psapi|userenv|lm[a-z]*|commctrl|wincrypt|ntdef|evntprov)\.h$",
    re.IGNORECASE)
POSIX_HEADERS = re.compile(r"^(unistd|fcntl|dirent|pthread|spawn|poll|sys/.*|openssl/.*)\.h$")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".inc")


def room_of(rel):
    """The room a file (path relative to the root, with /) belongs to, or None
    for files outside the layered code."""
    parts = rel.split("/")
    name = parts[-1]
    windows_name = re.search(r"_win\.[a-z]+$", name) is not None
    if parts[0] == "rd-install" and len(parts) > 2:
        return parts[1] if parts[1] in PORTABLE_LIBRARY | {"win", "posix"} else None
    if parts[0] == "launcher":
        return "launcher-win" if "win" in parts[1:-1] or windows_name else "launcher"
    if parts[:2] == ["tools", "pack"]:
        if "win" in parts[2:-1] or windows_name:
            return "pack-win"
        return "pack-posix" if "posix" in parts[2:-1] else "pack"
    if parts[0] == "app-kit":
        return "app-kit"
    if parts[0] == "runner":
        return "runner"
    if parts[:2] in (["tests", "win"], ["tests", "e2e"]):
        return "win-tests"
    if parts[:2] in (["tests", "host"], ["tests", "fakes"], ["tests", "tsan"], ["tests", "tools"]) or \
            parts[0] in ("fuzz", "bench"):
        return "host-tests"
    return None


def include_dirs(root):
    """Where a quoted include is looked for after the including file's own
    folder, in the builds' order."""
    return [root / "rd-install", root / "launcher", root / "tools" / "pack", root / "app-kit" / "include",
            root / "tests" / "fakes", root / "tests" / "host"]


def resolve(root, source, name):
    for folder in [source.parent] + include_dirs(root):
        candidate = folder / name
        if candidate.is_file():
            return candidate.resolve()
    return None


def violations(root):
    root = root.resolve()
    found = []
    for source in sorted(root.rglob("*")):
        if source.suffix not in SOURCES or not source.is_file():
            continue
        rel = source.relative_to(root).as_posix()
        if rel.startswith(("build/", ".git/")):
            continue
        room = room_of(rel)
        if room is None:
            continue
        text = source.read_text(errors="replace")
        for line_no, (kind, name) in ((text.count("\n", 0, m.start()) + 1, m.groups()) for m in INCLUDE.finditer(text)):
            where = f"{rel}:{line_no}: {room} includes"
            if kind == "<":
                if room in PORTABLE and (WINDOWS_HEADERS.match(name) or POSIX_HEADERS.match(name)):
                    found.append(f"{where} the platform header <{name}>")
                elif room in HOST_ONLY and WINDOWS_HEADERS.match(name):
                    found.append(f"{where} the Windows header <{name}>")
                continue
            target = resolve(root, source, name)
            if target is None:
                found.append(f'{where} "{name}", which is not in the tree')
                continue
            target_room = room_of(target.relative_to(root).as_posix())
            if target_room is None or target_room == room:
                continue
            if target_room not in ALLOWED.get(room, set()):
                found.append(f'{where} "{name}" of {target_room}')
    return found


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parents[1]
    found = violations(root)
    for line in found:
        print(line)
    print(f"layering: {len(found)} forbidden include(s)" if found else "layering: every include is allowed")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
