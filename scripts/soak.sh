#!/usr/bin/env bash
# The soak: builds the image and the host tools, then runs the monitor image
# in panel-sim --fast for HOURS of panel time against a Modbus slave faulting
# about 10 % of its replies at random (panel-sim's built-in slave model, or
# modbus-slave on a pseudo-terminal), and checks what happened (tools/soak).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF_USAGE'
Usage: scripts/soak.sh [--preset host|host-release] [--seed N] [--slave model|pty] HOURS

Runs HOURS of panel time (a decimal number such as 0.05 or 24) of the
monitor image in panel-sim --fast against a Modbus slave that faults about
10 % of its replies with every kind of fault it has (no reply, bad CRC,
wrong slave, exception, slow, short and long replies). Prints the requests
sent against those expected, a digest of the serial trace, the faults
injected, whether the final screen shows the values of the last good reply,
and panel-sim's peak memory.

  --preset NAME  the host build to use: host-release (default, optimised;
                 panel-sim may peak at 256 MiB) or host (ASan and UBSan;
                 1024 MiB)
  --seed N       seed of the faults (default 1)
  --slave KIND   model (default): panel-sim's built-in slave model in
                 virtual time, deterministic for a seed (the same trace
                 digest every run); an hour of panel time takes about 10 s.
                 pty: modbus-slave on a pseudo-terminal, paced by the wall
                 clock after each faulted reply (24 hours take about an
                 hour and a half)
  -h, --help     this text

Exit status: 0 every check passed, 1 a check failed (its files are kept
and named), 2 usage error.
EOF_USAGE
}

preset=host-release
seed=1
slave=model
hours=""
while (($#)); do
  case "$1" in
    --preset)
      [[ $# -ge 2 && ( $2 == host || $2 == host-release ) ]] ||
        { echo "soak.sh: --preset is host or host-release, got '${2-}'" >&2; exit 2; }
      preset=$2; shift 2 ;;
    --seed)
      [[ $# -ge 2 && $2 =~ ^[0-9]+$ ]] || { echo "soak.sh: --seed needs a whole number, got '${2-}'" >&2; exit 2; }
      seed=$2; shift 2 ;;
    --slave)
      [[ $# -ge 2 && ( $2 == model || $2 == pty ) ]] ||
        { echo "soak.sh: --slave is model or pty, got '${2-}'" >&2; exit 2; }
      slave=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "soak.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    *)
      [[ -z $hours ]] || { echo "soak.sh: one HOURS only, got '$hours' and '$1'" >&2; exit 2; }
      [[ $1 =~ ^[0-9]*([.][0-9]+)?$ && $1 =~ [1-9] ]] ||
        { echo "soak.sh: HOURS needs a positive decimal number, got '$1'" >&2; exit 2; }
      hours=$1; shift ;;
  esac
done
[[ -n $hours ]] || { echo "soak.sh: HOURS is missing" >&2; usage >&2; exit 2; }

jobs=$(nproc)
cmake --preset cross >/dev/null
cmake --build --preset cross -j "$jobs" >/dev/null
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs" --target soak >/dev/null

# ASan's shadow memory and quarantine come on top of panel-sim's own.
memory=256
[[ $preset == host ]] && memory=1024
exec "build/$preset/tools/soak/soak" "$hours" --image build/cross/panel_app.elf --seed "$seed" --slave "$slave" --max-memory "$memory"
