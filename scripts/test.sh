#!/usr/bin/env bash
# Builds everything (the image and the host build) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)

cmake --preset cross >/dev/null
cmake --build --preset cross -j "$jobs"
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"
ctest --preset host -j "$jobs"
