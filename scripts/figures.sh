#!/usr/bin/env bash
# Prints the figures we track (never asserted): executable sizes and the
# packer's output against zlib level 9 of the same files.
set -uo pipefail
cd "$(dirname "$0")/.."

size_of() { stat -c %s "$1" 2>/dev/null || echo "?"; }
echo "=== figures"
echo "payload-less Toravine.exe: $(size_of build/windows/payloadless/Toravine.exe) bytes (target <= 614400)"
echo "distributed Toravine.exe:  $(size_of build/windows/dist/Toravine.exe) bytes"
if [ -f build/windows/dist/Toravine.exe ]; then
  /usr/bin/python3 - <<'PY'
import sys, zlib, pathlib
sys.path.insert(0, "tests/e2e")
from carried import read_carried
carried = read_carried("build/windows/dist/Toravine.exe")
if carried is not None:
    data = b"".join(pathlib.Path("build/windows/payloadless/Toravine.exe" if path == "Toravine.exe"
                                 else pathlib.Path("build/windows/stage", path)).read_bytes()
                    for path in carried.entries())
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    print(f"packed stream: {len(carried.stream)} bytes; zlib level 9 of the same files: "
          f"{len(c.compress(data) + c.flush())} bytes")
PY
fi
packer=build/host-release/tools/pack/toravine-pack
if [ -x "$packer" ] && [ -d build/windows/stage ] && [ -f build/windows/payloadless/Toravine.exe ]; then
  out=$(mktemp -d)
  start=$(date +%s.%N)
  "$packer" --launcher build/windows/payloadless/Toravine.exe --out "$out/Toravine.exe" build/windows/stage >/dev/null
  end=$(date +%s.%N)
  echo "packer time on the staged app folder: $(/usr/bin/python3 -c "print(round($end - $start, 3))") s"
  rm -rf "$out"
fi
# Timings of the machine-wide end-to-end runs under Wine, written by the
# last run of tests/e2e/test_machine_*.py.
if [ -f build/windows/tests/figures/machine-e2e.txt ]; then
  cat build/windows/tests/figures/machine-e2e.txt
fi
