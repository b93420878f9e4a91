#!/usr/bin/env bash
# Prints the figures we track (never asserted): executable sizes and the
# packer's output against zlib level 9 of the same files.
set -uo pipefail
cd "$(dirname "$0")/.."

size_of() { stat -c %s "$1" 2>/dev/null || echo "?"; }
echo "=== figures"
echo "payload-less Toravine.exe: $(size_of build/windows/payloadless/Toravine.exe) bytes (target <= 614400)"
echo "distributed Toravine.exe:  $(size_of build/windows/dist/Toravine.exe) bytes"
if [ -f build/windows/packed/stream.deflate ]; then
  packed=$(size_of build/windows/packed/stream.deflate)
  zlib9=$(/usr/bin/python3 - <<'PY'
import zlib, pathlib
manifest = pathlib.Path("build/windows/packed/manifest.txt").read_text().splitlines()[2:]
data = b"".join(pathlib.Path("build/windows/stage", line.split(" ", 2)[2]).read_bytes() for line in manifest)
c = zlib.compressobj(9, zlib.DEFLATED, -15)
print(len(c.compress(data) + c.flush()))
PY
)
  echo "packed stream: $packed bytes; zlib level 9 of the same files: $zlib9 bytes"
fi
packer=build/host-release/tools/pack/toravine-pack
if [ -x "$packer" ] && [ -d build/windows/stage ]; then
  out=$(mktemp -d)
  start=$(date +%s.%N)
  "$packer" --version 0.4.0 --out "$out/packed" build/windows/stage >/dev/null
  end=$(date +%s.%N)
  echo "packer time on the staged app folder: $(/usr/bin/python3 -c "print(round($end - $start, 3))") s"
  rm -rf "$out"
fi
# Timings of the machine-wide end-to-end runs under Wine, written by the
# last run of tests/e2e/test_machine_*.py.
if [ -f build/windows/tests/figures/machine-e2e.txt ]; then
  cat build/windows/tests/figures/machine-e2e.txt
fi
