# Sourced by the run command, the launcher and the control command. The
# root's lock file (<root>/var/run/station.lock) is held by the station's
# processes while it runs, and names the pid that started the station and
# what it is doing: installing, building, starting or running.

station_lock_step() { # lockfile step
  printf '%s %s\n' "$$" "$2" >"$1"
}

# What holds the lock, in words, for a second start or a control command.
station_lock_holder() { # lockfile root
  local pid='' step=''
  read -r pid step _ <"$1" 2>/dev/null || :
  pid=${pid:-?}
  case $step in
    installing) echo "a station under $2 is still installing what it needs (pid $pid)" ;;
    building) echo "a station under $2 is still being built (pid $pid)" ;;
    starting) echo "a station under $2 is still starting (pid $pid)" ;;
    *) echo "a station already runs under $2 (started by pid $pid; its processes hold $1)" ;;
  esac
}
