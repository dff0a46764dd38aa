#!/usr/bin/env bash
# Installs what is missing, builds (release, build/release), and runs the
# simulated station under a sandbox root (./run/station by default) with the
# embedded default configuration and a local central system; every program
# runs under the runit supervisor and logs to <root>/var/log/<name>.log. The
# terminal follows the lines a user acts on (sessions, statuses, OCPP
# exchanges, warnings, errors), says when the station is ready and names
# each program the supervisor starts again. Ctrl-C stops everything. The
# station is driven and watched with scripts/station-control.sh.
#
#   scripts/run-station.sh [--reset] [--no-cs] [--cs-url <url>] [--payment] [--all-lines] [--quiet]
#     --reset          start from the default configuration (empties the root)
#     --no-cs          no local central system
#     --cs-url <url>   another central system (backend_url), e.g.
#                      ws://192.0.2.10:8180/ocpp; the local one is not started
#     --payment        a pay-by-card unit: the payment daemon and a simulated
#                      payment terminal in place of the backend link and the
#                      central system
#     --all-lines      follow every line of every program's log
#     --quiet          do not follow the logs on the terminal
#     -h, --help       this text
#
#   STATION_RUN_ROOT   sandbox root (default: ./run/station); configuration
#                      is kept there between runs
#   STATION_RUN_BUILD  an existing build directory to run (nothing is
#                      installed or built then), e.g. build/asan
#   STATION_HOSTNAME   serial number of the simulated unit (default:
#                      scripts/station-default/serialnumber)
#   CMAKE_BUILD_PARALLEL_LEVEL  compile jobs at once (default: one per core)
set -euo pipefail
# The launch: the ready line's time counts from here.
export STATION_LAUNCHED=${EPOCHREALTIME/[.,]/}
here=$PWD
cd "$(dirname "$0")/.."
top=$PWD
from_here() { case $1 in /*) echo "$1" ;; *) echo "$here/$1" ;; esac; }

me=run-station.sh
usage() { sed -n '11p' "$0" | sed 's/^# *scripts\///'; }
# The command line is checked before anything is installed or built.
wrong() { echo "$me: $*" >&2; echo "usage: $(usage) ($me --help says more)" >&2; exit 2; }
args=() follow=--follow
while (($#)); do
  case $1 in
    --reset | --no-cs | --payment) args+=("$1") ;;
    --cs-url)
      [[ $# -ge 2 && -n $2 && $2 != -* ]] || wrong "--cs-url needs the central system's URL"
      args+=("$1" "$2")
      shift
      ;;
    --quiet) follow='' ;;
    --all-lines) follow=--follow-all ;;
    -h | --help) sed -n '2,29p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) wrong "unknown option $1" ;;
  esac
  shift
done
root=$(from_here "${STATION_RUN_ROOT:-$top/run/station}")
say() { printf '%(%b %e %H:%M:%S)T run-station[%d]: %s\n' -1 $$ "$*" >&2; }

# One station per root, checked before anything is installed or built (a
# build would replace the programs of the running station). The lock goes
# on to the launcher, which holds it while the station runs.
mkdir -p "$root/var/run"
lockfile=$root/var/run/station.lock
. scripts/station-lock.sh
exec {lock_fd}<>"$lockfile"
if ! flock -n "$lock_fd"; then
  say "$(station_lock_holder "$lockfile" "$root"): stop it first; nothing was installed or built"
  exit 1
fi
export STATION_LOCK_FD=$lock_fd

if [ -n "${STATION_RUN_BUILD:-}" ]; then
  build=$(from_here "$STATION_RUN_BUILD")
  # A sanitizer build needs the raised memory limits.
  grep -q '^STATION_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null && args+=(--sanitizer)
else
  station_lock_step "$lockfile" installing
  say "checking the Debian and npm packages the station needs (scripts/install-deps.sh)"
  bash scripts/install-deps.sh
  build=$top/build/release
  station_lock_step "$lockfile" building
  jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
  if [ -f "$build/build.ninja" ]; then
    say "building what changed since the last start (release build in $build)"
  else
    # The first build's processor time, measured from scratch without ccache
    # (gcc, Release, 3 jobs on a busy 8-core machine: 1625 s user and 308 s
    # system time); its wall time is that shared among the jobs in use, at
    # most one a core.
    cpu_minutes=32
    in_use=$(nproc)
    [[ $jobs =~ ^[1-9][0-9]*$ ]] && ((jobs < in_use)) && in_use=$jobs
    minutes=$(((cpu_minutes + in_use - 1) / in_use))
    say "building the station once (release build in $build): about $minutes minutes with $in_use compile jobs ($cpu_minutes processor-minutes), longer on a busy machine; later starts rebuild only what changed"
  fi
  # A configured build tree is configured again by the build itself when a
  # CMakeLists.txt changed; configuring it at every start costs seconds.
  if [ ! -f "$build/build.ninja" ] || ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$top" "$build/CMakeCache.txt" 2>/dev/null; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DSTATION_TESTS=OFF -DSTATION_BENCH=OFF >/dev/null
  fi
  cmake --build "$build" -j "$jobs"
  export STATION_BUILD_US=$((${EPOCHREALTIME/[.,]/} - STATION_LAUNCHED))
fi
exec bash scripts/station-launch.sh --build "$build" --root "$root" $follow "${args[@]}"
