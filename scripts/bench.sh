#!/usr/bin/env bash
# Builds the host-release preset and runs the deployment benchmark, printing
# the machine and the figures. Figures are reported, never asserted: a figure
# that misses its target does not fail this script; a build or setup error
# (missing zip/unzip, an unwritable work folder) does.
#
#   scripts/bench.sh [--profile] [deploy_bench options, e.g. --reps 9 --work DIR]
#   scripts/bench.sh --pack [--work DIR]
#
# --profile also samples one cold start with perf (or callgrind on a smaller
# app when perf is unavailable) and prints where its CPU time goes.
# --pack measures the packer instead: time and peak memory of this tree's
# packer and of the packer before the stream was written in pieces (built
# once from PACK_BENCH_BASE, default the commit before the one that added
# the piece compressor, into
# build/pack-before), packing about 500 MB of this machine's binaries
# generated once under the work folder; and the stream's growth. The
# launcher packed is build/windows/payloadless/Toravine.exe, else the host
# tests' test launcher (PACK_BENCH_LAUNCHER overrides).
# BENCH_BUILD_DIR overrides the build folder (default build/host-release).
set -euo pipefail
cd "$(dirname "$0")/.."

profile=0
pack=0
args=()
for arg in "$@"; do
  if [ "$arg" = "--profile" ]; then profile=1; elif [ "$arg" = "--pack" ]; then pack=1; else args+=("$arg"); fi
done

work_root=${TMPDIR:-/tmp}
for ((i = 0; i < ${#args[@]}; i++)); do
  if [ "${args[$i]}" = "--work" ] && [ $((i + 1)) -lt ${#args[@]} ]; then work_root=${args[$((i + 1))]}; fi
done
mkdir -p "$work_root"

build=${BENCH_BUILD_DIR:-build/host-release}
cmake --preset host-release -B "$build" >/dev/null

if [ "$pack" = 1 ]; then
  cmake --build "$build" -j2 --target toravine-pack
  base=${PACK_BENCH_BASE:-$(git rev-parse "$(git rev-list --reverse HEAD -- tools/pack/piece_compressor.cpp | head -1)^")}
  before=build/pack-before
  if [ "$(cat "$before/commit" 2>/dev/null)" != "$base" ]; then
    rm -rf "$before"
    mkdir -p "$before/src"
    git archive "$base" | tar -x -C "$before/src"
    # That tree's own flags, warnings not fatal: a newer compiler's warning
    # must not keep the reference from building.
    cmake -S "$before/src" -B "$before/build" -DCMAKE_BUILD_TYPE=Release -DTORAVINE_TESTS=OFF \
      -DTORAVINE_BENCH=OFF -DTORAVINE_STATIC_PACKER=ON -DTORAVINE_WERROR=OFF >/dev/null
    cmake --build "$before/build" -j2 --target toravine-pack
    echo "$base" >"$before/commit"
  fi
  launcher=${PACK_BENCH_LAUNCHER:-build/windows/payloadless/Toravine.exe}
  if [ ! -f "$launcher" ]; then
    launcher="$work_root/pack_bench_launcher.exe"
    build/host/tests/tools/write_test_launcher "$launcher" ||
      { echo "no launcher: build the windows or the host preset first" >&2; exit 1; }
  fi
  echo "=== packer (reference: $base)"
  /usr/bin/python3 scripts/pack_bench.py --work "$work_root" --new "$build/tools/pack/toravine-pack" \
    --old "$before/build/tools/pack/toravine-pack" --launcher "$launcher"
  exit 0
fi

cmake --build "$build" -j2 --target deploy_bench machine_bench
bench="$build/bench/deploy_bench"

echo "=== machine"
echo "cpus: $(nproc); $(grep -m1 'model name' /proc/cpuinfo | sed 's/^[^:]*: *//')"
echo "sha_ni: $(grep -qw sha_ni /proc/cpuinfo && echo yes || echo no); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
device=$(findmnt -n -o SOURCE -T "$work_root" || echo "?")
echo "work folder $work_root on $device ($(findmnt -n -o FSTYPE,OPTIONS -T "$work_root" || echo "?"))"
disk=$(lsblk -ndo PKNAME "$device" 2>/dev/null || true)
[ -n "$disk" ] || disk=$(basename "$device")
if [ -e "/sys/block/$disk/queue/rotational" ]; then
  kind=$([ "$(cat "/sys/block/$disk/queue/rotational")" = 0 ] && echo "non-rotational" || echo "rotational (or not reported)")
  echo "disk $disk: $kind, $(lsblk -ndo SIZE "/dev/$disk" 2>/dev/null | tr -d ' ') $(cat "/sys/block/$disk/device/model" 2>/dev/null || cat "/sys/block/$disk/device/vendor" 2>/dev/null || true)"
fi

echo "=== deploy_bench"
"$bench" "${args[@]}"

echo "=== machine_bench"
"$build/bench/machine_bench" --work "$work_root"

if [ "$profile" = 1 ]; then
  echo "=== profile of one cold start"
  scratch=$(mktemp -d "$work_root/deploy_profile.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/localappdata"
  if command -v perf >/dev/null && perf stat -e task-clock true >/dev/null 2>&1; then
    "$bench" --prepare "$scratch/input" >/dev/null
    perf record -q -F 4000 -o "$scratch/perf.data" "$bench" --child deploy "$scratch/input" "$scratch/localappdata" >/dev/null
    echo "CPU samples by library (zlib = inflate, libcrypto = SHA-256, kernel = write/fsync/page faults):"
    perf report -q -i "$scratch/perf.data" --no-children --sort dso 2>/dev/null | head -8
  elif command -v valgrind >/dev/null; then
    "$bench" --prepare "$scratch/input" --scale 0.1 >/dev/null
    valgrind -q --tool=callgrind --callgrind-out-file="$scratch/callgrind.out" \
      "$bench" --child deploy "$scratch/input" "$scratch/localappdata" >/dev/null
    callgrind_annotate "$scratch/callgrind.out" 2>/dev/null | head -30
  else
    echo "neither perf nor valgrind is available"
  fi
fi
