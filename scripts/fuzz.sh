#!/usr/bin/env bash
# Runs the libFuzzer targets for real (not part of the test command), one
# after the other, each until it has made a given number of executions or
# spent a given time, and prints per target the executions, the time, the
# rate and what it found.
#
#   scripts/fuzz.sh [--runs N | --time SECONDS] [target ...]
#
# Targets are the fuzz/fuzz_<name>.cpp names (manifest, payload_reader,
# extract, extract_ahead, acl, pe_version, ...); all of them by default.
# Default: --runs 10000000. Each target starts from its seed corpus
# fuzz/corpus/<name>/ and grows a working corpus under build/fuzz/work/<name>/
# (the seeds are never changed); inputs that crash, leak or time out are
# kept under build/fuzz/findings/<name>/ (a target's line counts those of
# its own run). The summary also goes to build/fuzz/summary.txt.
# Exit code: 0 when this run found nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

limit=(-runs=10000000)
what="10000000 executions"
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) limit=(-runs="$2"); what="$2 executions"; shift 2 ;;
    --time) limit=(-max_total_time="$2"); what="$2 s"; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name#fuzz_}")
  done
fi

need=()
command -v cmake >/dev/null || need+=(cmake)
[ -n "$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null)" ] || need+=(libclang-rt-dev)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi

cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j"$(nproc)" --target $(printf 'fuzz_%s ' "${targets[@]}")

summary=$root/build/fuzz/summary.txt
found_any=0
{
  echo "libFuzzer, $what per target, on $(nproc) cores ($(uname -m)), $(date -u '+%Y-%m-%d %H:%M UTC')"
  printf '%-16s %14s %10s %10s  %s\n' target executions seconds "exec/s" findings
} | tee "$summary"
for name in "${targets[@]}"; do
  work=$root/build/fuzz/work/$name
  findings=$root/build/fuzz/findings/$name
  log=$root/build/fuzz/logs/$name.log
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  started=$(date +%s.%N)
  # Findings of earlier runs stay where they are; only this run's count.
  marker=$(mktemp)
  set +e
  "build/fuzz/fuzz/fuzz_$name" "$work" "fuzz/corpus/$name" "${limit[@]}" -print_final_stats=1 \
    -artifact_prefix="$findings/" -timeout=10 -rss_limit_mb=2048 >"$log" 2>&1
  status=$?
  set -e
  ended=$(date +%s.%N)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  seconds=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.0f", b - a }')
  rate=$(awk -v r="${runs:-0}" -v a="$started" -v b="$ended" 'BEGIN { printf "%.0f", (b > a) ? r / (b - a) : 0 }')
  kept=$(find "$findings" -type f -newer "$marker" | wc -l)
  rm -f "$marker"
  if [ "$status" -eq 0 ] && [ "$kept" -eq 0 ]; then
    result="none"
  else
    result="exit $status, $kept input(s) kept in $findings (log: $log)"
    found_any=1
  fi
  printf '%-16s %14s %10s %10s  %s\n' "$name" "${runs:-?}" "$seconds" "$rate" "$result" | tee -a "$summary"
done
exit "$found_any"
