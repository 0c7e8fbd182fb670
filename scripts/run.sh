#!/usr/bin/env bash
# The main job: builds the panel image and the emulated panel, runs the image
# in it for a few virtual seconds and keeps a screenshot of its display.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)

cmake --preset cross >/dev/null
cmake --build --preset cross -j "$jobs"
cat build/cross/panel_app.size.txt

cmake --preset host-release >/dev/null
cmake --build --preset host-release -j "$jobs" --target panel-sim

build/host-release/sim/cli/panel-sim --image build/cross/panel_app.elf --seconds 5 --screenshot build/panel.png
echo "run.sh: the panel's display is in build/panel.png"
