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
#   station_port <name> <what> <address> <port>
#                                          the port the program listens on is
#                                          free (see below)
#
# STATION_UBUS names the bus tool, STATION_PORTS the port check
# (scripts/station-ports.py). The checks look every 20 ms and start no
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

# The listening sockets on a TCP port (their inodes), from /proc/net/tcp and
# tcp6, without a process: a look costs a few reads.
station_listeners() { # port
  local hex table _ local st inode out=''
  printf -v hex '%04X' "$1"
  for table in /proc/net/tcp /proc/net/tcp6; do
    [ -r "$table" ] || continue
    while read -r _ local _ st _ _ _ _ _ inode _; do
      [[ $st == 0A && ${local##*:} == "$hex" ]] && out+=" $inode"
    done <"$table"
  done
  printf '%s' "${out# }"
}

# A port that another program took after the start's check (the start
# checks every port before anything runs: scripts/station-ports.py) would
# have the program fail and be started again for ever, each time saying
# only that it ended. Before the program starts, its port is looked at;
# one that a listener holds in its way is said once in the program's log
# (the terminal shows it), with the holder the port check names, and
# written to var/run/ports/<name> under the root for the control command's
# status; the program starts once the port is free, and that is said too.
station_port() { # name what address port
  local name=$1 what=$2 address=$3 port=$4 seen now text file=var/run/ports/$1
  seen=$(station_listeners "$port")
  [ -n "$seen" ] || return 0
  text=$(/usr/bin/python3 "$STATION_PORTS" "$what" "$address" "$port") && return 0
  mkdir -p var/run/ports
  printf '%s\n' "$text" >"$file.new" && mv -f "$file.new" "$file"
  # A stop while it waits takes the note away.
  trap "rm -f $(printf %q "$file"); exit 0" TERM
  printf '%(%b %e %H:%M:%S)T station: %s cannot start: %s; it starts once the port is free\n' -1 "$name" "$text"
  while :; do
    station_pause 1
    now=$(station_listeners "$port")
    [ "$now" = "$seen" ] && continue
    seen=$now
    # Another listener, or one fewer: still in the way?
    [ -z "$now" ] && break
    /usr/bin/python3 "$STATION_PORTS" "$what" "$address" "$port" >/dev/null && break
  done
  rm -f "$file"
  trap - TERM
  printf '%(%b %e %H:%M:%S)T station: %s starts: %s:%s (%s) is free again\n' -1 "$name" "$address" "$port" "$what"
  if [ -n "${_station_pause_fd:-}" ]; then exec {_station_pause_fd}<&-; unset _station_pause_fd; fi
}
