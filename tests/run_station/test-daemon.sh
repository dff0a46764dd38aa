#!/bin/bash
# Stands in for a daemon in the run command's tests. Every start adds a line
# to <root>/test-daemon.starts; TEST_DAEMON says what it does:
#   exit-once    exits with status 3 at its first start, then runs
#   exit-always  exits with status 3 at every start
#   slow-end     runs until SIGTERM, then takes a second to end (as a
#                sanitizer build's leak check at exit does) and adds a line
#                to <root>/test-daemon.conts for each CONT meanwhile
#   (unset)      runs until SIGTERM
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
case ${TEST_DAEMON:-} in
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
