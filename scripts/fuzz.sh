#!/usr/bin/env bash
# Builds the fuzz preset and runs fuzz targets (fuzz/<target>/, libFuzzer
# with ASan and UBSan), each on a copy of its corpus in a temp folder of its
# own, so that nothing is written into the repository. Prints the executions
# and findings of each target; exits 1 when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF_USAGE'
Usage: scripts/fuzz.sh [--seconds N] [TARGET...]

Runs every fuzz target of fuzz/ (or the ones named) at the same time, each
for N seconds (default 60) on a copy of fuzz/TARGET/corpus/, and prints one
line per target: its executions and its findings (crashes, sanitizer
reports, failed checks, leaks, timeouts, running out of memory). The inputs
of the findings and each target's log stay in the temp folder that is
printed; with no finding it is removed.

  --seconds N  how long each target runs (a positive whole number)
  -h, --help   this text

Exit status: 0 no finding, 1 a finding or a target that did not run
(the build failed, a fuzzer stopped on an error), 2 usage error.
EOF_USAGE
}

seconds=60
targets=()
while (($#)); do
  case "$1" in
    --seconds)
      [[ $# -ge 2 && $2 =~ ^[0-9]+$ && $2 -gt 0 ]] ||
        { echo "fuzz.sh: --seconds needs a positive whole number, got '${2-}'" >&2; exit 2; }
      seconds=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "fuzz.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

all=()
for dir in fuzz/*/; do
  [[ -f $dir/CMakeLists.txt ]] && all+=("$(basename "$dir")")
done
if ((${#targets[@]} == 0)); then
  targets=("${all[@]}")
fi
for t in "${targets[@]}"; do
  [[ -f fuzz/$t/CMakeLists.txt && -d fuzz/$t/corpus ]] ||
    { echo "fuzz.sh: no fuzz target '$t' (there are: ${all[*]})" >&2; exit 2; }
done

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

work=$(mktemp -d "${TMPDIR:-/tmp}/panel-fuzz.XXXXXX")
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/findings"
  cp -r "fuzz/$t/corpus" "$work/$t/corpus"
  # Run from the target's own folder so that nothing lands anywhere else.
  (cd "$work/$t" && exec "$OLDPWD/build/fuzz/fuzz/$t/fuzz_$t" corpus \
      -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix=findings/ >log 2>&1) &
  pids+=($!)
done

failed=0
printf '%-16s %12s %9s\n' target executions findings
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  log=$work/$t/log
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [[ -n $executions ]] || executions=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$log" | tail -1)
  findings=$(find "$work/$t/findings" -type f | wc -l)
  note=""
  if ((findings > 0)); then
    note="  $work/$t/findings"
  elif ((status != 0)); then
    findings=1
    note="  stopped with status $status: $log"
  fi
  ((findings == 0)) || failed=1
  printf '%-16s %12s %9s%s\n' "$t" "${executions:-0}" "$findings" "$note"
done

if ((failed)); then
  echo "fuzz.sh: findings and logs are in $work" >&2
  exit 1
fi
rm -rf "$work"
