#!/usr/bin/env python3
"""Cold start of the real Toravine.exe under Wine: from starting it as a
normal user with no per-user folder until the app it deployed records its
start, best and median of several runs, for each executable given.

    scripts/wine_cold_start.py [--reps N] [--generated-mb N [--many-files N] --launcher L --packer P] [LABEL=EXE ...]

Without executables it times build/windows/dist/Toravine.exe (the demo app).
--generated-mb packs a generated app of about that many megabytes (the demo
app plus copies of this machine's shared libraries, real binaries) with the
given packer and launcher and times that too. --many-files also packs the same
bytes with the smaller libraries cut into about that many asset-sized files
(most a few KB, the few largest libraries whole) and times the cold and the
warm start (the folder left by the start before) of both shapes side by side,
with their ratios. When eatmydata is installed, the cold starts of both
shapes are timed once more with fsync made a no-op: Wine 8 has no
NtFlushBuffersFileEx, so each file's write-out falls back to
FlushFileBuffers, which Wine turns into one fsync per file; the difference
is that fallback's share, which Windows 10 and later never pay. Needs Xvfb and the Wine prefix
template the end-to-end tests prepare (build/wine-template; made here when
missing). Figures are printed, never judged."""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from conftest import BASE_ENV, BUILD, DIST_EXE, RUN_LIMITED, TEMPLATE, start_xvfb  # noqa: E402


def winpath(path):
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def generated_app(folder, megabytes):
    """The demo app's files plus real shared libraries under data/lib/, about `megabytes` in all."""
    shutil.copytree(BUILD / "stage", folder)
    target = megabytes * 1_000_000 - sum(p.stat().st_size for p in folder.rglob("*") if p.is_file())
    libs = folder / "data" / "lib"
    libs.mkdir(parents=True, exist_ok=True)
    taken = set()
    for source in sorted(Path("/usr/lib/x86_64-linux-gnu").glob("*.so*")):
        if target <= 0:
            break
        name = "".join(c if c.isalnum() or c in "+-._" else "_" for c in source.name).rstrip(".")
        if not source.is_file() or source.is_symlink() or name.lower() in taken or source.stat().st_size > target:
            continue
        taken.add(name.lower())
        shutil.copyfile(source, libs / name)
        target -= source.stat().st_size
    return folder


def many_file_app(source, folder, files):
    """The same bytes as `source` with its smallest libraries under data/lib/ cut into about `files` files of
    200 bytes to 8 KB (log-uniform, most near 2 KB) in 20 folders; the larger libraries and the demo app stay."""
    shutil.copytree(source, folder)
    libs = sorted((p for p in (folder / "data" / "lib").iterdir() if p.is_file()), key=lambda p: (p.stat().st_size, p.name))
    wanted = files * 2150  # the mean size of the cut files
    rest = bytearray()
    for lib in libs:
        if len(rest) >= wanted:
            break
        rest += lib.read_bytes()
        lib.unlink()
    rng = random.Random(24)
    at = index = 0
    while at < len(rest):
        size = min(len(rest) - at, int(200 * (8192 / 200) ** rng.random()))
        target = folder / "data" / "flutter_assets" / "assets" / f"pack{index % 20:02d}" / f"asset{index:04d}.bin"
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(rest[at:at + size])
        at += size
        index += 1
    return folder


def count_files(folder):
    return sum(1 for p in folder.rglob("*") if p.is_file())


