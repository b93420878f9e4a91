#!/usr/bin/env bash
# Runs the Windows test tier under Wine in a fresh, temporary prefix and
# exits with the test binary's code.
#
#   scripts/run-win-tests.sh [win_tests.exe] [results.xml] [more test arguments...]
#
# Defaults: build/windows/tests/win_tests.exe and
# build/test-results/win_tests.xml. Arguments after the second go to the
# test binary unchanged (for example --gtest_filter=FsOps*).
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

# The report is written inside the prefix, where any path the test binary
# can spell works, and copied out afterwards.
mkdir -p "$WINEPREFIX/drive_c/test-results"
status=0
wine "$exe" "--gtest_output=xml:C:\\test-results\\win_tests.xml" "$@" || status=$?

if [[ -f "$WINEPREFIX/drive_c/test-results/win_tests.xml" ]]; then
    cp "$WINEPREFIX/drive_c/test-results/win_tests.xml" "$xml"
    echo "run-win-tests: results in $xml"
else
    echo "run-win-tests: the test binary wrote no report" >&2
fi
exit "$status"
