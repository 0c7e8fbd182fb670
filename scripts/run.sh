#!/usr/bin/env bash
# The main job: builds the panel image, the emulated panel and modbus-slave,
# starts modbus-slave on a pseudo-terminal (the panel's seven labels become a
# live clock: year, month, day, day of the week, hour, minute, second), runs
# panel_app in the emulated panel in real time with COM1 on that line, serves
# the live view (the display to watch and touch in a browser) on a free local
# port, shows the serial trace and keeps a PNG screenshot of the display up
# to date.
# Ctrl-C (or --seconds N) stops the panel and the slave.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/modbus_slave.sh

usage() {
  cat <<'EOF'
Usage: scripts/run.sh [--app NAME] [--no-serve | --port N] [--seconds N] [--screenshot FILE]
                      [--device PATH] [-- SLAVE-OPTION...]

  --app NAME         the image to run: panel_app (default, the monitor on
                     COM1) or touch_demo (buttons and a sketch to touch)
  --no-serve         no live view in the browser
  --port N           the live view's port on 127.0.0.1 (default: a free one)
  --seconds N        stop after N seconds of the panel's own (virtual) time
                     (default: run until Ctrl-C); "fast" on the live view
                     uses them up sooner than the wall clock, and the page
                     shows the time left
  --screenshot FILE  the PNG kept up to date with the display (default:
                     build/panel.png, or build/panel-2.png ... while another
                     run.sh writes that one)
  --device PATH      put COM1 on this serial device (a real slave behind a
                     USB-RS-485 adapter) instead of starting modbus-slave
  -- SLAVE-OPTION... passed to modbus-slave, for instance
                     -- --values 1,2,3,4,5,6,7 --fault 3:no-reply
                     (build/host-release/tools/modbus-slave/modbus-slave --help lists them)

Exit status: 0 when the run ended (time up or Ctrl-C), 1 when the image
reached a fatal state or modbus-slave could not serve, 2 on usage errors and
bad input (panel-sim's and modbus-slave's included).
EOF
}

app=panel_app
serve=1
port=""
seconds=""
screenshot=build/panel.png
screenshot_given=""
device=""
slave_args=()
while (($#)); do
  case "$1" in
    --app)
      [[ $# -ge 2 && ( $2 == panel_app || $2 == touch_demo ) ]] ||
        { echo "run.sh: --app is panel_app or touch_demo, got '${2-}'" >&2; exit 2; }
      app=$2; shift 2 ;;
    --no-serve) serve=0; shift ;;
    --port)
      [[ $# -ge 2 && $2 =~ ^[0-9]+$ && $2 -ge 1 && $2 -le 65535 ]] ||
        { echo "run.sh: --port needs a port number 1..65535, got '${2-}'" >&2; exit 2; }
      port=$2; shift 2 ;;
    --seconds)
      [[ $# -ge 2 && $2 =~ ^[0-9]+([.][0-9]+)?$ && ! $2 =~ ^0+([.]0*)?$ ]] ||
        { echo "run.sh: --seconds needs a positive number, got '${2-}'" >&2; exit 2; }
      seconds=$2; shift 2 ;;
    --screenshot)
      [[ $# -ge 2 && -n $2 ]] || { echo "run.sh: --screenshot needs a file name" >&2; exit 2; }
      screenshot=$2; screenshot_given=1; shift 2 ;;
    --device)
      [[ $# -ge 2 && -n $2 ]] || { echo "run.sh: --device needs a device path" >&2; exit 2; }
      device=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    --) shift; slave_args=("$@"); break ;;
    *) echo "run.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
if ((!serve)) && [[ -n $port ]]; then
  echo "run.sh: --port is the live view's, which --no-serve turns off" >&2
  exit 2
fi
if [[ $app != panel_app && ( -n $device || ${#slave_args[@]} -gt 0 ) ]]; then
  echo "run.sh: --device and slave options are for panel_app, whose COM1 they serve" >&2
  exit 2
fi
if [[ -n $device && ${#slave_args[@]} -gt 0 ]]; then
  echo "run.sh: slave options need modbus-slave, which --device replaces" >&2
  exit 2
fi

# A busy port fails here, before anything is built or started.
if ((serve)) && [[ -n $port ]]; then
  if ! why=$(python3 - "$port" 2>&1 <<'PY'
import socket, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError as e:
    print(e.strerror)
    sys.exit(1)
PY
  ); then
    echo "run.sh: --port $port: the live view cannot listen on 127.0.0.1:$port: $why" \
         "(another program has it: give another port, or leave --port out for a free one)" >&2
    exit 1
  fi
fi

# One run.sh at a time writes a screenshot: another that runs already keeps
# its own (a lock beside the file, held until this script ends).
mkdir -p "$(dirname "$screenshot")"
lock_screenshot() {
  exec {screenshot_lock}>"$(dirname "$1")/.$(basename "$1").lock"
  flock -n "$screenshot_lock"
}
if ! lock_screenshot "$screenshot"; then
  if [[ -n $screenshot_given ]]; then
    echo "run.sh: --screenshot $screenshot: another run.sh writes it; give another file" >&2
    exit 2
  fi
  for n in $(seq 2 99); do
    candidate=build/panel-$n.png
    if lock_screenshot "$candidate"; then
      echo "run.sh: another run.sh writes $screenshot: this one writes $candidate"
      screenshot=$candidate
      break
    fi
  done
  [[ $screenshot == build/panel.png ]] && { echo "run.sh: too many run.sh at once" >&2; exit 1; }
fi

scripts/setup.sh
jobs=$(nproc)

cmake --preset cross >/dev/null
cmake --build --preset cross -j "$jobs"
cmake --preset host-release >/dev/null
cmake --build --preset host-release -j "$jobs" --target panel-sim modbus-slave

sim_args=(--image "build/cross/$app.elf" --realtime --trace --screenshot "$screenshot")
if ((serve)); then
  if [[ -z $port ]]; then
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  fi
  sim_args+=(--serve "127.0.0.1:$port")
  [[ $app == touch_demo ]] && sim_args+=(--watch last_press --watch press_count)
fi

work=$(mktemp -d)
stop_slave() {
  stop_modbus_slave
  rm -rf "$work"
}
trap stop_slave EXIT
# Ctrl-C reaches panel-sim, which stops cleanly (it sets its own handler);
# the script goes on and stops the slave.
trap '' INT

com1=$device
if [[ $app == panel_app && -z $com1 ]]; then
  # 2 for slave options that it refused.
  start_modbus_slave build/host-release/tools/modbus-slave/modbus-slave "$work" "${slave_args[@]}" || exit $?
  com1=$slave_pty
  if ((${#slave_args[@]})); then
    echo "run.sh: modbus-slave serves on $com1 (${slave_args[*]})"
  else
    echo "run.sh: modbus-slave serves the local date and time on $com1"
  fi
fi

echo "run.sh: the panel's display is kept in $screenshot; Ctrl-C stops"
((serve)) && echo "run.sh: the live view is at http://127.0.0.1:$port/ once panel-sim says so" \
  "(through an SSH tunnel: ssh -L $port:127.0.0.1:$port HOST)"
[[ -n $com1 ]] && sim_args+=(--com1 "$com1")
[[ -n $seconds ]] && sim_args+=(--seconds "$seconds")
status=0
touch "$work/started"
build/host-release/sim/cli/panel-sim "${sim_args[@]}" || status=$?
# Only a screenshot that this run wrote is claimed.
written=""
[[ -f $screenshot && $screenshot -nt $work/started ]] && written=1
stop_slave
[[ -n $written ]] && echo "run.sh: the last screen is in $screenshot"
exit "$status"
