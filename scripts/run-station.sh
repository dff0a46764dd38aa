#!/usr/bin/env bash
# Installs what is missing, builds, and runs the simulated station under a
# sandbox root (./run/station by default) with the embedded default
# configuration, logging to the terminal. Ctrl-C stops it.
#
#   STATION_RUN_ROOT   sandbox root (default: ./run/station)
#   STATION_HOSTNAME   serial number of the simulated unit
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
bash scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSTATION_TESTS=OFF -DSTATION_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

export STATION_ROOT=${STATION_RUN_ROOT:-$top/run/station}
export STATION_HOSTNAME=${STATION_HOSTNAME:-$(cat scripts/station-default/serialnumber)}
export STATION_LOG_OUTPUT=${STATION_LOG_OUTPUT:-stderr}
export LIBLOG_LEVEL=${LIBLOG_LEVEL:-info}
bash scripts/make-root.sh "$STATION_ROOT"

sock="$STATION_ROOT/var/run/ubus/ubus.sock"
pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "station stopped"
}
trap stop INT TERM EXIT

start() { # name, program, args...
  local name=$1; shift
  "$@" &
  pids+=($!)
  echo "started $name (pid $!)"
}

start ubusd "$build/platform/bus/ubusd" -s "$sock"
for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
start watchdogd "$build/platform/watchdogd/watchdogd"
for d in skeleton; do
  if [ -x "$build/$d/$d" ]; then start "$d" "$build/$d/$d"; fi
done

echo "station $STATION_HOSTNAME running under $STATION_ROOT; bus: $build/platform/bus/ubus -s $sock list"
echo "press Ctrl-C to stop"
wait -n "${pids[@]}" || true
