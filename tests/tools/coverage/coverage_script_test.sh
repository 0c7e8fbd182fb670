#!/usr/bin/env bash
# usage: coverage.sh's help, a bad option and a missing lcov, each with its
# exit status; run: a run of one image test writes its tracefiles and report.
set -euo pipefail
script=$(cd "$(dirname "$0")/../../.." && pwd)/scripts/coverage.sh
root=$(dirname "$(dirname "$script")")
work=$(mktemp -d "${TMPDIR:-/tmp}/panel-coverage-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

case "$1" in
usage)
  "$script" --help >"$work/help" || fail "--help exits $?"
  grep -q '^Usage: scripts/coverage.sh' "$work/help" || fail "--help says no usage"
  grep -q 'functions of the firmware that no test reached' "$work/help" || fail "--help says not what it prints"
  status=0; "$script" --bogus >/dev/null 2>"$work/err" || status=$?
  [[ $status -eq 2 ]] || fail "an unknown option exits $status, not 2"
  grep -q "coverage.sh: unknown argument '--bogus'" "$work/err" || fail "an unknown option is not named"
  status=0; "$script" --output >/dev/null 2>&1 || status=$?
  [[ $status -eq 2 ]] || fail "--output without a folder exits $status, not 2"
  # Without lcov on the path: a clear error, exit 1, nothing run.
  mkdir "$work/bin"
  for tool in bash dirname cat grep; do ln -s "$(command -v $tool)" "$work/bin/$tool"; done
  status=0; PATH=$work/bin "$script" --no-build >/dev/null 2>"$work/err" || status=$?
  [[ $status -eq 1 ]] || fail "without lcov it exits $status, not 1"
  grep -q 'coverage.sh: lcov is missing: scripts/setup.sh installs it' "$work/err" ||
    fail "without lcov: $(cat "$work/err")"
  echo "coverage.sh usage: 1 passed, 0 failed" ;;
run)
  command -v lcov >/dev/null && command -v genhtml >/dev/null || { echo "lcov is not installed: skipped"; exit 77; }
  "$script" --no-build --no-python --tests '^Boot\.' --output "$work/report" >"$work/out" 2>"$work/err" ||
    fail "the run exits $?: $(cat "$work/err")"
  for f in image.info firmware.info html/index.html; do [[ -s $work/report/$f ]] || fail "no $f"; done
  grep -q "^SF:$root/startup/startup.cpp\$" "$work/report/firmware.info" || fail "startup.cpp has no record"
  ! grep -q "^SF:/usr/" "$work/report/firmware.info" || fail "the firmware's record holds the library's headers"
  grep -q '^BRDA:' "$work/report/firmware.info" || fail "the merge dropped the branch records"
  grep -qE '^  startup +[0-9.]+ % of +[0-9]+ +[0-9.]+ % of' "$work/out" || fail "no line for startup: $(cat "$work/out")"
  grep -q '^Functions no test reached' "$work/out" || fail "no list of functions never reached"
  echo "coverage.sh run: 1 passed, 0 failed" ;;
*) echo "usage: $0 usage|run" >&2; exit 2 ;;
esac
