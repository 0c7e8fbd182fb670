#!/usr/bin/env bash
# Installs everything the build, the emulated panel and the tests need on a
# Debian machine, and the emulator's engine, Unicorn 2.1.4 from its wheel on
# the Python package index, into build/unicorn-2.1.4. Does nothing when every
# package and the engine are already present.
set -euo pipefail

case "${1-}" in
  "") ;;
  -h|--help)
    cat <<'EOF'
Usage: scripts/setup.sh

Installs with apt-get the Debian packages that the build, the emulated panel
and the tests need, and with Debian's pip the emulator's engine, Unicorn 2.1.4
(the 'unicorn' wheel: its library and headers), into build/unicorn-2.1.4,
where CMake finds it. Does nothing when every one is present. Where the
package index cannot be reached the build falls back to Debian's
libunicorn-dev (2.0.1, far slower on stores) and says so. Takes no options.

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
  libfreetype-dev libpng-dev zlib1g-dev fonts-dejavu-core
  libcli11-dev
  clang libclang-rt-14-dev llvm-14-dev
  libcivetweb-dev
  chromium chromium-driver python3-selenium python3-pytest python3-pytest-xdist
  pybind11-dev python3-dev python3-pil python3-pip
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

# The engine, pinned: the headers must be this release's own, since register
# numbers and options differ between releases. pip installs into a fresh
# folder beside the final one, which is then moved into place, so that a
# failed or concurrent install never leaves half an engine there.
engine_version=2.1.4
engine=build/unicorn-$engine_version
if [ ! -f "$engine/unicorn/lib/libunicorn.so.2" ] || [ ! -f "$engine/unicorn/include/unicorn/unicorn.h" ]; then
  mkdir -p build
  fresh=$(mktemp -d "build/.unicorn-$engine_version.XXXXXX")
  if /usr/bin/python3 -m pip install --quiet --disable-pip-version-check --root-user-action=ignore \
       --no-deps --no-compile --only-binary=:all: --target "$fresh" "unicorn==$engine_version" &&
     [ -f "$fresh/unicorn/lib/libunicorn.so.2" ] && [ -f "$fresh/unicorn/include/unicorn/unicorn.h" ] &&
     grep -q "#define UC_API_PATCH ${engine_version##*.}$" "$fresh/unicorn/include/unicorn/unicorn.h"; then
    rm -rf "$engine"
    mv -T "$fresh" "$engine" 2>/dev/null || rm -rf "$fresh"   # another setup got there first
    echo "setup: Unicorn $engine_version installed into $engine"
  else
    rm -rf "$fresh"
    echo "setup: Unicorn $engine_version could not be installed from the package index;" \
         "the build falls back to Debian's libunicorn-dev" >&2
  fi
fi
