#!/bin/bash
# Stands in for a daemon in the run command's tests. Every start adds a line
# to <root>/test-daemon.starts; TEST_DAEMON says what it does:
#   exit-once    exits with status 3 at its first start, then runs
#   exit-always  exits with status 3 at every start
#   slow-end     runs until SIGTERM, then takes a second to end (as a
#                sanitizer build's leak check at exit does) and adds a line
#                to <root>/test-daemon.conts for each CONT meanwhile
#   (unset)      runs until SIGTERM
# Its first argument, when given, is a part it plays in place of TEST_DAEMON:
#   boot-frames  the backend link booting: two seconds after its start (the
#                time a boot takes) it adds to the central system's log
#                <root>/var/log/ocpp.log a BootNotification and both
#                connectors Available, as the central system logs them, with
#                message ids boot-<pid>, st1-<pid>, st2-<pid>; then runs
#   link-frames  the backend link with another central system: it logs, as
#                the backend link logs its frames, those of a link started
#                before (accepted, the first outlet's status answered), then
#                its own: a BootNotification answered Pending, each outlet's
#                status, the second one's answered, a second
#                BootNotification, an Accepted answer with another id, the
#                Accepted answer to it, the first outlet's status, a
#                CALLERROR answering it, then the first outlet's status
#                again and its answer (the last line: s5's answer); then runs
# TEST_DAEMON_SAYS is a line it logs at every start, after TEST_DAEMON_FILL
# bytes of other lines (none when unset).
# With TEST_LAUNCHER_LOG (the run command's output), a line that may make the
# station ready comes half a second after the lines before it; a ready line
# already in TEST_LAUNCHER_LOG then adds a line to <root>/test-daemon.premature.
# A start that finds the broker's or the watchdog simulator's socket missing
# adds a line to <root>/test-daemon.missing.
root=${STATION_ROOT:?}
# SIGTERM ends it at once with every child it has, as it ends a daemon: no
# sleep of its own outlives it (each is waited for until it has ended). Its
# pauses are waited for in the background so that the trap runs at once.
trap 'kill $(jobs -p) 2>/dev/null; wait; exit 0' TERM
pause() {
  sleep "$1" &
  wait $!
}
echo $$ >>"$root/test-daemon.starts"
for s in "$root/var/run/ubus/ubus.sock" "$root/var/run/watchdogd.sock"; do
  [ -S "$s" ] || echo "$s" >>"$root/test-daemon.missing"
done
starts=$(wc -l <"$root/test-daemon.starts")
# Before a line that may make the station ready: was it said already?
premature() {
  [ -n "${TEST_LAUNCHER_LOG:-}" ] || return 0
  pause 0.5
  grep -q 'station ready' "$TEST_LAUNCHER_LOG" && echo "$*" >>"$root/test-daemon.premature"
  return 0
}
if [ -n "${TEST_DAEMON_FILL:-}" ]; then
  line="$(basename "$0")[$$]: [   INFO][test-daemon.sh:1: fill] $(printf '%0100d' 0)"
  for ((i = 0; i < TEST_DAEMON_FILL; i += ${#line} + 1)); do echo "$line"; done
fi
if [ -n "${TEST_DAEMON_SAYS:-}" ]; then
  premature "$TEST_DAEMON_SAYS"
  echo "$TEST_DAEMON_SAYS"
fi
case ${1:-${TEST_DAEMON:-}} in
  link-frames)
    link() { echo "talvendv16[$$]: [   INFO][transport.cpp:1: link] $*"; }
    # A link started before in this run: accepted, one outlet's status taken.
    before() { echo "talvendv16[1]: [   INFO][transport.cpp:1: link] $*"; }
    before 'tx: [2,"o1","BootNotification",{"chargePointVendor":"Sim","chargePointModel":"Sim"}]'
    before 'rx: [3,"o1",{"status":"Accepted","currentTime":"2026-12-16T09:00:00Z","interval":300}]'
    before 'tx: [2,"o2","StatusNotification",{"connectorId":1,"errorCode":"NoError","status":"Available"}]'
    before 'rx: [3,"o2",{}]'
    link 'tx: [2,"b1","BootNotification",{"chargePointVendor":"Sim","chargePointModel":"Sim"}]'
    link 'rx: [3,"b1",{"status":"Pending","currentTime":"2026-12-16T09:00:00Z","interval":5}]'
    link 'tx: [2,"s1","StatusNotification",{"connectorId":1,"errorCode":"NoError","status":"Available"}]'
    link 'tx: [2,"s2","StatusNotification",{"connectorId":2,"errorCode":"NoError","status":"Available"}]'
    premature "statuses before the acceptance"
    link 'rx: [3,"s2",{}]'
    premature "a status answered before the acceptance"
    link 'tx: [2,"b2","BootNotification",{"chargePointVendor":"Sim","chargePointModel":"Sim"}]'
    link 'rx: [3,"b1",{"status":"Accepted","currentTime":"2026-12-16T09:00:00Z","interval":300}]'
    link 'tx: [2,"s3","StatusNotification",{"connectorId":1,"errorCode":"NoError","status":"Available"}]'
    premature "an acceptance of another message"
    link 'rx: [3,"b2",{"status":"Accepted","currentTime":"2026-12-16T09:00:00Z","interval":300}]'
    premature "the first outlet's status taken only by the link before"
    link 'tx: [2,"s4","StatusNotification",{"connectorId":1,"errorCode":"NoError","status":"Available"}]'
    premature "a status not answered"
    link 'rx: [4,"s4","InternalError","",{}]'
    premature "a status refused"
    link 'tx: [2,"s5","StatusNotification",{"connectorId":1,"errorCode":"NoError","status":"Preparing"}]'
    link 'rx: [3,"s5",{}]'
    ;;
  boot-frames)
    pause 2
    frame() { printf '%(%F %T)T.000 7J2001000001 > call %s-%s %s %s\n' -1 "$1" $$ "$2" "$3" >>"$root/var/log/ocpp.log"; }
    frame boot BootNotification '{"chargePointVendor":"Sim","chargePointModel":"Sim"}'
    frame st1 StatusNotification '{"connectorId":1,"errorCode":"NoError","status":"Available"}'
    frame st2 StatusNotification '{"connectorId":2,"errorCode":"NoError","status":"Available"}'
    ;;
  exit-once) [ "$starts" -gt 1 ] || exit 3 ;;
  exit-always) exit 3 ;;
  slow-end)
    ending=0
    trap 'ending=1' TERM
    trap '((ending)) && echo "$$" >>"$root/test-daemon.conts"' CONT
    echo $$ >>"$root/test-daemon.ready"
    while ((!ending)); do sleep 0.05; done
    sleep 1
    exit 0
    ;;
esac
pause infinity
