# Sourced by the run scripts of the simulated station's services (written by
# station-launch.sh): each waits here for what its program needs, then execs
# it. A check that still fails after 30 s is named once in the program's log;
# the wait goes on (the supervisor's stop ends it).
#
#   station_need <what> socket <path>      a UNIX socket (under the root)
#   station_need <what> file <path>        a file
#   station_need <what> object <name>...   objects on the bus
#   station_need <what> tcp <port>         a local TCP port that accepts
#
# STATION_UBUS names the bus tool. The checks look every 20 ms and start no
# process but the bus tool (whose wait_for waits for the objects itself):
# some thirty scripts wait at once at a start, and a process per look would
# slow the start they wait for.

# A pause without a process: a read that times out on a pipe nobody writes to.
station_pause() { # seconds
  local nothing
  [ -n "${_station_pause_fd:-}" ] || exec {_station_pause_fd}<> <(:)
  read -rt "$1" -u "$_station_pause_fd" nothing || :
}

station_check() { # kind args...
  local kind=$1 fd
  shift
  case $kind in
    socket) [ -S "$1" ] ;;
    file) [ -e "$1" ] ;;
    object) "$STATION_UBUS" -t 2 wait_for "$@" >/dev/null 2>&1 ;;
    tcp)
      : 2>/dev/null {fd}<>"/dev/tcp/127.0.0.1/$1" || return 1
      exec {fd}>&-
      ;;
    *) return 1 ;;
  esac
}

station_need() { # what kind args...
  local what=$1 since=$SECONDS said=0
  shift
  until station_check "$@"; do
    if ((!said && SECONDS - since >= 30)); then
      printf '%(%b %e %H:%M:%S)T station: still waiting for %s (%s)\n' -1 "$what" "$*"
      said=1
    fi
    station_pause 0.02
  done
  # The program gets no descriptor of the waits.
  if [ -n "${_station_pause_fd:-}" ]; then exec {_station_pause_fd}<&-; unset _station_pause_fd; fi
}
