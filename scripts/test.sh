#!/usr/bin/env bash
# Runs every test tier: host unit and integration tests (ASan+UBSan), fuzz
# corpus replays, the Windows tier under Wine, and end-to-end runs of the
# real Toravine.exe under Wine and Xvfb, and the tests of these scripts.
# Always packs the demo app, which the end-to-end tier drives. Ends with
# 'N passed, N failed, N skipped', counting test cases; a stage that fails
# (a build, or a runner that crashed) fails the run and is named there.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
results=$root/build/test-results

scripts/setup-deps.sh || { echo "dependency installation failed"; exit 1; }
rm -rf "$results"
mkdir -p "$results"

stage() {  # stage NAME COMMAND...: runs it and records ok/failed
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then
    echo "$name ok" >>"$results/stages.txt"
  else
    echo "$name failed($?)" >>"$results/stages.txt"
    return 1
  fi
}

jobs=$(nproc)

# Host tier.
if stage host-build bash -c "cmake --preset host >/dev/null && cmake --build build/host -j$jobs"; then
  # Each runner is also a stage, so a crash that leaves no XML still fails the run.
  stage host-tests build/host/tests/host/host_tests --gtest_brief=1 --gtest_output="xml:$results/host_tests.xml"
  for corpus in fuzz/corpus/*/; do
    name=$(basename "$corpus")
    stage "fuzz-replay-$name" "build/host/fuzz/fuzz_${name}_replay" "$corpus"
  done
fi

stage script-tests /usr/bin/python3 -m pytest tests/scripts -q -p no:cacheprovider \
  --junitxml="$results/script_tests.xml"

# Windows builds, then the Windows tier and the end-to-end tier under Wine.
if stage windows-build scripts/build.sh -DTORAVINE_APP_DIR=; then
  stage windows-tests scripts/run-win-tests.sh build/windows/tests/win_tests.exe "$results/win_tests.xml"
  stage e2e-tests /usr/bin/python3 -m pytest tests/e2e -q -p no:cacheprovider --junitxml="$results/e2e.xml"
fi

scripts/figures.sh || true

/usr/bin/python3 scripts/summarize.py "$results"
