#!/usr/bin/env bash
# Builds the host packer, then the Windows launcher (the payload-less copy),
# the stand-in runner and the Windows test programs, and has the packer write
# the distributed Toravine.exe from the payload-less copy and the app folder.
# Installs the packages it needs first. Extra arguments go to the Windows
# configure step. Each run packs the demo app unless it is given another app
# folder, e.g. -DTORAVINE_APP_DIR=/path/to/app: a folder named by an earlier
# run is not kept.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh
jobs=$(nproc)
cmake --preset host-release -DTORAVINE_BENCH=OFF >/dev/null
cmake --build build/host-release -j"$jobs" --target toravine-pack
scripts/mingw-libdeflate.sh
# The empty setting first: a -DTORAVINE_APP_DIR=... among the arguments wins.
cmake --preset windows -DTORAVINE_APP_DIR= "$@" >/dev/null
cmake --build build/windows -j"$jobs"
