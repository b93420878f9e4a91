#!/usr/bin/env bash
# The main job: pack the demo app into Toravine.exe and go through its whole
# life cycle under Wine, as a person does, printing each step's result:
#   1. the user starts Toravine.exe: the app is deployed for the user and runs
#      from the per-user folder;
#   2. the app's "Install on this computer" asks for the machine install;
#   3. the machine install, elevated;
#   4. the Start-menu shortcut starts the installed copy;
#   5. the app's "Uninstall": the questions, the app closed, the elevated
#      uninstall, the autostart value and the user's data removed;
#   6. a restart removes what was in use.
# It runs unattended: a virtual screen (Xvfb) of its own shows the app and the
# message boxes, and xdotool presses the app's buttons and answers the boxes.
# Each run starts from a fresh Wine prefix (build/wine-demo, or
# TORAVINE_DEMO_PREFIX). Arguments go to scripts/build.sh:
# -DTORAVINE_APP_DIR=/path/to/app packs that folder instead of the demo app,
# for this run only. Exit code 0 when every step gave what it should.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/build.sh "$@"

prefix=${TORAVINE_DEMO_PREFIX:-$root/build/wine-demo}
template=$root/build/wine-demo-template
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# A virtual screen of our own, so the app's window and the message boxes show
# and the keys pressed reach nothing else. Xvfb picks a free display number
# itself and writes it, with a newline, once it takes connections: another
# run on this machine never gets the same screen.
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null || true; rm -f "$display_file"' EXIT
for _ in $(seq 1 100); do [ "$(wc -l <"$display_file")" -ge 1 ] && break; sleep 0.1; done
n=$(head -n 1 "$display_file")
[ -n "$n" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$n"

if [ ! -f "$template/system.reg" ]; then
  echo "Preparing a Wine prefix template in $template (first run only)..."
  rm -rf "$template"
  WINEPREFIX=$template wineboot -i >/dev/null 2>&1
  WINEPREFIX=$template wineserver -w
fi
rm -rf "$prefix"
cp -a "$template" "$prefix"

/usr/bin/python3 - "$root" "$prefix" "$DISPLAY" <<'PYTHON'
"""The life cycle, step by step. The helpers are the end-to-end tests' own
(tests/e2e): the Wine runner that answers message boxes, the test firewall
and the readers of the registry, the shortcut and the restart list."""
import json
import os
import subprocess
import sys
import time
from pathlib import Path

root, prefix, display = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3]
sys.path.insert(0, str(root / "tests" / "e2e"))

from conftest import DIST_EXE, Wine, install_test_firewall, read_test_firewall, setup_copy, start  # noqa: E402
from machine_state import INSTALL_DIR, INSTALLED_EXE, UNINSTALL_KEY, WINE_BUILD_EXE, deletions_at_restart, \
    program_files, read_shortcut, reg_value, reg_values, wine_output  # noqa: E402

RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
TRACE = {"WINEDEBUG": "-all,+msgbox"}
wine = Wine(prefix, display)
record = prefix / "app-record.jsonl"
record_env = {"TORAVINE_RUNNER_RECORD": wine.winpath(record)}
results = []


def heading(text):
    print(f"\n=== {text}", flush=True)


def show(label, value=""):
    print(f"  {label}{': ' if value != '' else ''}{value}", flush=True)


def check(step, ok, detail):
    results.append((step, ok, detail))
    show(("OK   " if ok else "FAIL ") + detail)


def records():
    if not record.exists():
        return []
    return [json.loads(line) for line in record.read_text(encoding="utf-8").splitlines() if line.strip()]


