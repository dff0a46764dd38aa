#!/usr/bin/env bash
# Drives and watches a running simulated station (STATION_RUN_ROOT, default
# ./run/station).
#
#   plug <outlet>              a vehicle plugs its 32 A cable in; it charges
#                              once authorized and offered current
#   unplug <outlet>            the vehicle and its cable leave
#   ev <outlet> A|B|C|D|E|auto the vehicle's state (F, the pilot at -12 V, is
#                              the station's own error state: no vehicle sets it)
#   card <uid>                 a card at the reader ("rfid.tag"); says what
#                              each outlet did with it
#   button <name> [json]       a button of the display ("hmi.<name>"), e.g.
#                              button start_button '{"connector":true,"tag_uid":"SIM1","tag_type":1,"tag_credit":0}'
#   pay <outlet> [<max cost>]  the display enables the outlet's payment card
#                              reader (--payment): the terminal pre-authorises
#   mains <V> [<V> <V>]        mains voltage per phase
#   evsim <command...>         any command of the hardware simulator
#   status                     connectors, offered current, a session's energy,
#                              a program that cannot start and why, whether
#                              the backend link is connected now, the local
#                              central system's view in this run
#   watch                      status every two seconds
#   log [<name>]               follows a program's log (all logs without a name)
#   cs-log                     follows the central system's frames (var/log/ocpp.log)
#   services                   the supervisor's view of every program
#   restart|stop|start <name>  a program, through its init script (the whole
#                              station: shutdown)
#   ubus <args...>             the bus tool inside the station
#   uci <args...>              the configuration tool inside the station
#   shutdown                   stops the whole station, waits for the end
#   help [<command>]           this text, or what it says of one command
# Outlets: left, right. Mistakes go to standard error with a non-zero exit
# (2 for a wrong command line, 1 for what the station refused).
set -euo pipefail
here=$PWD
top="$(cd "$(dirname "$0")/.." && pwd)"
from_here() { case $1 in /*) echo "$1" ;; *) echo "$here/$1" ;; esac; }
me=station-control.sh
help() { sed -n '5,33p' "$0" | sed 's/^# \{0,1\}//'; }
# A wrong command line: its one-line usage on standard error, exit 2.
usage() { echo "usage: $me $*" >&2; exit 2; }
fail() { echo "$me: $*" >&2; exit 1; }
# The lines of the help that tell of one command (an entry and the lines
# that go on with it); nothing when it names no command.
help_of() { # command
  local line shown=0 names
  while IFS= read -r line; do
    if [[ $line =~ ^\ \ ([^\ ]+) ]]; then
      names="|${BASH_REMATCH[1]}|"
      [[ $names == *"|$1|"* ]] && shown=1 || shown=0
    elif [[ $line != '    '* ]]; then
      shown=0
    fi
    ((shown)) && printf '%s\n' "$line"
  done < <(help)
  return 0
}
case ${1:-} in
  '') usage "<command> [<argument>...] ($me help lists the commands)" ;;
  -h | --help | help)
    (($# <= 2)) || usage "help [<command>]"
    (($# == 2)) || { help; exit 0; }
    said=$(help_of "$2")
    [ -n "$said" ] || usage "help [<command>] (no command '$2'; $me help lists the commands)"
    printf '%s\n' "$said"
    exit 0
    ;;
esac
root=$(from_here "${STATION_RUN_ROOT:-$top/run/station}")
envfile=$root/var/run/station.env
lockfile=$root/var/run/station.lock

# A station runs while its launcher holds the root's lock; the lock file says
# whether it is still being installed, built or started.
. "$top/scripts/station-lock.sh"
. "$top/scripts/station-frames.sh"
held() { [ -e "$lockfile" ] && ! flock -n "$lockfile" true 2>/dev/null; }
running() { held && [ -f "$envfile" ] && ! grep -qE '^[0-9]+ (installing|building|starting)$' "$lockfile"; }
if ! running; then
  held && fail "$(station_lock_holder "$lockfile" "$root"): it takes commands once it runs"
  fail "no station running under $root"
fi
build='' cs_port='' launcher='' ocpp_log_from=0 ocpp_log_inode=0
# shellcheck disable=SC1090
. "$envfile"
export STATION_ROOT=$root
export STATION_HOSTNAME=${STATION_HOSTNAME:-$(cat "$top/scripts/station-default/serialnumber")}
ubus=$build/platform/bus/ubus
svdir=$root/var/run/service
log=$root/var/log

# The programs of the station (its service directories).
programs() {
  local d out=''
  for d in "$svdir"/*/; do
    d=${d%/}
    out+=" ${d##*/}"
  done
  echo "${out# }"
}

