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
# TEST_DAEMON_SAYS is a line it logs at every start.
# A start that finds the broker's or the watchdog simulator's socket missing
# adds a line to <root>/test-daemon.missing.
root=${STATION_ROOT:?}
echo $$ >>"$root/test-daemon.starts"
for s in "$root/var/run/ubus/ubus.sock" "$root/var/run/watchdogd.sock"; do
  [ -S "$s" ] || echo "$s" >>"$root/test-daemon.missing"
done
starts=$(wc -l <"$root/test-daemon.starts")
[ -z "${TEST_DAEMON_SAYS:-}" ] || echo "$TEST_DAEMON_SAYS"
case ${1:-${TEST_DAEMON:-}} in
  boot-frames)
    sleep 2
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
trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
sleep infinity &
sleeper=$!
wait