def wait_for_record(where, timeout=120, after=0):
    """The first record past the first after ones that passes where, once it is there."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = [r for r in records()[after:] if where(r)]
        if found:
            return found[0]
        time.sleep(0.1)
    return None


def show_record(r):
    show("the app recorded", json.dumps(r))


def window_of(start_record):
    """The app's record of its window on the screen, with its buttons' points."""
    return wait_for_record(lambda r: r.get("shown") and r.get("pid") == start_record["pid"], timeout=30)


def press(point, name):
    """Clicks one of the app's buttons; the pointer then goes back to the
    middle of the screen, where the boxes show (without a window manager the
    keyboard goes to the window under the pointer)."""
    show(f'pressing "{name}" in the app window (xdotool click at {point[0]},{point[1]})')
    env = {"DISPLAY": display, "PATH": os.environ.get("PATH", "")}
    subprocess.run(["xdotool", "mousemove", str(point[0]), str(point[1]), "click", "1", "mousemove", "512", "384"],
                   env=env, check=True)


def apps_running():
    """How many stand-in apps run in this prefix."""
    count = 0
    for entry in Path("/proc").iterdir():
        try:
            if (entry.name.isdigit() and f"WINEPREFIX={prefix}".encode() in (entry / "environ").read_bytes().split(b"\0")
                    and b"toravine_app.exe" in (entry / "cmdline").read_bytes().lower()):
                count += 1
        except OSError:
            pass
    return count


def close_app(pid):
    """Closes the app's window as a person does (WM_CLOSE, through taskkill without /f)."""
    before = apps_running()
    wine_output(wine, ["taskkill", "/pid", str(pid)])
    for _ in range(300):
        if apps_running() < before:
            return
        time.sleep(0.1)


def folder_listing(folder, indent="    "):
    folder = Path(folder)
    if not folder.exists():
        print(f"{indent}(no folder)")
        return
    for path in sorted(folder.rglob("*")):
        if path.is_file():
            print(f"{indent}{path.relative_to(folder).as_posix()} ({path.stat().st_size} bytes)")


def autostart():
    value = reg_value(wine, RUN_KEY, "Toravine")
    return value and value[1]


local_app_data = wine.local_app_data
roaming = local_app_data.parent / "Roaming"
apps = local_app_data / "Toravine" / "app"
install_test_firewall(wine)