# One command to evsim; its reply on standard output, or its error on
# standard error with exit 1.
evsim() { # command words...
  local reply
  # A socat that could not connect may end before the command is written:
  # its error is the one to tell, not the broken pipe of the write.
  reply=$(printf '%s\n' "$*" 2>/dev/null | socat -t 5 - "UNIX-CONNECT:$root/var/run/evsim.sock" 2>&1) ||
    fail "the hardware simulator does not answer ($root/var/run/evsim.sock): $reply"
  case $reply in
    error*) fail "evsim: ${reply#error }" ;;
    '') fail "the hardware simulator gave no answer" ;;
  esac
  printf '%s\n' "$reply"
}

outlet() { # word usage
  case $1 in
    left | right) echo "$1" ;;
    *) usage "$2" ;;
  esac
}

# The logical connector object of an outlet.
connector_of() { case $1 in left) echo mennekesleft ;; right) echo mennekesright ;; esac; }

# Runs a bus command and says what the outlets did about it (the bus events
# of their connectors): scripts/station-answer.py.
answered() { # what outlets args-of-ubus...
  local what=$1 o outlets=()
  for o in $2; do outlets+=(--outlet "$o=$(connector_of "$o")"); done
  shift 2
  /usr/bin/python3 "$top/scripts/station-answer.py" --ubus "$ubus" --serial "$STATION_HOSTNAME" \
    "${outlets[@]}" ${answer_args[@]+"${answer_args[@]}"} --what "$what" -- "$@"
}

# Whether the backend link is connected to its central system now, and
# what it does while it is not, as the link answers on the bus (its point's
# online state and what its WebSocket link does now): it is said to try
# again only while an attempt is under way or the next one is armed.
link_state() {
  local said
  said=$("$ubus" -t 2 call talvend get_status 2>/dev/null | /usr/bin/python3 -c '
import json, sys
try:
    point = json.loads(sys.stdin.read()).get(sys.argv[1])
except (ValueError, AttributeError):
    sys.exit()
yes = (1, True)
if not isinstance(point, dict):
    print("not connected (the backend link has not found its charging point yet)")
elif "link" not in point:
    print("connected" if point.get("online") in yes else "not connected: it tries again until the central system answers")
elif point["link"] == "established":
    if point.get("online") in yes:
        print("connected")
    elif point.get("offline_messages") in yes:
        print("connected, sending the messages it kept while offline")
    elif point.get("rejected_messages") in yes:
        print("connected, but the central system rejected its last message")
    else:
        print("connected, not online yet")
elif point["link"] == "connecting":
    print("not connected: connecting now")
elif point["link"] == "waiting":
    print("not connected: the next attempt in %s s" % point.get("next_attempt_in", "?"))
else:
    print("not connected, and not trying again (the backend link'"'"'s log says why)")
' "$STATION_HOSTNAME" || :)
  echo "${said:-the backend link does not answer on the bus}"
}

# The state of each outlet: the charge controller's machine, the current it
# offers, what the vehicle draws, the energy, and, when the station runs a
# local central system, its last status of the connector and the last meter
# values it got, from the frames of this run.
status() {
  local sim lc state
  # evsim() exits when the simulator does not answer: in a subshell of its own.
  sim=$( (evsim status) 2>/dev/null || echo '{}')
  printf '%s\n' "$sim" | /usr/bin/python3 -c '
import json, sys
s = json.loads(sys.stdin.read() or "{}")
for o in s.get("outlets", []) if isinstance(s.get("outlets"), list) else []:
    print("evsim   %-6s %s" % (o.get("name", "?"), json.dumps({k: v for k, v in o.items() if k != "name"})))
if not isinstance(s.get("outlets"), list):
    print("evsim   " + json.dumps(s))
'
  local -A in_session=()
  for lc in mennekesleft mennekesright; do
    state=$("$ubus" -t 2 call "$STATION_HOSTNAME.$lc" get_fsm 2>/dev/null | tr -d '\n\t ' || :)
    printf 'station %-13s %s\n' "$lc" "${state:-(no answer)}"
    # The session's energy means something only while a session runs.
    case $state in *'"fsm":"charging"'* | *'"fsm":"suspendedev"'* | *'"fsm":"suspendedevse"'*) in_session[$lc]=1 ;; esac
  done
  for pkg in pilotrix_rt pilotrixright_rt; do
    [ "$pkg" = pilotrix_rt ] && lc=mennekesleft || lc=mennekesright
    fields='plugged|offered_current|c_r|c_s|c_t|power'
    [ -n "${in_session[$lc]:-}" ] && fields+='|energy'
    printf 'session %-13s %s\n' "${pkg%_rt}" "$("$build/platform/uci/uci" -c "$root/tmp/.config" show "$pkg.session" 2>/dev/null |
      sed -n -E "s/^$pkg\.session\.($fields)='?([^']*)'?$/\1=\2/p" |
      sed -E 's/^(offered_current|c_[rst])=.*/& A/; s/^power=.*/& W/; s/^energy=.*/& Wh/' | tr '\n' ' ' || :)"
  done
  # A program that waits for its port, which another program took since
  # the start (the note its run script keeps while it waits).
  local note text
  for note in "$root"/var/run/ports/*; do
    [ -f "$note" ] && [ -d "$svdir/${note##*/}" ] || continue
    read -r text <"$note" || continue
    printf 'program %s cannot start: %s\n' "${note##*/}" "$text"
  done
  # The backend link's connection to its central system now, as the link
  # answers on the bus (its point's online state); the local central
  # system's view below is old while it is not connected.
  local old='' link
  if [ -d "$svdir/talvendv16" ]; then
    link=$(link_state)
    # A URL's user and password are not shown.
    printf 'link    %s (%s)\n' "$link" "$(
      url=$("$build/platform/uci/uci" -q get talvend.internal.backend_url 2>/dev/null || :)
      sed -E 's|//[^/@]*@|//|' <<<"${url:-no backend_url}"
    )"
    # Marked only when the link says so: one that does not answer may be
    # starting again.
    case $link in
      'not connected'*) old=' (old: the backend link is not connected now)' ;;
      'connected, '*) old=' (old: the backend link is not online yet)' ;;
    esac
  fi
  if [ ! -d "$svdir/centralsystem" ]; then
    echo "cs      none (no local central system in this station)"
    return 0
  fi
  local frames
  frames=$(this_runs_frames "$log/ocpp" "$ocpp_log_inode" "$ocpp_log_from" | grep -E "> call [^ ]+ (StatusNotification|MeterValues) " || :)
  for c in 1 2; do
    printf 'cs      connector %s    %s%s\n' "$c" "$(grep -E "StatusNotification .*\"connectorId\":$c[,}]" <<<"$frames" |
      tail -1 | grep -o '"status":"[A-Za-z]*"' || echo '(none yet)')" "$old"
  done
  grep -E "> call [^ ]+ MeterValues " <<<"$frames" | tail -1 | sed "s/^/cs      last /; s/\$/${old//\//\\/}/" || :
}

