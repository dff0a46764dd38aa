#!/usr/bin/env bash
# The simulated RS-485 line of the power-meter daemon in the simulated
# station: a socat pty pair (<root>/dev/ttyS2 for the daemon, <root>/dev/ttySIM
# for the meters) and the meter simulator serving the units of the file
# (default: units-station.json beside this script). Writes of the daemon go
# to <root>/var/log/meters.jsonl.
set -euo pipefail
root=${STATION_ROOT:?STATION_ROOT names the station root}
here="$(cd "$(dirname "$0")" && pwd)"
units=${1:-$here/units-station.json}
mkdir -p "$root/dev" "$root/var/log"
rm -f "$root/dev/ttyS2" "$root/dev/ttySIM"
socat pty,raw,echo=0,link="$root/dev/ttyS2" pty,raw,echo=0,link="$root/dev/ttySIM" &
socat_pid=$!
sim_pid=
stop() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  kill "$socat_pid" 2>/dev/null
  exit 0
}
trap stop TERM INT
for _ in $(seq 50); do [ -e "$root/dev/ttySIM" ] && break; sleep 0.1; done
# The simulator's commands come from the pipe <root>/var/run/meters.cmd when
# there is one (the simulated station feeds the vehicles' draw through it),
# opened for reading and writing so that a writer's restart ends nothing.
cmds=/dev/null
[ -p "$root/var/run/meters.cmd" ] && cmds=$root/var/run/meters.cmd
/usr/bin/python3 "$here/meter_sim.py" --port "$root/dev/ttySIM" --config "$units" \
  --log "$root/var/log/meters.jsonl" <>"$cmds" &
sim_pid=$!
wait "$sim_pid"
kill "$socat_pid" 2>/dev/null