def cold_starts(exe, env, prefix, reps, warm=False, wrapper=()):
    """Cold starts with no per-user folder; or warm ones, each reusing the folder the start before left.
    wrapper: a command the wine command runs under (eatmydata)."""
    user = os.environ.get("USER") or "root"
    app_data = prefix / "drive_c" / "users" / user / "AppData" / "Local" / "Toravine"
    times = []
    with tempfile.TemporaryDirectory() as scratch:
        record = Path(scratch) / "record.jsonl"
        run_env = dict(env, TORAVINE_RUNNER_RECORD=winpath(record), TORAVINE_RUNNER_EXIT_AFTER_RECORD="1")
        shutil.rmtree(app_data, ignore_errors=True)
        for _ in range(reps + 1):  # the first run warms Wine's own files and is not counted
            if not warm:
                shutil.rmtree(app_data, ignore_errors=True)
            record.unlink(missing_ok=True)
            start = time.perf_counter()
            proc = subprocess.Popen([*wrapper, "wine", str(RUN_LIMITED), winpath(exe)], env=run_env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while not record.exists():
                if time.perf_counter() - start > 120:
                    proc.kill()
                    raise SystemExit(f"{exe}: the app did not start within 120 s")
                time.sleep(0.002)
            times.append(time.perf_counter() - start)
            proc.wait(timeout=60)
    shutil.rmtree(app_data, ignore_errors=True)
    return times[1:]


def figure(times):
    return f"best {min(times) * 1000:.0f} ms, median {statistics.median(times) * 1000:.0f} ms"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--generated-mb", type=int, default=0)
    parser.add_argument("--many-files", type=int, default=0)
    parser.add_argument("--launcher", default=str(BUILD / "payloadless" / "Toravine.exe"))
    parser.add_argument("--packer", default=str(ROOT / "build" / "host-release" / "tools" / "pack" / "toravine-pack"))
    parser.add_argument("exes", nargs="*")
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="wine-cold-start-"))
    xvfb, display = start_xvfb()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TORAVINE_", "LC_", "LANG"))}
    env.update(BASE_ENV, DISPLAY=display, WINEDEBUG="-all")
    try:
        if not (TEMPLATE / "system.reg").exists():
            subprocess.run(["wineboot", "-i"], env=dict(env, WINEPREFIX=str(TEMPLATE)), check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run(["wineserver", "-w"], env=dict(env, WINEPREFIX=str(TEMPLATE)))
        prefix = work / "prefix"
        shutil.copytree(TEMPLATE, prefix, symlinks=True)
        env["WINEPREFIX"] = str(prefix)
        subprocess.run(["wineserver", "-p"], env=env, check=True)

        exes = [tuple(item.split("=", 1)) for item in args.exes] or [("demo app", str(DIST_EXE))]
        if args.generated_mb:
            app = generated_app(work / "app", args.generated_mb)
            packed = work / "Toravine-generated.exe"
            subprocess.run([args.packer, "--launcher", args.launcher, "--out", str(packed), str(app)], check=True,
                           stdout=subprocess.DEVNULL)
            exes.append((f"generated {args.generated_mb} MB app ({count_files(app)} files)", str(packed)))
        print(f"=== cold start under Wine ({args.reps} runs each, after one unmeasured)")
        for label, exe in exes:
            times = cold_starts(Path(exe), env, prefix, args.reps)
            print(f"{label}: {figure(times)} ({Path(exe).stat().st_size / 1e6:.1f} MB exe)")
        if args.generated_mb and args.many_files:
            many = many_file_app(app, work / "app-many", args.many_files)
            many_exe = work / "Toravine-many.exe"
            subprocess.run([args.packer, "--launcher", args.launcher, "--out", str(many_exe), str(many)], check=True,
                           stdout=subprocess.DEVNULL)
            shapes = [(count_files(app), packed), (count_files(many), many_exe)]
            print(f"=== the same {args.generated_mb} MB in {shapes[1][0]} files against {shapes[0][0]}"
                  f" ({args.reps} runs each, after one unmeasured)")
            kinds = [("cold", False, ()), ("warm", True, ())]
            if shutil.which("eatmydata"):
                kinds.append(("cold (fsync a no-op: Wine's per-file flush fallback left out)", False, ("eatmydata",)))
            for kind, warm, wrapper in kinds:
                # Interleaved shape by shape, run by run: a busy spell then hits both.
                few, lots = [], []
                for _ in range(args.reps):
                    few += cold_starts(shapes[0][1], env, prefix, 1, warm, wrapper)
                    lots += cold_starts(shapes[1][1], env, prefix, 1, warm, wrapper)
                print(f"{kind} start, {shapes[1][0]} files against {shapes[0][0]}: {min(lots) / min(few):.2f}"
                      f" (target <= 2); {figure(lots)} against {figure(few)}")
    finally:
        subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
        xvfb.terminate()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
