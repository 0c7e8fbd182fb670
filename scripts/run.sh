#!/usr/bin/env bash
# The main job: builds the panel image and shows its layout and size.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset cross >/dev/null
cmake --build --preset cross -j "$(nproc)"
arm-none-eabi-readelf --sections --segments build/cross/panel_app.elf
cat build/cross/panel_app.size.txt
