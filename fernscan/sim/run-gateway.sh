#!/usr/bin/env bash
# The Modbus gateway of the poller in the simulated station: the points
# simulator (platform/modbus_maps/sim/pointsim.py) on 127.0.0.1:<port>
# (default 1503) with two charging points, a one-connector 7W at slave 1 and
# a two-connector 7K at slave 2. The poller reaches it with
# FERNSCAN_GATEWAY=127.0.0.1:<port> and finds the map plug-ins under
# <root>/usr/lib. Commands of the simulator (listed at the top of
# pointsim.py) go to the FIFO <root>/var/run/pointsim.in, for example
#   echo '{"cmd":"set","unit":1,"kind":"input","item":4,"value":3}' >run/station/var/run/pointsim.in
# and the master's writes to <root>/var/log/pointsim.jsonl.
set -euo pipefail
root=${STATION_ROOT:?STATION_ROOT names the station root}
top="$(cd "$(dirname "$0")/../.." && pwd)"
port=${1:-1503}
mkdir -p "$root/var/run" "$root/var/log" "$root/lib/firmware"  # images to flash go there
for f in libmodbus_map_burgan.so libmodbus_map_binna.so; do
  [ -e "$root/usr/lib/$f" ] || echo "run-gateway: $root/usr/lib/$f is missing: the poller cannot speak to the points" >&2
done
fifo=$root/var/run/pointsim.in
rm -f "$fifo"
mkfifo -m 0600 "$fifo"
# Held open for reading and writing, so the simulator never sees its end.
exec 3<>"$fifo"
exec /usr/bin/python3 "$top/platform/modbus_maps/sim/pointsim.py" --port "$port" \
  --maps "$top/platform/modbus_maps" --log "$root/var/log/pointsim.jsonl" \
  --unit 1=7W1012345678:burgan-1.0 --unit 2=7K2012345678:binna-2.0 <&3 >&2
