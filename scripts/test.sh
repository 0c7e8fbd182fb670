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
PYTHONPATH=build/host-release/python PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 -m pytest -p no:cacheprovider -q tests/python

# A few seconds of every fuzz target: the corpus still passes and the
# targets build.
scripts/fuzz.sh --seconds 5

# The image targets find a fault that only the image has: the monitor with
# one planted in its reply path, fuzzed from replies that just miss a good
# one, stops at an access outside mapped memory in Timer11OnExecute (the
# bound is generous; the finding comes within seconds).
planted=$(mktemp -d)
if scripts/fuzz.sh --seconds 300 --image build/cross/panel_app_planted.elf \
    --corpus fuzz/image_reply/near_miss image_reply >"$planted/out" 2>&1; then
  cat "$planted/out"; echo "test.sh: image_reply found nothing in panel_app_planted.elf" >&2; exit 1
fi
found=$(sed -n 's/^fuzz.sh: findings and logs are in //p' "$planted/out")
if [[ -z $found ]] || ! grep -q 'access outside mapped memory' "$found/image_reply/log" ||
    ! grep -q 'Timer11OnExecute' "$found/image_reply/log"; then
  cat "$planted/out"; echo "test.sh: image_reply did not find the planted fault" >&2; exit 1
fi
# Its replay shows it in GDB: the store through the label one past the table.
crash=$(find "$found/image_reply/findings" -type f | head -1)
PANEL_FUZZ_IMAGE=build/cross/panel_app_planted.elf PANEL_FUZZ_GDB=127.0.0.1:0 \
  build/fuzz/fuzz/image_reply/fuzz_image_reply "$crash" >"$planted/replay" 2>&1 &
replay=$!
for _ in $(seq 100); do
  grep -q 'waiting for GDB on' "$planted/replay" && break
  sleep 0.1
done
stub=$(sed -n 's/^image fuzz: waiting for GDB on \([^:]*:[0-9]*\):.*/\1/p' "$planted/replay")
timeout 60 gdb-multiarch -batch -nx build/cross/panel_app_planted.elf -ex "target remote $stub" \
  -ex continue -ex 'print i' -ex kill >"$planted/gdb" 2>&1 || true
wait "$replay" || true
if ! grep -q 'SIGSEGV' "$planted/gdb" || ! grep -q 'date_time\[i\]->Text = slot' "$planted/gdb" ||
    ! grep -q '= 7' "$planted/gdb"; then
  cat "$planted/replay" "$planted/gdb"; echo "test.sh: the planted fault's replay does not show it in GDB" >&2; exit 1
fi
rm -rf "$planted" "$found"

# Ten minutes of panel time of the soak, on the sanitized build.
scripts/soak.sh --preset host 0.1667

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
