#!/usr/bin/env bash
# Installs what is missing, builds, and runs the simulated station under a
# sandbox root (./run/station by default) with the embedded default
# configuration, logging to the terminal. Ctrl-C stops it.
#
# The bus broker starts first, then the watchdog daemon simulator, then the
# daemons of the list below. A daemon that exits is started again after a
# short pause; one that keeps exiting within seconds of its start is given
# up. Stopping goes the other way round: the daemons, the watchdog simulator,
# the broker. Without the broker or the watchdog simulator the station
# cannot run: when one of them ends, everything stops. One station per root:
# a second one on the same root refuses to start.
#
#   STATION_RUN_ROOT   sandbox root (default: ./run/station)
#   STATION_RUN_BUILD  an existing build directory to run (nothing is
#                      installed or built then)
#   STATION_HOSTNAME   serial number of the simulated unit
#   STATION_RUN_DAEMONS  the daemons to run instead of the list below, as
#                      entries of the list separated by ';' (for tests)
set -euo pipefail
here=$PWD
cd "$(dirname "$0")/.."
top=$PWD
# A path given relative to the directory the command was started from.
from_here() { case $1 in /*) echo "$1" ;; *) echo "$here/$1" ;; esac; }

# The daemons and the simulated peers, one line each: the program (below the
# build directory, or an absolute path) and its arguments.
daemons=(
  # the board's system services and the daemons outside this system
  "platform/services/platform-services"
  "platform/standins/standin hmi"
  "platform/standins/standin norvid"
  "platform/standins/standin cellmond"
  "platform/standins/standin placefixd"
  "platform/standins/standin mainsguard"
  "platform/standins/standin feedwatchd"
  "platform/standins/standin glowpaneld"
  "platform/standins/standin modulrack"
  "platform/standins/standin voltaris"
  # the cloud broker and its provisioning service (local stand-ins)
  "/usr/sbin/mosquitto -p 1882"
  "/usr/bin/python3 $top/skyrelay/tests/responder.py 1882 var/log/provisioning.log /provision/response {\"status\":\"SUCCESS\",\"credentialsType\":\"ACCESS_TOKEN\",\"credentialsValue\":\"sim-token\"}"
  # the station's daemons
  "talvend/talvendv16"
  "pilotrix/pilotrix"
  "pilotrix/pilotrixright"
  "paymerd/paymerd"
  "quelmard/quelmard"
  "regfeed/regfeed"
  "skyrelay/skyrelay"
  # the card payment terminal, accepting every payment
  "/usr/bin/python3 $top/paymerd/tests/peers/terminal.py --host 127.0.0.1 --log var/log/terminal.jsonl"
)
if [ -n "${STATION_RUN_DAEMONS:-}" ]; then IFS=';' read -ra daemons <<<"$STATION_RUN_DAEMONS"; fi

restart_pause_ms=1000  # before a daemon that exited starts again
quick_exit_ms=5000     # a run shorter than this is a quick exit
quick_exits_max=5      # quick exits in a row after which a daemon is given up
stop_grace=5           # seconds a process has to end after SIGTERM

# One line to the terminal, headed like the daemons' lines.
say() { printf '%(%b %e %H:%M:%S)T run-station[%d]: %s\n' -1 $$ "$*" >&2; }
now_ms() { now=${EPOCHREALTIME//[!0-9]/}; now=$((now / 1000)); }

export STATION_ROOT=$(from_here "${STATION_RUN_ROOT:-$top/run/station}")
export STATION_HOSTNAME=${STATION_HOSTNAME:-$(cat scripts/station-default/serialnumber)}
export STATION_LOG_OUTPUT=${STATION_LOG_OUTPUT:-stderr}
export LIBLOG_LEVEL=${LIBLOG_LEVEL:-info}

# The lock is held for as long as the station (or any process it started)
# runs; the daemons inherit it.
mkdir -p "$STATION_ROOT/var/run"
lockfile=$STATION_ROOT/var/run/station.lock
exec {lock_fd}<>"$lockfile"
if ! flock -n "$lock_fd"; then
  say "a station already runs under $STATION_ROOT (started by pid $(cat "$lockfile"); its processes hold $lockfile): stop it first"
  exit 1
fi
echo $$ >"$lockfile"

if [ -n "${STATION_RUN_BUILD:-}" ]; then
  build=$(cd "$(from_here "$STATION_RUN_BUILD")" && pwd)
else
  # The tools of the build do not keep the lock.
  bash scripts/install-deps.sh {lock_fd}>&-
  build=$top/build/release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSTATION_TESTS=OFF -DSTATION_BENCH=OFF >/dev/null {lock_fd}>&-
  cmake --build "$build" -j "$(nproc)" {lock_fd}>&-
fi
bash scripts/make-root.sh "$STATION_ROOT" {lock_fd}>&-

sock=$STATION_ROOT/var/run/ubus/ubus.sock
wdsock=$STATION_ROOT/var/run/watchdogd.sock
# Sockets left by a station that was killed: nobody else uses them (the lock).
rm -f "$sock" "$wdsock"

declare -A name_of=()      # pid -> program name, of every process running
broker_pid='' watchdog_pid='' evsim_pid=''
pid=() started=() quick=() state=() due=()  # per daemon: state running|waiting|given-up
stopping=0 stop_asked=0

# Starts a program in its own session, so that Ctrl-C on the terminal reaches
# only this script, which then stops everything in order.
# Its standard input is the caller's (a background command would otherwise
# read /dev/null).
spawn() { # program args...
  setsid "$@" <&0 &
  name_of[$!]=${1##*/}
  say "started ${name_of[$!]} (pid $!)"
}

