#!/usr/bin/env python3
"""The packer's figures on a large app folder of real binaries: wall time and
peak memory (the packer process's own maximum resident set, from wait4) of
the packer under test and of a reference packer (the one before the stream
was written in pieces), and the growth of the stream. Figures are printed
beside their targets, never asserted.

    scripts/pack_bench.py --work DIR --new PACKER --old PACKER --launcher EXE [--size-mb 500] [--reps 1]

The app folder is generated once under DIR/pack_bench_app from binaries of
this machine (shared libraries, programs, the compiler's files: their real
compressibility, not random bytes) and reused by later runs."""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

REQUIRED = ["toravine_engine.dll", "flutter_windows.dll", "data/app.so", "data/icudtl.dat", "toravine_app.exe"]
SOURCES = ["/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/lib/gcc"]
VALID = re.compile(r"[A-Za-z0-9+\-._]+")
RESERVED = {"con", "prn", "aux", "nul"} | {f"{d}{i}" for d in ("com", "lpt") for i in range(10)}
MAX_FILES = 4000
LARGEST = 40_000_000  # bytes of any file but the required ones


def candidates():
    """Regular files of the source folders, largest first, links skipped."""
    found = []
    for root in SOURCES:
        for folder, _, names in os.walk(root):
            for name in names:
                path = Path(folder, name)
                if path.is_symlink() or not path.is_file():
                    continue
                try:
                    found.append((path.stat().st_size, path))
                except OSError:
                    continue
    found.sort(key=lambda item: (-item[0], str(item[1])))
    return found


def package_name(path):
    """A manifest path for a source file, or None when its name cannot be one."""
    name = path.name
    stem = name.split(".")[0].lower()
    if not VALID.fullmatch(name) or name.endswith(".") or stem in RESERVED or len(name) > 150:
        return None
    return f"lib/{path.parent.name}/{name}" if VALID.fullmatch(path.parent.name) else None


def stamp_of(app):
    return app.parent / (app.name + ".generated")


def is_generated(app, size_mb):
    return app.is_dir() and stamp_of(app).exists() and stamp_of(app).read_text() == str(size_mb)


def generate(app, size_mb):
    """Copies real binaries into app until it holds about size_mb MB."""
    stamp_of(app).unlink(missing_ok=True)
    if app.exists():
        shutil.rmtree(app)
    goal = size_mb * 1_000_000
    files = candidates()
    total = 0
    taken = set()
    seen_sources = set()

    def copy(source, rel):
        nonlocal total
        try:
            key = (source.stat().st_dev, source.stat().st_ino)
            if key in seen_sources:  # hard links to one file
                return False
            target = app / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(source, target)
        except OSError:
            return False
        seen_sources.add(key)
        taken.add(rel.lower())
        total += target.stat().st_size
        return True

    # The required names take files spread over the sizes (a real app's
    # engine and Flutter library are among its largest files); the rest keep
    # their own names.
    spread = iter(files[:: max(1, len(files) // 200)])
    for rel in REQUIRED:
        while not copy(next(spread)[1], rel):
            pass
    # The rest in an order fixed by their names but unrelated to their size
    # or folder, so that the folder mixes small and large files of each kind.
    mixed = sorted(files, key=lambda item: hashlib.sha256(str(item[1]).encode()).digest())
    for size, source in mixed:
        if total >= goal or len(taken) >= MAX_FILES:
            break
        rel = package_name(source)
        if rel is None or rel.lower() in taken or size == 0 or size > LARGEST or total + size > goal * 1.02:
            continue
        copy(source, rel)
    stamp_of(app).write_text(str(size_mb))


def run(packer, launcher, app, out):
    """(seconds, peak RSS in bytes, stream bytes, CPU seconds) of one packing."""
    if out.exists():
        out.unlink()
    start = time.monotonic()
    proc = subprocess.Popen([str(packer), "--launcher", str(launcher), "--out", str(out), str(app)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stdout = proc.stdout.read()
    stderr = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{packer} failed ({proc.returncode}): {stdout.decode()}{stderr.decode()}")
    stream = int(re.search(rb"(\d+) stream bytes", stdout).group(1))
    return seconds, usage.ru_maxrss * 1024, stream, usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--new", required=True)
    parser.add_argument("--old", required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--size-mb", type=int, default=500)
    parser.add_argument("--reps", type=int, default=1)
    args = parser.parse_args()

    work = Path(args.work)
    app = work / "pack_bench_app"
    if not is_generated(app, args.size_mb):
        print(f"generating {app} (once) ...", flush=True)
        generate(app, args.size_mb)
    files = [p for p in app.rglob("*") if p.is_file()]
    input_bytes = sum(p.stat().st_size for p in files)
    print(f"app folder {app}: {len(files)} files, {input_bytes / 1e6:.1f} MB of this machine's binaries")
    print(f"cpus: {os.cpu_count()}; load average before: {' '.join(Path('/proc/loadavg').read_text().split()[:3])}")

    out = work / "pack_bench_out"
    out.mkdir(exist_ok=True)
    figures = {}
    for label, packer in (("before", args.old), ("after", args.new)):
        runs = [run(packer, args.launcher, app, out / "Toravine.exe") for _ in range(args.reps)]
        # The best time, the highest peak.
        seconds, peak, stream = min(r[0] for r in runs), max(r[1] for r in runs), runs[-1][2]
        cpu = min(r[3] for r in runs)
        figures[label] = (seconds, peak, stream)
        print(f"{label:>6}: {seconds:7.1f} s ({cpu:.1f} s of CPU), peak {peak / 2**20:7.1f} MiB, "
              f"stream {stream} bytes  ({packer})")
    shutil.rmtree(out, ignore_errors=True)

    (t_old, m_old, s_old), (t_new, m_new, s_new) = figures["before"], figures["after"]
    print(f"time after / before: {t_new / t_old:.3f} (target <= 0.55; only meaningful when no other work "
          f"holds the cores)")
    print(f"peak memory after: {m_new / 2**20:.1f} MiB (target <= 256 MiB; before {m_old / 2**20:.1f} MiB)")
    print(f"stream growth from pieces: {100.0 * (s_new - s_old) / s_old:+.3f} % (target <= 1 %)")
    print(f"load average after: {' '.join(Path('/proc/loadavg').read_text().split()[:3])}")


if __name__ == "__main__":
    main()
