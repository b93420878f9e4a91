#!/usr/bin/env bash
# Builds the host packer, then both Windows executables (the payload-less
# copy and the distributed Toravine.exe carrying the packed app), the stand-in
# runner and the Windows test programs. Extra arguments go to the Windows
# configure step, e.g. -DTORAVINE_APP_DIR=/path/to/app.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
cmake --preset host-release -DTORAVINE_BENCH=OFF >/dev/null
cmake --build build/host-release -j"$jobs" --target toravine-pack
cmake --preset windows "$@" >/dev/null
cmake --build build/windows -j"$jobs"
