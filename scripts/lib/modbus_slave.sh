# modbus-slave on a pseudo-terminal of its own, for the scripts; sourced:
#
#   source scripts/lib/modbus_slave.sh
#   start_modbus_slave build/host-release/tools/modbus-slave/modbus-slave "$work" --values 1,2,3,4,5,6,7 ||
#     exit $?            # 2 when modbus-slave refused its options, 1 otherwise
#   ... --com1 "$slave_pty" ...
#   stop_modbus_slave
#
# modbus-slave prints the path of the terminal it serves as its first line.

slave_pid=""
slave_pty=""

# start_modbus_slave PROGRAM FOLDER [OPTION...]: starts PROGRAM with the
# options, its output in FOLDER/slave.out, and sets slave_pid and slave_pty.
# On failure says why on standard error (as the calling script) and returns
# 2 when modbus-slave refused its options, 1 when it did not start or
# printed no line within 5 seconds.
start_modbus_slave() {
  local program=$1 folder=$2 caller status
  shift 2
  caller=$(basename "$0")
  "$program" "$@" >"$folder/slave.out" &
  slave_pid=$!
  for _ in $(seq 100); do
    [[ -s $folder/slave.out ]] && break
    if ! kill -0 "$slave_pid" 2>/dev/null; then
      status=0
      wait "$slave_pid" || status=$?
      slave_pid=""
      echo "$caller: modbus-slave did not start" >&2
      return $((status == 2 ? 2 : 1))
    fi
    sleep 0.05
  done
  slave_pty=$(head -n 1 "$folder/slave.out")
  if [[ -z $slave_pty ]]; then
    echo "$caller: modbus-slave printed no line" >&2
    stop_modbus_slave
    return 1
  fi
}

# stop_modbus_slave: stops the slave that start_modbus_slave started, if any.
stop_modbus_slave() {
  if [[ -n $slave_pid ]]; then
    kill -TERM "$slave_pid" 2>/dev/null || true
    wait "$slave_pid" 2>/dev/null || true
    slave_pid=""
  fi
}
