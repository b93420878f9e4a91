# The test command's stages, sourced by scripts/test.sh. $results is the
# results folder; each stage adds '<name> ok' or '<name> failed(<reason>)'
# to its stages.txt.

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

tier() {  # tier NAME REPORT COMMAND...: a test runner, which must also leave its JUnit REPORT
  local name=$1 report=$2
  shift 2
  echo "=== $name"
  rm -f -- "$report"
  local code=0
  "$@" || code=$?
  if [[ $code -ne 0 ]]; then
    echo "$name failed($code)" >>"$results/stages.txt"
    return 1
  fi
  if [[ ! -s "$report" ]]; then
    # A runner that ends with 0 and no report ran nothing that can be counted.
    echo "$name: no report at $report" >&2
    echo "$name failed(no report)" >>"$results/stages.txt"
    return 1
  fi
  echo "$name ok" >>"$results/stages.txt"
}
