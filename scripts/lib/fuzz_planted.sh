#!/usr/bin/env bash
# Run by scripts/test.sh once the fuzz targets are built.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The image targets find a fault that only the image has: the monitor with
# one planted in its reply path, fuzzed from replies that just miss a good
# one, stops at an access outside mapped memory in Timer11OnExecute (the
# bound is generous; the finding comes within seconds).
planted=$(mktemp -d)
if scripts/fuzz.sh --seconds 300 --image build/cross/panel_app_planted.elf \
    --corpus fuzz/image_reply/near_miss image_reply >"$planted/out" 2>&1; then
  cat "$planted/out"; echo "fuzz_planted.sh: image_reply found nothing in panel_app_planted.elf" >&2; exit 1
fi
found=$(sed -n 's/^fuzz.sh: findings and logs are in //p' "$planted/out")
if [[ -z $found ]] || ! grep -q 'access outside mapped memory' "$found/image_reply/log" ||
    ! grep -q 'Timer11OnExecute' "$found/image_reply/log"; then
  cat "$planted/out"; echo "fuzz_planted.sh: image_reply did not find the planted fault" >&2; exit 1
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
  cat "$planted/replay" "$planted/gdb"; echo "fuzz_planted.sh: the planted fault's replay does not show it in GDB" >&2; exit 1
fi
rm -rf "$planted" "$found"
