#!/usr/bin/env bash
# Installs everything the build, the emulated panel and the tests need on a
# Debian machine. Does nothing when every package is already present.
set -euo pipefail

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
