#!/usr/bin/env bash
# The bus events of the poller's simulated Modbus gateway. The gateway of a
# unit publishes "mbusd.silence" once its RS-485 line has fallen quiet; the
# poller waits for that (or, without it, for its own time-out) before it
# discovers the charging points. On the simulated line nothing talks but
# the poller, so the line is quiet whenever the poller says it waits for
# quiet ("wait <n> seconds...") and the event answers each such line.
#
#   station-gateway-events.sh <bus tool> <poller's log> <ready file>
# The ready file is made once every line the poller logs from then on is
# answered.
set -euo pipefail
usage="usage: station-gateway-events.sh <bus tool> <poller's log> <ready file>"
ubus=${1:?$usage} log=${2:?$usage} ready=${3:?$usage}
# A log that is a link to its log daemon's file is followed as that file:
# tail follows a link only by looking again every second, and the link's own
# size is not the file's.
[ -L "$log" ] && log=$(readlink -f -- "$log")
touch "$log"
# Only what the poller logs from now on: tail starts at the present end,
# however late it opens the file.
from=$(($(stat -c %s "$log") + 1))
touch "$ready"
# tail ends with this script (--pid), which its stop ends.
while IFS= read -r line; do
  case $line in
    *'] wait '[0-9]*' seconds...'*) "$ubus" send mbusd.silence '{}' || : ;;
  esac
done < <(tail --pid=$$ -c "+$from" -F "$log" 2>/dev/null)
