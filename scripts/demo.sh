#!/usr/bin/env bash
# The main job: pack the demo app into Toravine.exe, start it under Wine as a
# normal (non-elevated) user, and show what happened: the exit code, the
# deployed per-user folder and what the started app recorded. Arguments go to
# scripts/build.sh: -DTORAVINE_APP_DIR=/path/to/app packs that folder instead
# of the demo app, for this run only.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/build.sh "$@"

export WINEPREFIX=${TORAVINE_DEMO_PREFIX:-$root/build/wine-demo}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ -z "${DISPLAY:-}" ]; then
  # A virtual screen, so the app's window and any message box can show.
  for n in $(seq 80 99); do [ -e /tmp/.X11-unix/X$n ] || break; done
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
  export DISPLAY=":$n"
  sleep 1
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Preparing the Wine prefix $WINEPREFIX (first run only)..."
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi

record=$root/build/demo-app-record.jsonl
rm -f "$record"
export TORAVINE_RUNNER_RECORD=$(winepath -w "$record")

echo
echo "Starting build/windows/dist/Toravine.exe as a normal user..."
set +e
scripts/wine-run-limited.sh build/windows/dist/Toravine.exe
code=$?
set -e
echo "Toravine.exe ended with code $code"

local_app_data="$WINEPREFIX/drive_c/users/${USER:-root}/AppData/Local"
version_folder=$(ls -d "$local_app_data"/Toravine/app/*/ 2>/dev/null | head -n 1 || true)
if [ -n "$version_folder" ]; then
  echo
  echo "Deployed folder: $version_folder"
  (cd "$version_folder" && find . -type f -printf '  %P (%s bytes)\n' | sort)
fi

for _ in $(seq 1 100); do [ -s "$record" ] && break; sleep 0.1; done
echo
if [ -s "$record" ]; then
  echo "The app recorded its start:"
  sed 's/^/  /' "$record"
  echo
  echo "The app is showing its window; leaving it open for 3 seconds, then stopping Wine."
  sleep 3
else
  echo "The app did not record a start."
fi
wineserver -k || true
exit "$code"
