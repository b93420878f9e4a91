#!/usr/bin/env bash
# Runs a Windows program under Wine as the normal, non-elevated user (through
# the test tree's run_limited.exe) and exits with its exit code.
#   scripts/wine-run-limited.sh <program.exe> [arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=$(winepath -w "$1")
shift
exec wine "$root/build/windows/tests/run_limited.exe" "$program" "$@"
