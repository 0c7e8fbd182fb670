#!/usr/bin/env bash
# Installs everything the build, the emulated panel and the tests need on a
# Debian machine. Does nothing when every package is already present.
set -euo pipefail

case "${1-}" in
  "") ;;
  -h|--help)
    cat <<'EOF'
Usage: scripts/setup.sh

Installs with apt-get the Debian packages that the build, the emulated panel
and the tests need; does nothing when every one is present. Takes no options.

Exit status: 0 when every package is present, other than 0 when apt-get
failed, 2 on a usage error.
EOF
    exit 0 ;;
  *) echo "setup.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
esac

packages=(
  cmake ninja-build g++ pkg-config
  gcc-arm-none-eabi binutils-arm-none-eabi
  libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libunicorn-dev libelf-dev libmodbus-dev
  libfreetype-dev libpng-dev fonts-dejavu-core
  libcli11-dev
  clang libclang-rt-14-dev
  libcivetweb-dev
  chromium chromium-driver python3-selenium python3-pytest
  pybind11-dev python3-dev python3-pil
  gdb-multiarch
  lcov
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
