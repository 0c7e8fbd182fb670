#!/usr/bin/env bash
# Builds the fuzz preset and runs fuzz targets (fuzz/<target>/, libFuzzer
# with ASan and UBSan), each on a copy of its corpus in a temp folder of its
# own, so that nothing is written into the repository. Prints the executions,
# executions a second and findings of each target, and for the targets that
# fuzz the ARM image (image_reply, image_touch) the share of its blocks that their corpus
# reaches; exits 1 when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF_USAGE'
Usage: scripts/fuzz.sh [--seconds N] [--jobs N] [--image FILE] [--corpus DIR] [TARGET...]

Runs every fuzz target of fuzz/ (or the ones named) at the same time, each
for N seconds (default 60) on a copy of fuzz/TARGET/corpus/, and prints one
line per target: its executions, executions a second, for the image targets
the image's blocks that the corpus reaches at the end, and its findings
(crashes, sanitizer reports, failed checks, leaks, timeouts, running out of
memory; for the image targets the image's own failure signs). The inputs of
the findings and each target's log stay in the temp folder that is printed;
with no finding it is removed. A finding replays with the target's program
on its file: build/fuzz/fuzz/TARGET/fuzz_TARGET FILE.

Targets:
EOF_USAGE
  for dir in fuzz/*/; do
    [[ -f $dir/CMakeLists.txt ]] && printf '  %s\n' "$(basename "$dir")"
  done
  cat <<'EOF_USAGE'
  (image_reply: the monitor image on any Modbus replies; image_touch: the
  touch demo image on any touches; both in the emulated panel)

  --seconds N   how long each target runs (a positive whole number)
  --jobs N      N processes for each target (libFuzzer's -fork=N); exec/s
                is then that of all N
  --image FILE  the image that the image targets run instead of their own
                (build/cross/panel_app_planted.elf shows a finding)
  --corpus DIR  seed inputs instead of fuzz/TARGET/corpus/ (one target only)
  -h, --help    this text

Exit status: 0 no finding, 1 a finding or a target that did not run
(the build failed, a fuzzer stopped on an error), 2 usage error.
EOF_USAGE
}

seconds=60
jobs=0
image=""
corpus=""
targets=()
while (($#)); do
  case "$1" in
    --seconds)
      [[ $# -ge 2 && $2 =~ ^[0-9]+$ && $2 -gt 0 ]] ||
        { echo "fuzz.sh: --seconds needs a positive whole number, got '${2-}'" >&2; exit 2; }
      seconds=$2; shift 2 ;;
    --jobs)
      [[ $# -ge 2 && $2 =~ ^[0-9]+$ && $2 -gt 0 ]] ||
        { echo "fuzz.sh: --jobs needs a positive whole number, got '${2-}'" >&2; exit 2; }
      jobs=$2; shift 2 ;;
    --image)
      [[ $# -ge 2 && -f $2 ]] || { echo "fuzz.sh: --image needs an image file, got '${2-}'" >&2; exit 2; }
      image=$(realpath "$2"); shift 2 ;;
    --corpus)
      [[ $# -ge 2 && -d $2 ]] || { echo "fuzz.sh: --corpus needs a folder, got '${2-}'" >&2; exit 2; }
      corpus=$(realpath "$2"); shift 2 ;;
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

if [[ -n $corpus && ${#targets[@]} -ne 1 ]]; then
  echo "fuzz.sh: --corpus needs exactly one target" >&2; exit 2
fi

# The targets that run the ARM image (panel_image_fuzz_target) need the
# cross build's images.
is_image_target() { grep -q panel_image_fuzz_target "fuzz/$1/CMakeLists.txt"; }
for t in "${targets[@]}"; do
  if is_image_target "$t"; then
    cmake --preset cross >/dev/null
    cmake --build --preset cross -j4
    break
  fi
done
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j4

# The image each image target runs by default.
image_of() {
  case "$1" in
    image_touch) echo build/cross/touch_demo.elf ;;
    *) echo build/cross/panel_app.elf ;;
  esac
}

work=$(mktemp -d "${TMPDIR:-/tmp}/panel-fuzz.XXXXXX")
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/findings"
  cp -r "${corpus:-fuzz/$t/corpus}" "$work/$t/corpus"
  fork=()
  ((jobs == 0)) || fork=(-fork="$jobs")
  # Run from the target's own folder so that nothing lands anywhere else.
  (cd "$work/$t" && PANEL_FUZZ_IMAGE=$image exec "$OLDPWD/build/fuzz/fuzz/$t/fuzz_$t" corpus \
      -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      "${fork[@]}" -artifact_prefix=findings/ >log 2>&1) &
  pids+=($!)
done

failed=0
printf '%-16s %12s %9s %26s %9s\n' target executions exec/s 'image blocks reached' findings
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  log=$work/$t/log
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [[ -n $executions ]] || executions=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  # With --jobs the status lines are the fork's, "exec/s N" of all its processes.
  [[ -n $rate ]] || rate=$(sed -n 's/.*exec\/s:\{0,1\} \([0-9]*\).*/\1/p' "$log" | tail -1)
  blocks="-"
  if is_image_target "$t"; then
    # The blocks of the image that the corpus now reaches, one run of each input.
    (cd "$work/$t" && PANEL_FUZZ_IMAGE=$image PANEL_FUZZ_BLOCKS=reached \
        "$OLDPWD/build/fuzz/fuzz/$t/fuzz_$t" -runs=0 corpus >coverage.log 2>&1) &&
      blocks=$(python3 scripts/lib/image_blocks.py "${image:-$(image_of "$t")}" "$work/$t/reached") ||
      blocks="(no figure: $work/$t/coverage.log)"
  fi
  findings=$(find "$work/$t/findings" -type f | wc -l)
  note=""
  if ((findings > 0)); then
    note="  $work/$t/findings"
  elif ((status != 0)); then
    findings=1
    note="  stopped with status $status: $log"
  fi
  ((findings == 0)) || failed=1
  printf '%-16s %12s %9s %26s %9s%s\n' "$t" "${executions:-0}" "${rate:-0}" "$blocks" "$findings" "$note"
done

if ((failed)); then
  echo "fuzz.sh: findings and logs are in $work" >&2
  exit 1
fi
rm -rf "$work"
