#!/usr/bin/env bash
# Coverage of the image by the tests: runs the image tests (the C++ tests
# that run the image in the emulated panel, CTest label `image`, and the
# Python tests) with each panel writing an lcov tracefile, merges them with
# lcov, writes an HTML report with genhtml, and prints the line and branch
# coverage of the firmware folders and the functions that no test reached.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage() {
  cat <<'EOF_USAGE'
Usage: scripts/coverage.sh [--output FOLDER] [--tests REGEX] [--no-python] [--no-build] [--jobs N]

Builds the image and the host builds, runs the image tests with coverage
(the image's bytes are as always: the emulated panel counts what runs), and
writes into FOLDER (default build/coverage):

  image.info       the merged lcov tracefile of every source line of the image
  firmware.info    the same for the firmware folders alone
  html/index.html  genhtml's report of firmware.info, lines and branches

It prints the line and branch coverage of each firmware folder (startup,
hmi, frames, widgets, graphics, fieldbus, util, drivers, include, port) and
of them all, and lists the functions of the firmware that no test reached.

  --output FOLDER  where the report goes (made when missing; its old
                   tracefiles and report are replaced)
  --tests REGEX    only the C++ image tests whose names match (ctest -R)
  --no-python      without the Python tests
  --no-build       use the builds as they are (build/cross, build/host,
                   build/host-release)
  --jobs N         build and run the tests N at a time (default: the
                   machine's cores, at most 8)
  -h, --help       this text

Needs Debian's lcov (lcov and genhtml), which scripts/setup.sh installs.

Exit status: 0 when the report was written (whatever the tests said: a
failed test is reported and its coverage counted), 1 when it could not be
(lcov missing, a build or a merge failed), 2 on a usage error.
EOF_USAGE
}

output=build/coverage
tests=
python=1
build=1
jobs=
while (($#)); do
  case "$1" in
    --output)
      [[ $# -ge 2 && -n $2 ]] || { echo "coverage.sh: --output needs a folder" >&2; exit 2; }
      output=$2; shift 2 ;;
    --tests)
      [[ $# -ge 2 && -n $2 ]] || { echo "coverage.sh: --tests needs a regular expression" >&2; exit 2; }
      tests=$2; shift 2 ;;
    --no-python) python=0; shift ;;
    --no-build) build=0; shift ;;
    --jobs)
      [[ $# -ge 2 && $2 =~ ^[1-9][0-9]*$ ]] || { echo "coverage.sh: --jobs needs a positive whole number" >&2; exit 2; }
      jobs=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "coverage.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done

for tool in lcov genhtml; do
  command -v "$tool" >/dev/null ||
    { echo "coverage.sh: $tool is missing: scripts/setup.sh installs it (Debian's lcov)" >&2; exit 1; }
done
# Branch records pass through lcov only when asked for; the setting's name
# changed with lcov 2.
if lcov --version | grep -q 'version 1\.'; then
  branches=(--rc lcov_branch_coverage=1)
else
  branches=(--rc branch_coverage=1)
fi

if [[ -z $jobs ]]; then
  jobs=$(nproc)
  ((jobs > 8)) && jobs=8
fi
if ((build)); then
  cmake --preset cross >/dev/null && cmake --build --preset cross -j "$jobs" >/dev/null
  cmake --preset host >/dev/null && cmake --build --preset host -j "$jobs" >/dev/null
  if ((python)); then
    cmake --preset host-release >/dev/null
    cmake --build --preset host-release -j "$jobs" --target panelsim modbus-slave >/dev/null
  fi
fi

mkdir -p "$output"
output=$(cd "$output" && pwd)
traces=$(mktemp -d "${TMPDIR:-/tmp}/panel-coverage.XXXXXX")
trap 'rm -rf "$traces"' EXIT

failed=()
selection=(-L image)
[[ -n $tests ]] && selection+=(-R "$tests")
PANEL_COVERAGE=$traces ctest --preset host "${selection[@]}" -j "$jobs" >"$traces/ctest.log" 2>&1 ||
  failed+=("C++ image tests (ctest log: see below)")
if ((python)); then
  PANEL_COVERAGE=$traces PYTHONPATH=build/host-release/python PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -m pytest -p no:cacheprovider -q tests/python >"$traces/pytest.log" 2>&1 ||
    failed+=("Python tests")
fi
shopt -s nullglob
# A panel that ran none of the image's lines (one of an image without a
# line table, say) writes a tracefile of no records, which lcov refuses.
infos=()
for f in "$traces"/*.info; do grep -q '^SF:' "$f" && infos+=("$f"); done
if ((${#infos[@]} == 0)); then
  tail -n 20 "$traces/ctest.log" >&2
  echo "coverage.sh: no test wrote a tracefile" >&2
  exit 1
fi

# One test name for all, so that lcov adds the runs up into one record per
# file; lcov 1.16 cuts a function's name at its first comma (its parameters),
# so their commas become semicolons.
for f in "${infos[@]}"; do
  sed -i -E 's/^TN:.*/TN:image_tests/; /^FN(DA)?:[0-9]+,/{ :a; s/^(FN(DA)?:[0-9]+,[^,]*),/\1;/; ta; }' "$f"
done
args=()
for f in "${infos[@]}"; do args+=(-a "$f"); done
lcov -q "${branches[@]}" "${args[@]}" -o "$output/image.info" >"$traces/lcov.log" 2>&1 ||
  { cat "$traces/lcov.log" >&2; echo "coverage.sh: lcov could not merge the tracefiles" >&2; exit 1; }
folders=(startup hmi frames widgets graphics fieldbus util drivers include port)
patterns=()
for d in "${folders[@]}"; do patterns+=("$root/$d/*"); done
lcov -q "${branches[@]}" --extract "$output/image.info" "${patterns[@]}" -o "$output/firmware.info" \
  >"$traces/lcov.log" 2>&1 ||
  { cat "$traces/lcov.log" >&2; echo "coverage.sh: lcov could not extract the firmware folders" >&2; exit 1; }
rm -rf "$output/html"
genhtml -q --branch-coverage "${branches[@]}" --prefix "$root" -t "image tests" -o "$output/html" \
  "$output/firmware.info" >"$traces/genhtml.log" 2>&1 ||
  { cat "$traces/genhtml.log" >&2; echo "coverage.sh: genhtml could not write the report" >&2; exit 1; }

echo "Coverage of the firmware by ${#infos[@]} panels of the image tests:"
awk -v root="$root/" -v folders="${folders[*]}" '
  function percent(hit, all) { return all ? sprintf("%5.1f %%", 100 * hit / all) : "    -  " }
  BEGIN { n = split(folders, order, " ") }
  /^SF:/ {
    path = substr($0, 4); if (index(path, root) == 1) path = substr(path, length(root) + 1)
    folder = path; sub("/.*", "", folder)
  }
  /^LF:/ { lf[folder] += substr($0, 4) } /^LH:/ { lh[folder] += substr($0, 4) }
  /^BRF:/ { bf[folder] += substr($0, 5) } /^BRH:/ { bh[folder] += substr($0, 5) }
  /^FNDA:0,/ { unreached[++u] = path ": " substr($0, 8) }
  END {
    printf "  %-10s %14s %17s\n", "folder", "lines", "branches"
    for (i = 1; i <= n; ++i) {
      f = order[i]; if (!(f in lf)) continue
      printf "  %-10s %s of %5d %s of %5d\n", f, percent(lh[f], lf[f]), lf[f], percent(bh[f], bf[f]), bf[f]
      LF += lf[f]; LH += lh[f]; BF += bf[f]; BH += bh[f]
    }
    printf "  %-10s %s of %5d %s of %5d\n", "all", percent(LH, LF), LF, percent(BH, BF), BF
    printf "Functions no test reached (%d):\n", u
    for (i = 1; i <= u; ++i) print "  " unreached[i]
  }' "$output/firmware.info"
echo "Report: $output/html/index.html (tracefiles: $output/image.info, $output/firmware.info)"
if ((${#failed[@]})); then
  grep -E 'tests failed|\*\*\*Failed|Failed  ' "$traces/ctest.log" >&2 || true
  [[ -f $traces/pytest.log ]] && tail -n 3 "$traces/pytest.log" >&2
  echo "coverage.sh: these failed (their coverage is counted): ${failed[*]}" >&2
fi