try:
    # ------------------------------------------------------------------ 1
    heading("1. The user starts Toravine.exe (the distributed build, as a normal user)")
    real = setup_copy(wine, DIST_EXE, "Downloads")
    run = wine.run(real, env=record_env)
    show("command", f"{real}   (build/windows/dist/Toravine.exe, run through run_limited.exe: not elevated)")
    show("exit code", run.code)
    first = wait_for_record(lambda r: "args" in r)
    # The app's folder is named by the packed app's version.
    version = first["cwd"].rsplit("\\", 1)[-1] if first else "0.4.0"
    version_folder = apps / version
    show("deployed per-user folder", first and first["cwd"])
    folder_listing(version_folder)
    if first:
        show_record(first)
    check(1, run.code == 0 and first is not None and first["exe"].lower().endswith(
        f"\\appdata\\local\\toravine\\app\\{version}\\toravine_app.exe") and first["launcher"] == real,
        "the app runs from the per-user folder, TORAVINE_LAUNCHER naming the launcher")

    # ------------------------------------------------------------------ 2
    heading('2. "Install on this computer" in the app (as the normal user)')
    ended = None
    window = first and window_of(first)
    if window:
        press(window["controls"]["install"], "Install on this computer")
        pressed = wait_for_record(lambda r: r.get("pressed") == "install", timeout=30)
        ended = pressed and wait_for_record(lambda r: r.get("ended") == "install", timeout=60)
        show("the app ran", pressed and pressed["command"])
        show("exit code of --install", ended and ended["code"])
    check(2, ended is not None and ended["code"] == 10,
          "the path check passed and --install-machine was started through \"runas\"; Wine's \"runas\" does not "
          "elevate, so it refused with 10 (not elevated). On Windows the elevation prompt comes here.")
    if first:
        close_app(first["pid"])

    # ------------------------------------------------------------------ 3
    heading("3. The machine install, elevated (the test-only Wine build from here on)")
    print("""  Why the test-only build: Wine 8 cannot serve two readers the installed copy needs
  (the system volume through \\\\?\\GLOBALROOT\\SystemRoot, and stored folder owners), so the
  real Toravine.exe never recognises an installation under Wine: its installed copy would
  end with 22. build/windows/tests/wine-build/ is the product's code with those two readers
  replaced (DEVELOPERS.md); it is never shipped. Wine's firewall keeps no rules, so the
  test firewall (build/windows/tests/hnetcfg) stands in for it.
  Why elevated: Wine's "runas" keeps the caller's token, so the app is started once more
  from the per-user folder with the administrator token Wine gives its first process; its
  button's --install then reaches an elevated --install-machine, as after the prompt on Windows.""")
    launcher = setup_copy(wine, WINE_BUILD_EXE, "setup")
    run = wine.run(launcher, env={**record_env, "TORAVINE_RUNNER_EXIT_AFTER_RECORD": "1"})
    show(f"{launcher} (test-only build) started as the normal user, exit code", run.code)
    # The launcher does not wait for the app it starts: wait for the app's record.
    wait_for_record(lambda r: "args" in r and r.get("launcher") == launcher, timeout=30)
    show("it deployed its own per-user folder; the files:")
    folder_listing(version_folder)
    so_far = len(records())
    app = start(wine, str(version_folder / "toravine_app.exe"), limited=False,
                env={**record_env, **TRACE, "TORAVINE_LAUNCHER": launcher}, cwd=version_folder)
    second = wait_for_record(lambda r: "args" in r, after=so_far)
    ended = None
    second_window = second and window_of(second)
    if second_window:
        show_record(second)
        app.ignore_present_windows()
        press(second_window["controls"]["install"], "Install on this computer")
        pressed = wait_for_record(lambda r: r.get("pressed") == "install" and r.get("pid") == second["pid"],
                                  timeout=30)
        ended = pressed and wait_for_record(lambda r: r.get("ended") == "install" and r.get("pid") == second["pid"])
        show("the app ran", pressed and pressed["command"])
        show("exit code of --install (the elevated --install-machine's code, passed on)", ended and ended["code"])
    show(f"{INSTALL_DIR}:")
    folder_listing(program_files(wine) / "Toravine")
    entry = reg_values(wine, UNINSTALL_KEY)
    show(f"registry {UNINSTALL_KEY}:")
    for name, (kind, value) in (entry or {}).items():
        print(f"    {name} ({kind}) = {value}")
    shortcut = read_shortcut(wine)
    show("Start-menu shortcut Toravine.lnk (target, working folder, arguments)", shortcut)
    rules = read_test_firewall(wine)
    for rule in rules:
        show("firewall rule", f"{rule.name}: UDP {rule.local_ports} from {rule.remote_addresses}, "
                              f"{rule.application}")
    check(3, ended is not None and ended["code"] == 0 and entry is not None and
          shortcut == (INSTALLED_EXE, INSTALL_DIR, "") and len(rules) == 2,
          "installed: folder, uninstall entry, shortcut and two firewall rules")

    # ------------------------------------------------------------------ 4
    heading("4. The Start-menu shortcut starts the installed copy (as the normal user)")
    target = shortcut[0] if shortcut else INSTALLED_EXE
    run = wine.run(target, env=record_env)
    installed = wait_for_record(lambda r: "args" in r and r["exe"] == INSTALL_DIR + "\\toravine_app.exe", timeout=30)
    show(f"{target}, exit code", run.code)
    if installed:
        show_record(installed)
    check(4, run.code == 0 and installed is not None and installed["launcher"] is None,
          "the installed app runs from the installation folder, without TORAVINE_LAUNCHER")
    show("the user looks at it for 2 seconds, then closes it")
    time.sleep(2)
    if installed:
        close_app(installed["pid"])

    # ------------------------------------------------------------------ 5
    heading('5. "Uninstall" in the per-user app (elevated, as in step 3)')
    planted, _ = wine_output(wine, ["reg", "add", RUN_KEY, "/v", "Toravine", "/d",
                                    '"C:\\Program Files\\Toravine\\Toravine.exe" --minimized', "/f"])
    if planted != 0 or autostart() is None:
        sys.exit("could not plant the autostart value")
    (local_app_data / "Toravine" / "device.id").write_text("id")
    (roaming / "pt.toravine" / "Toravine").mkdir(parents=True, exist_ok=True)
    (roaming / "pt.toravine" / "Toravine" / "settings.json").write_text("{}")
    (roaming / "pt.toravine" / "other-app.txt").write_text("not ours")
    show("before: autostart value", autostart())
    show("before: user data", "Local\\Toravine\\device.id, Roaming\\pt.toravine\\Toravine\\settings.json, "
                              "Roaming\\pt.toravine\\other-app.txt")
    answers = ["y", "y", "n", "y", "Return"]
    show("answers to the boxes", "close the app: Yes; uninstall: Yes; keep the data: No; delete it: Yes; OK")
    app.answer(*answers)
    relaunch = None
    if second_window:
        press(second_window["controls"]["uninstall"], "Uninstall")
        pressed = wait_for_record(lambda r: r.get("pressed") == "uninstall" and r.get("pid") == second["pid"],
                                  timeout=30)
        relaunch = pressed and wait_for_record(
            lambda r: r.get("ended") == "uninstall" and r.get("pid") == second["pid"], timeout=60)
        show("the app ran", pressed and pressed["command"])
        show("exit code of the per-user --uninstall (it relaunched the installed copy)", relaunch and relaunch["code"])
    deadline = time.time() + (90 if relaunch else 0)
    while app.answered < len(answers) and time.time() < deadline:
        time.sleep(0.1)
    for number, box in enumerate(app.boxes, start=1):
        show(f"box {number}", box.replace("\n", " "))
    done = app.boxes[-1:] == ["Toravine was uninstalled. Some files are removed when you restart the computer."]
    if done:
        show("result", "the done box carries the restart note: the uninstall ended with 1, files in use "
                       "(the running installed Toravine.exe) are deleted at the next restart")
    app_code = app.proc.wait(timeout=60) if app.answered else None
    show("the app was asked to quit and ended with", app_code)
    left = sorted(p.name for p in program_files(wine).iterdir() if p.name.startswith("Toravine"))
    show("left in C:\\Program Files", left)
    show("waiting for deletion at restart", deletions_at_restart(wine))
    show(f"registry {UNINSTALL_KEY}", reg_values(wine, UNINSTALL_KEY) or "(gone)")
    show("Start-menu shortcut", read_shortcut(wine) or "(gone)")
    show("firewall rules", [r.name for r in read_test_firewall(wine)] or "(none)")
    show("autostart value", autostart() or "(gone)")
    show("Local\\Toravine", "present" if (local_app_data / "Toravine").exists() else "(gone)")
    show("Roaming\\pt.toravine", sorted(p.name for p in (roaming / "pt.toravine").iterdir()))
    check(5, relaunch is not None and relaunch["code"] == 0 and app.answered == len(answers) and done and
          app_code == 0 and reg_values(wine, UNINSTALL_KEY) is None and autostart() is None and
          not (local_app_data / "Toravine").exists() and
          not (roaming / "pt.toravine" / "Toravine").exists() and (roaming / "pt.toravine").exists(),
          "uninstalled; autostart value and data removed, pt.toravine kept; the restart note shown "
          "(the running installed Toravine.exe was in use)")
    app.stop()

    # ------------------------------------------------------------------ 6
    heading("6. A restart (wineboot -r carries out the restart list)")
    wine_output(wine, ["wineboot", "-r"], timeout=120)
    left = sorted(p.name for p in program_files(wine).iterdir() if p.name.startswith("Toravine"))
    show("left in C:\\Program Files", left or "(nothing)")
    check(6, left == [] and deletions_at_restart(wine) == [], "nothing of the installation is left")
finally:
    wine.close()

heading("Summary")
for step, ok, detail in results:
    print(f"  step {step}: {'OK  ' if ok else 'FAIL'} {detail.split(';')[0].split('. ')[0]}")
print("  Steps 1-2 ran the distributed build/windows/dist/Toravine.exe; steps 3-6 the test-only Wine build")
print("  (machine-wide steps need the installation recognised, which Wine cannot do with the real exe).")
failed = [step for step, ok, _ in results if not ok]
print(f"  {'all steps gave what they should' if not failed else f'failed steps: {failed}'}")
sys.exit(1 if failed or len(results) < 6 else 0)
PYTHON
