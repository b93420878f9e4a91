#!/usr/bin/env bash
# Runs every test tier: host unit and integration tests (ASan+UBSan), fuzz
# corpus replays, the threaded pieces under ThreadSanitizer, the Windows tier
# under Wine, and end-to-end runs of the real Toravine.exe under Wine and
# Xvfb, and the tests of these scripts.
# Always packs the demo app, which the end-to-end tier drives. Ends with
# 'N passed, N failed, N skipped (N fixed by the platform, N depending on the
# run)', counting test cases; a stage that fails (a build, a runner that
# crashed, or one that wrote no report) fails the run and is named there.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
results=$root/build/test-results

scripts/setup-deps.sh || { echo "dependency installation failed"; exit 1; }
rm -rf "$results"
mkdir -p "$results"

# stage NAME COMMAND... and tier NAME REPORT COMMAND... (a test runner that
# must also write its report).
. scripts/stages.sh

jobs=$(nproc)

# Host tier.
if stage host-build bash -c "cmake --preset host >/dev/null && cmake --build build/host -j$jobs"; then
  # Each runner is also a stage, so a crash, or an end with 0 that leaves no
  # report, still fails the run.
  tier host-tests "$results/host_tests.xml" \
    build/host/tests/host/host_tests --gtest_brief=1 --gtest_output="xml:$results/host_tests.xml"
  for corpus in fuzz/corpus/*/; do
    name=$(basename "$corpus")
    stage "fuzz-replay-$name" "build/host/fuzz/fuzz_${name}_replay" "$corpus"
  done
fi

# ThreadSanitizer over the launcher's piece inflater and the packer's piece
# compressor: one small program, built alone (libdeflate from the source
# scripts/mingw-libdeflate.sh fetches, instrumented too). A race reported
# ends it with ThreadSanitizer's exit code, which fails the tier.
scripts/mingw-libdeflate.sh || echo "no libdeflate source: the tsan build instruments without it"
if stage tsan-build bash -c "cmake --preset tsan >/dev/null && cmake --build build/tsan -j$jobs --target tsan_tests"; then
  tier tsan-tests "$results/tsan_tests.xml" \
    build/tsan/tests/tsan/tsan_tests --gtest_brief=1 --gtest_output="xml:$results/tsan_tests.xml"
fi

tier script-tests "$results/script_tests.xml" \
  /usr/bin/python3 -m pytest tests/scripts -q -p no:cacheprovider --junitxml="$results/script_tests.xml"

# Windows builds, then the Windows tier and the end-to-end tier under Wine.
if stage windows-build scripts/build.sh -DTORAVINE_APP_DIR=; then
  tier windows-tests "$results/win_tests.xml" \
    scripts/run-win-tests.sh build/windows/tests/win_tests.exe "$results/win_tests.xml"
  tier e2e-tests "$results/e2e.xml" \
    /usr/bin/python3 -m pytest tests/e2e -q -p no:cacheprovider --junitxml="$results/e2e.xml"
fi

scripts/figures.sh || true

/usr/bin/python3 scripts/summarize.py "$results"
