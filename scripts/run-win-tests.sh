#!/usr/bin/env bash
# Runs the Windows test tier under Wine in a fresh, temporary prefix and
# exits with the test binary's code.
#
#   scripts/run-win-tests.sh [win_tests.exe] [results.xml] [more test arguments...]
#
# Defaults: build/windows/tests/win_tests.exe and
# build/test-results/win_tests.xml. Arguments after the second go to the
# test binary unchanged (for example --gtest_filter=FsOps*).
#
# Without such arguments the run also checks deletion at restart, which
# needs a step outside the test binary: its "schedule" stage, then a
# simulated restart (wine wineboot -r), then its "check" stage. Their reports
# go next to the main one (<results>-restart-schedule.xml, ...-check.xml).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exe="${1:-$repo/build/windows/tests/win_tests.exe}"
xml="${2:-$repo/build/test-results/win_tests.xml}"
shift $(($# < 2 ? $# : 2))

if [[ ! -f "$exe" ]]; then
    echo "run-win-tests: no test binary at $exe" >&2
    exit 2
fi
exe="$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")"
mkdir -p "$(dirname "$xml")"
xml="$(cd "$(dirname "$xml")" && pwd)/$(basename "$xml")"

export WINEPREFIX
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/toravine-wine.XXXXXX")"
export WINEDEBUG=-all
# No Mono or Gecko prompts while the prefix is made; no display needed.
export WINEDLLOVERRIDES="mscoree=;mshtml="
test_firewall="$(dirname "$exe")/hnetcfg/hnetcfg.dll"
unset DISPLAY

cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    # rm does not follow the prefix's drive links (dosdevices/z: -> /).
    rm -rf -- "$WINEPREFIX"
}
trap cleanup EXIT

# One persistent server for the whole run: later processes start in
# milliseconds instead of seconds.
wineserver -p
# Make the prefix first (about 6 s): its start-up chatter stays out of the
# test output. A prefix that cannot be made shows in the test run below.
wine wineboot --init >/dev/null 2>&1 || true
# The firewall the tests talk to is the test firewall built beside the test
# binary: Wine's own keeps no rules. Wine's registration of the firewall
# classes names system32's hnetcfg.dll, and the override makes Wine load the
# file there instead of its built-in copy.
if [[ -f "$test_firewall" ]]; then
    cp -- "$test_firewall" "$WINEPREFIX/drive_c/windows/system32/hnetcfg.dll"
    export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;hnetcfg=n"
else
    echo "run-win-tests: no test firewall at $test_firewall; the firewall tests will skip" >&2
fi

# The executables built beside the test binary, for the version check.
build_dir="$(dirname "$(dirname "$exe")")"
if [[ -f "$build_dir/dist/Toravine.exe" && -f "$build_dir/payloadless/Toravine.exe" ]]; then
    export TORAVINE_BUILT_EXES
    TORAVINE_BUILT_EXES="$(winepath -w "$build_dir/dist/Toravine.exe");$(winepath -w "$build_dir/payloadless/Toravine.exe")"
fi

# The report is written inside the prefix, where any path the test binary
# can spell works, and copied out afterwards.
mkdir -p "$WINEPREFIX/drive_c/test-results"
status=0
run_tests() {  # run_tests REPORT_NAME ARGS...: one run of the binary, its report copied out
    local name=$1
    shift
    local code=0
    wine "$exe" "--gtest_output=xml:C:\\test-results\\$name.xml" "$@" || code=$?
    if [[ -f "$WINEPREFIX/drive_c/test-results/$name.xml" ]]; then
        local out="$xml"
        [[ "$name" == win_tests ]] || out="${xml%.xml}-$name.xml"
        cp "$WINEPREFIX/drive_c/test-results/$name.xml" "$out"
        echo "run-win-tests: results in $out"
    else
        echo "run-win-tests: the test binary wrote no report for $name" >&2
        [[ $code -ne 0 ]] || code=1
    fi
    return "$code"
}

if [[ $# -gt 0 ]]; then
    run_tests win_tests "$@" || status=$?
else
    run_tests win_tests '--gtest_filter=-MachineRestartStage.*' || status=$?
    TORAVINE_RESTART_STAGE=schedule run_tests restart-schedule '--gtest_filter=MachineRestartStage.Schedule*' ||
        status=$?
    wine wineboot -r >/dev/null 2>&1 || { echo "run-win-tests: wineboot -r failed" >&2; status=1; }
    TORAVINE_RESTART_STAGE=check run_tests restart-check '--gtest_filter=MachineRestartStage.Check*' || status=$?
fi
exit "$status"
