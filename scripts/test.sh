#!/usr/bin/env bash
# Builds everything (the image and the host build) and runs every test; then
# runs the tests that write files twice at the same time, which both pass
# only when each test keeps to a temp folder of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1-}" in
  "") ;;
  -h|--help)
    cat <<'EOF'
Usage: scripts/test.sh

Installs what is missing (scripts/setup.sh), builds the image and the host
build, runs every test and a few seconds of every fuzz target (and the image
reply target until it finds the fault planted in an image), then the tests
that write files twice at the same time. Takes no options.

Exit status: 0 when everything passed, other than 0 when something failed,
2 on a usage error.
EOF
    exit 0 ;;
  *) echo "test.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
esac

scripts/setup.sh
jobs=$(nproc)

cmake --preset cross >/dev/null
cmake --build --preset cross -j "$jobs"
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"
ctest --preset host -j "$jobs"

# The Python module loads only into a python without the sanitizers: it and
# the modbus-slave its tests run come from the host build without them. All
# of that build, as run.sh and the benchmarks use it: the optimiser warns
# where the sanitized build does not.
cmake --preset host-release >/dev/null
cmake --build --preset host-release -j "$jobs"
# Each panel is independent: the tests spread over every core (pytest-xdist).
PYTHONPATH=build/host-release/python PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 -m pytest -p no:cacheprovider -q -n auto tests/python

# A few seconds of every fuzz target: the corpus still passes and the
# targets build.
scripts/fuzz.sh --seconds 5

# The image targets find a fault that only the image has, and its replay
# shows it in GDB.
scripts/lib/fuzz_planted.sh

# Ten minutes of panel time of the soak against the built-in slave model,
# and half a minute against modbus-slave on a pty, on the sanitized build.
scripts/soak.sh --preset host 0.1667
scripts/soak.sh --preset host --slave pty 0.01

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
ctest --preset host -L writes_files -j "$jobs" >"$logs/first" 2>&1 &
first=$!
ctest --preset host -L writes_files -j "$jobs" >"$logs/second" 2>&1 &
second=$!
failed=0
wait "$first" || { cat "$logs/first"; failed=1; }
wait "$second" || { cat "$logs/second"; failed=1; }
if [ "$failed" -ne 0 ]; then
    echo "test.sh: the tests that write files failed when run twice at the same time" >&2
    exit 1
fi
echo "The tests that write files, run twice at the same time: $(grep -h 'tests passed' "$logs/first")"
