#!/usr/bin/env bash
# Drives and watches a running simulated station (STATION_RUN_ROOT, default
# ./run/station).
#
#   plug <outlet>            a vehicle plugs its 32 A cable in and charges when
#                            offered current
#   unplug <outlet>          the vehicle and its cable leave
#   ev <outlet> A|B|C|D|E    the vehicle's state (F, the pilot at -12 V, is
#                            the station's own error state: no vehicle sets it)
#   card <uid>               a card at the reader ("rfid.tag")
#   button <name> [json]     a button of the display ("hmi.<name>"), e.g.
#                            button start_button '{"connector":true,"tag_uid":"SIM1","tag_type":1,"tag_credit":0}'
#   mains <V> [<V> <V>]      mains voltage per phase
#   evsim <command...>       any command of the hardware simulator
#   status                   connectors, offered current, energy, services
#   watch                    status every two seconds
#   log [<name>]             follows a program's log (all logs without a name)
#   cs-log                   follows the central system's frames (var/log/ocpp.log)
#   services                 the supervisor's view of every program
#   restart|stop|start <name>  a program, through its init script
#   ubus <args...>           the bus tool inside the station
#   uci <args...>            the configuration tool inside the station
#   shutdown                 stops the whole station
# Outlets: left, right.
set -euo pipefail
here=$PWD
top="$(cd "$(dirname "$0")/.." && pwd)"
from_here() { case $1 in /*) echo "$1" ;; *) echo "$here/$1" ;; esac; }
usage() { sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
case ${1:-} in '' | -h | --help | help) usage ;; esac
root=$(from_here "${STATION_RUN_ROOT:-$top/run/station}")
envfile=$root/var/run/station.env
[ -f "$envfile" ] || { echo "no station under $root (STATION_RUN_ROOT names another)" >&2; exit 1; }
build='' cs_port='' launcher=''
# shellcheck disable=SC1090
. "$envfile"
export STATION_ROOT=$root
export STATION_HOSTNAME=${STATION_HOSTNAME:-$(cat "$top/scripts/station-default/serialnumber")}
ubus=$build/platform/bus/ubus
svdir=$root/var/run/service
log=$root/var/log


evsim() { # command words...
  printf '%s\n' "$*" | socat -t 5 - "UNIX-CONNECT:$root/var/run/evsim.sock"
}

outlet() {
  case ${1:-} in
    left | right) echo "$1" ;;
    *) echo "outlet: left or right" >&2; exit 2 ;;
  esac
}

# The state of each outlet: the charge controller's machine, the current it
# offers, what the vehicle draws, the energy, and the central system's last
# status of the connector.
status() {
  local sim lc state
  sim=$(evsim status 2>/dev/null || echo '{}')
  printf '%s\n' "$sim" | /usr/bin/python3 -c '
import json, sys
s = json.loads(sys.stdin.read() or "{}")
for o in s.get("outlets", []) if isinstance(s.get("outlets"), list) else []:
    print("evsim   %-6s %s" % (o.get("name", "?"), json.dumps({k: v for k, v in o.items() if k != "name"})))
if not isinstance(s.get("outlets"), list):
    print("evsim   " + json.dumps(s))
'
  for lc in mennekesleft mennekesright; do
    state=$("$ubus" -t 2 call "$STATION_HOSTNAME.$lc" get_fsm 2>/dev/null | tr -d '\n\t ' || :)
    printf 'station %-13s %s\n' "$lc" "${state:-(no answer)}"
  done
  for pkg in pilotrix_rt pilotrixright_rt; do
    printf 'session %-13s %s\n' "${pkg%_rt}" "$("$build/platform/uci/uci" -c "$root/tmp/.config" show "$pkg.session" 2>/dev/null |
      sed -n -E "s/^$pkg\.session\.(plugged|offered_current|c_r|c_s|c_t|power|energy)='?([^']*)'?$/\1=\2/p" | tr '\n' ' ' || :)"
  done
  if [ -f "$log/ocpp.log" ]; then
    for c in 1 2; do
      printf 'cs      connector %s    %s\n' "$c" "$(grep -E "> call [^ ]+ StatusNotification .*\"connectorId\":$c[,}]" "$log/ocpp.log" |
        tail -1 | grep -o '"status":"[A-Za-z]*"' || echo '(none yet)')"
    done
    grep -E "> call [^ ]+ MeterValues " "$log/ocpp.log" | tail -1 | sed 's/^/cs      last /' || :
  fi
}

services() {
  local d
  for d in "$svdir"/*/; do sv status "$d" 2>&1 | sed "s|$svdir/||"; done
}

cmd=${1:-}
(($#)) && shift
case $cmd in
  plug) o=$(outlet "${1:-}") && evsim "$o cable 32" >/dev/null && evsim "$o ev auto" ;;
  unplug) o=$(outlet "${1:-}") && evsim "$o ev A" >/dev/null && evsim "$o cable none" ;;
  ev)
    o=$(outlet "${1:-}")
    case ${2:-} in
      A | B | C | D | E | auto) evsim "$o ev $2" ;;
      *) echo "ev <outlet> A|B|C|D|E|auto" >&2; exit 2 ;;
    esac
    ;;
  card)
    uid=${1:?card <uid>}
    [[ $uid =~ ^[0-9A-Za-z]{1,32}$ ]] || { echo "a card uid is 1 to 32 letters and digits" >&2; exit 2; }
    "$ubus" call sim.norvid send "{\"event\":\"tag\",\"data\":{\"tag_uid\":\"$uid\"}}"
    ;;
  button)
    name=${1:?button <name> [json]}
    [[ $name =~ ^[a-z_]+$ ]] || { echo "a button name is letters and _" >&2; exit 2; }
    if [ -n "${2:-}" ]; then
      "$ubus" send "hmi.$name" "$2"
    else
      "$ubus" call sim.hmi send "{\"event\":\"$name\"}"
    fi
    ;;
  mains) evsim "mains $*" ;;
  evsim) evsim "$*" ;;
  status) status ;;
  watch) while :; do clear; date; status; sleep 2; done ;;
  log)
    if [ -n "${1:-}" ]; then exec tail -n 50 -F "$log/$1.log"; else exec tail -n 5 -F "$log"/*.log; fi
    ;;
  cs-log) exec tail -n 50 -F "$log/ocpp.log" ;;
  services) services ;;
  start | stop | restart)
    name=${1:?$cmd <name>}
    [ -x "$root/etc/init.d/$name" ] || { echo "no program $name in the station" >&2; exit 2; }
    exec "$root/etc/init.d/$name" "$cmd"
    ;;
  ubus) exec "$ubus" "$@" ;;
  uci) exec "$build/platform/uci/uci" "$@" ;;
  shutdown)
    kill -TERM "$launcher"
    while kill -0 "$launcher" 2>/dev/null; do sleep 0.2; done
    ;;
  *) usage ;;
esac