# Sends SIGTERM to the given processes, waits for them, and kills the ones
# still there after stop_grace seconds.
end_processes() { # pids...
  local p t alive
  (($#)) || return 0
  kill -TERM "$@" 2>/dev/null
  for ((t = 0; t < stop_grace * 10; t++)); do
    alive=0
    for p; do kill -0 "$p" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for p; do
    if kill -0 "$p" 2>/dev/null; then
      say "${name_of[$p]} did not stop within $stop_grace s: killed"
      kill -KILL "$p" 2>/dev/null
    fi
    wait "$p" 2>/dev/null
    say "stopped ${name_of[$p]}"
    unset "name_of[$p]"
  done
}

stop() {
  set +e
  trap '' INT TERM HUP  # a second Ctrl-C must not cut the orderly stop short
  trap - EXIT
  ((stopping)) && return
  stopping=1
  say "stopping the station"
  local daemon_pids=() p
  for p in "${!name_of[@]}"; do
    [ "$p" = "$broker_pid" ] || [ "$p" = "$watchdog_pid" ] || [ "$p" = "$evsim_pid" ] || daemon_pids+=("$p")
  done
  end_processes "${daemon_pids[@]}"
  [ -n "$evsim_pid" ] && end_processes "$evsim_pid"
  [ -n "$watchdog_pid" ] && end_processes "$watchdog_pid"
  [ -n "$broker_pid" ] && end_processes "$broker_pid"
  say "station stopped"
}
# A signal only asks for the stop; it is done between two steps, so that no
# process is half recorded when it begins.
trap 'stop_asked=1' INT TERM HUP
trap 'stop' EXIT
stop_if_asked() { if ((stop_asked)); then stop; exit 0; fi; }

wait_for_socket() { # path, pid of the program that creates it
  local i
  for ((i = 0; i < 100; i++)); do
    stop_if_asked
    [ -S "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1 || :
  done
  say "${name_of[$2]} did not create $1: the station cannot run"
  exit 1
}

# The program of a daemons entry: absolute, or below the build directory.
program_of() { case $1 in /*) echo "$1" ;; *) echo "$build/$1" ;; esac; }

start_daemon() { # index
  local words
  read -ra words <<<"${daemons[$1]}"
  spawn "$(program_of "${words[0]}")" "${words[@]:1}"
  pid[$1]=$!
  now_ms
  started[$1]=$now
  state[$1]=running
}

# A daemon ended: start it again after a pause, or give it up when it keeps
# exiting right after its start.
daemon_exited() { # index
  local i=$1 rc=0 name=${name_of[${pid[$1]}]} how
  wait "${pid[i]}" || rc=$?
  unset "name_of[${pid[i]}]"
  if ((rc > 128)); then how="was killed by SIG$(kill -l "$rc")"; else how="exited with status $rc"; fi
  now_ms
  if ((now - started[i] < quick_exit_ms)); then quick[i]=$((${quick[i]:-0} + 1)); else quick[i]=0; fi
  if ((quick[i] >= quick_exits_max)); then
    state[i]=given-up
    say "$name $how; given up: it exited $quick_exits_max times in a row within $((quick_exit_ms / 1000)) s of its start"
    return
  fi
  state[i]=waiting
  due[i]=$((now + restart_pause_ms))
  say "$name $how; starting it again in $((restart_pause_ms / 1000)) s"
}

# The processes of the station read nothing from the terminal.
exec </dev/null
spawn "$build/platform/bus/ubusd" -s "$sock"
broker_pid=$!
wait_for_socket "$sock" "$broker_pid"
spawn "$build/platform/watchdogd/watchdogd" -s "$wdsock"
watchdog_pid=$!
wait_for_socket "$wdsock" "$watchdog_pid"
# The simulated hardware: ADC, PWM, LEDs and inputs of both outlets, with a
# vehicle at each that charges as soon as the outlet offers current.
mkdir -p "$STATION_ROOT/var/log"
if [ -x "$build/platform/evsim/evsim" ]; then
  spawn "$build/platform/evsim/evsim" --log "$STATION_ROOT/var/log/evsim.jsonl" \
    < <(printf '%s\n' 'left ev auto' 'left cable 32' 'right ev auto' 'right cable 32')
  evsim_pid=$!
  wait_for_socket "$STATION_ROOT/var/run/evsim.sock" "$evsim_pid"
else
  say "platform/evsim/evsim is not built: left out"
fi
cd "$STATION_ROOT"
services_ready=0
for i in "${!daemons[@]}"; do
  stop_if_asked
  read -ra words <<<"${daemons[i]}"
  # The platform services come first: the daemons call them at their start.
  if ((!services_ready)) && [[ ${words[0]} != platform/* ]]; then
    services_ready=1
    "$build/platform/bus/ubus" -s "$sock" -t 5 wait_for uci file system service network.interface \
      owsd.ubusproxy cellmond 2>/dev/null || say "the platform services are not all on the bus"
  fi
  if [ -x "$(program_of "${words[0]}")" ]; then
    start_daemon "$i"
  else
    say "${words[0]} is not built: left out"
  fi
done

say "station $STATION_HOSTNAME runs under $STATION_ROOT; Ctrl-C stops it"
say "its bus, from another terminal: STATION_ROOT=$STATION_ROOT $build/platform/bus/ubus list"

while :; do
  sleep 0.2 || :  # Ctrl-C ends the pause too
  stop_if_asked
  for p in "$broker_pid" "$watchdog_pid" $evsim_pid; do
    if ! kill -0 "$p" 2>/dev/null; then
      rc=0
      wait "$p" || rc=$?
      say "${name_of[$p]} ended (status $rc): the station cannot run without it"
      unset "name_of[$p]"
      [ "$p" = "$broker_pid" ] && broker_pid=''
      [ "$p" = "$watchdog_pid" ] && watchdog_pid=''
      [ "$p" = "$evsim_pid" ] && evsim_pid=''
      stop
      exit 1
    fi
  done
  now_ms
  for i in "${!state[@]}"; do
    case ${state[i]} in
      running) kill -0 "${pid[i]}" 2>/dev/null || daemon_exited "$i" ;;
      waiting) ((now < due[i])) || start_daemon "$i" ;;
    esac
  done
done