services() {
  local d
  for d in "$svdir"/*/; do sv status "$d" 2>&1 | sed "s|$svdir/||"; done
}

cmd=$1
shift
answer_args=()
case $cmd in
  plug)
    (($# == 1)) || usage "plug left|right"
    o=$(outlet "$1" "plug left|right")
    # An outlet authorized before the plug waits for it ("waiting plug").
    state=$("$ubus" -t 2 call "$STATION_HOSTNAME.$(connector_of "$o")" get_fsm 2>/dev/null | tr -d '\n\t ' || :)
    evsim "$o cable 32" >/dev/null
    evsim "$o ev auto" >/dev/null
    if [[ $state == *'"fsm":"waitingplug"'* ]]; then
      echo "$o: a vehicle plugged its 32 A cable in; it charges when offered current"
    elif [ -d "$svdir/paymerd" ]; then
      echo "$o: a vehicle plugged its 32 A cable in; it waits for a payment: $me pay $o [<max cost>]"
    else
      echo "$o: a vehicle plugged its 32 A cable in; it waits for an authorization, a card for example: $me card SIM1"
    fi
    ;;
  unplug)
    (($# == 1)) || usage "unplug left|right"
    o=$(outlet "$1" "unplug left|right")
    evsim "$o ev A" >/dev/null
    evsim "$o cable none" >/dev/null
    echo "$o: the vehicle and its cable left"
    ;;
  ev)
    (($# == 2)) || usage "ev left|right A|B|C|D|E|auto"
    o=$(outlet "$1" "ev left|right A|B|C|D|E|auto")
    case $2 in
      A | B | C | D | E | auto) evsim "$o ev $2" >/dev/null ;;
      *) usage "ev left|right A|B|C|D|E|auto" ;;
    esac
    echo "$o: the vehicle is in state $2"
    ;;
  card)
    (($# == 1)) || usage "card <uid>"
    [[ $1 =~ ^[0-9A-Za-z]{1,32}$ ]] || usage "card <uid> (1 to 32 letters and digits)"
    # An outlet with nothing plugged keeps an authorization for its
    # connection time-out (connection_timeout of its package; 0: no limit).
    answer_args=()
    for o in left right; do
      [ $o = left ] && pkg=pilotrix || pkg=pilotrixright
      [ "$("$build/platform/uci/uci" -c "$root/tmp/.config" -q get "${pkg}_rt.session.plugged" || :)" = 1 ] && continue
      t=$("$build/platform/uci/uci" -q get "$pkg.internal.connection_timeout" || :)
      [[ ${t:=180} =~ ^[1-9][0-9]*$ ]] && answer_args+=(--lapse "$o=$t")
    done
    # The backend link decides a card: without its central system on its
    # local list and cache alone, and not before a central system has once
    # accepted the station; the answer says which.
    if [ -d "$svdir/talvendv16" ] && [ "$(link_state)" != connected ]; then
      registered=$("$build/platform/uci/uci" -q get "${STATION_HOSTNAME}o.common.already_registered" || :)
      if [[ $registered =~ ^(on|1|true|yes|enabled)$ ]]; then
        answer_args+=(--offline "the backend link is not connected to a central system: it decides a card on its local list and cache alone")
      else
        answer_args+=(--offline "the backend link is not connected to a central system, and the station is not yet registered with one: it decides no card before a central system has accepted the station")
      fi
    fi
    answered "card $1" "left right" call sim.norvid send "{\"event\":\"tag\",\"data\":{\"tag_uid\":\"$1\"}}"
    ;;
  button)
    (($# == 1 || $# == 2)) || usage "button <name> [<json>]"
    [[ $1 =~ ^[a-z_]+$ ]] || usage "button <name> [<json>] (a name is letters and _)"
    if (($# == 2)); then
      /usr/bin/python3 -c 'import json, sys; json.loads(sys.argv[1])' "$2" 2>/dev/null ||
        usage "button <name> [<json>] (not a JSON object: $2)"
      answered "button $1" "left right" send "hmi.$1" "$2"
    else
      answered "button $1" "left right" call sim.hmi send "{\"event\":\"$1\"}"
    fi
    ;;
  pay)
    (($# == 1 || $# == 2)) || usage "pay left|right [<max cost>]"
    o=$(outlet "$1" "pay left|right [<max cost>]")
    data='{}'
    if (($# == 2)); then
      [[ $2 =~ ^[0-9]{1,4}(\.[0-9]{1,2})?$ ]] || usage "pay left|right [<max cost>] (a cost like 20 or 12.50)"
      # A number with a fraction: the payment daemon takes the amount as one.
      data="{\"max_cost\":$(printf '%.2f' "$2")}"
    fi
    [ -d "$svdir/paymerd" ] || fail "no payment daemon in this station (run-station.sh --payment)"
    answered "pay $o" "$o" send "$STATION_HOSTNAME.$(connector_of "$o").enable_visa_reader" "$data"
    ;;
  mains)
    (($# == 1 || $# == 3)) || usage "mains <V> [<V> <V>]"
    for v; do [[ $v =~ ^[0-9]{1,3}$ ]] || usage "mains <V> [<V> <V>] (volts 0 to 999)"; done
    evsim "mains $*" >/dev/null
    echo "mains: $* V"
    ;;
  evsim)
    (($#)) || usage "evsim <command...>"
    evsim "$*"
    ;;
  status) (($# == 0)) || usage status; status ;;
  watch)
    (($# == 0)) || usage watch
    while running; do clear; date; status; sleep 2; done
    fail "no station running under $root"
    ;;
  log)
    (($# <= 1)) || usage "log [<program>]"
    if (($#)); then
      [ -d "$svdir/$1" ] || fail "no program $1 in the station; its programs: $(programs)"
      # The log daemon's file itself: tail follows a symbolic link only by
      # looking again every second.
      [ -f "$log/$1/current" ] && exec tail -n 50 -F "$log/$1/current"
      exec tail -n 50 -F "$log/$1.log"
    fi
    exec tail -n 5 -F "$log"/*.log
    ;;
  cs-log)
    (($# == 0)) || usage cs-log
    [ -d "$svdir/centralsystem" ] || fail "no local central system in this station"
    # The file itself, as for a program's log.
    exec tail -n 50 -F "$log/ocpp/current"
    ;;
  services) (($# == 0)) || usage services; services ;;
  start | stop | restart)
    (($# == 0)) && [ "$cmd" = stop ] && usage "stop <program> (the whole station stops with: $me shutdown)"
    (($# == 1)) || usage "$cmd <program>"
    [ -x "$root/etc/init.d/$1" ] && [ -d "$svdir/$1" ] || fail "no program $1 in the station; its programs: $(programs)"
    exec "$root/etc/init.d/$1" "$cmd"
    ;;
  ubus) exec "$ubus" "$@" ;;
  uci) exec "$build/platform/uci/uci" "$@" ;;
  shutdown)
    (($# == 0)) || usage shutdown
    kill -TERM "$launcher" 2>/dev/null || fail "no station running under $root"
    # The launcher holds the lock until everything it started has ended.
    flock -w 120 "$lockfile" true || fail "the station under $root did not stop within 120 s"
    echo "station stopped"
    ;;
  *) usage "<command> [<argument>...] (unknown command '$cmd'; $me help lists the commands)" ;;
esac
