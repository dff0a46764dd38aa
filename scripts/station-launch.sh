#!/usr/bin/env bash
# Starts the simulated station from an existing build on a sandbox root and
# keeps it running until Ctrl-C, SIGTERM or `station-control.sh stop`. The
# run command (run-station.sh) and the end-to-end tests both start the
# station through this script.
#
#   station-launch.sh --build <dir> --root <dir> [options]
#     --reset            empty the root first (its configuration too)
#     --no-cs            start no local central system
#     --cs-url <url>     the station's central system (backend_url); the
#                        local one is not started
#     --cs-port <n>      port of the local central system (default 8180);
#                        sets backend_url to it
#     --mqtt-port <n>    port of the local MQTT broker (default 1882)
#     --modbus-port <n>  port of the Modbus TCP server (default 1502)
#     --points-port <n>  port of the simulated Modbus-polled charging points
#                        (the poller's gateway; default 1503)
#     --bench-port <n>   port of the factory test server (default
#                        BENCHTALK_PORT, else 5000)
#     --payment          a pay-by-card unit: the payment daemon and a
#                        simulated terminal authorize the sessions, locally;
#                        no backend link and no central system
#     --payment-address <a>  the loopback address the payment daemon
#                        listens on for the terminal (port 4455; default
#                        127.0.0.1)
#     --sanitizer        the build uses sanitizers: raise the daemons'
#                        memory limits
#     --follow           follow on standard error the lines of the programs'
#                        logs a user follows: sessions, statuses, OCPP
#                        exchanges, warnings and errors
#     --follow-all       follow every line of every program's log
#     --watch-pid <pid>  stop the station when that process ends (a test
#                        that dies leaves nothing behind)
#
# The entries of the station start in the order of what each needs (the
# table `daemons` below) and stop in the reverse order.
#
# Every program runs under runit: runsvdir watches one service directory per
# program under <root>/var/run/service and starts again whatever exits,
# without limit. <root>/etc/init.d/<name> start|stop|restart|status goes
# through the supervisor. Each program logs to <root>/var/log/<name>.log,
# kept by runit's log daemon (svlogd): the file is <root>/var/log/<name>/current,
# moved aside there past STATION_LOG_SIZE bytes, at most four moved-aside
# files kept.
#
# The local central system writes every frame to <root>/var/log/ocpp.log,
# bounded by the same rule: the file is <root>/var/log/ocpp/current, moved
# aside there past STATION_LOG_SIZE bytes, at most four moved-aside files kept.
#
#   STATION_HOSTNAME     serial number of the simulated unit
#   STATION_LAUNCHED     when the station was launched (microseconds since
#                        the epoch; the run command sets it): the ready
#                        line's time counts from then (default: now)
#   STATION_BUILD_US     microseconds of that spent installing and building,
#                        named in the ready line
#   STATION_RUN_DAEMONS  the entries to run instead of the list below,
#                        separated by ';' (for tests)
#   STATION_LOG_SIZE     bytes a program's log grows to before it is moved
#                        aside (default 10485760, at least 4096)
set -euo pipefail
launched=${EPOCHREALTIME/[.,]/} build_us=''
[[ ${STATION_LAUNCHED:-} =~ ^[0-9]+$ ]] && ((STATION_LAUNCHED <= launched)) && launched=$STATION_LAUNCHED
[[ ${STATION_BUILD_US:-} =~ ^[0-9]+$ ]] && build_us=$STATION_BUILD_US
unset STATION_LAUNCHED STATION_BUILD_US
here=$PWD
top="$(cd "$(dirname "$0")/.." && pwd)"
from_here() { case $1 in /*) echo "$1" ;; *) echo "$here/$1" ;; esac; }

build='' root='' reset=0 follow=0 cs=1 cs_url='' cs_port='' mqtt_port='' modbus_port='' points_port=1503 watch_pid='' sanitizer=0 payment=0
bench_port='' payment_address=
usage() { sed -n '7,34p' "$0" >&2; exit 2; }
while (($#)); do
  case $1 in
    --build) build=$(from_here "${2:?}"); shift ;;
    --root) root=$(from_here "${2:?}"); shift ;;
    --reset) reset=1 ;;
    --no-cs) cs=0 ;;
    --cs-url) cs_url=${2:?}; cs=0; shift ;;
    --cs-port) cs_port=${2:?}; shift ;;
    --mqtt-port) mqtt_port=${2:?}; shift ;;
    --modbus-port) modbus_port=${2:?}; shift ;;
    --points-port) points_port=${2:?}; shift ;;
    --bench-port) bench_port=${2:?}; shift ;;
    --payment) payment=1; cs=0 ;;
    --payment-address) payment_address=${2:?}; shift ;;
    --sanitizer) sanitizer=1 ;;
    --follow) follow=1 ;;
    --follow-all) follow=2 ;;
    --watch-pid) watch_pid=${2:?}; shift ;;
    *) usage ;;
  esac
  shift
done
[ -n "$build" ] && [ -n "$root" ] || usage
# Without --bench-port the factory test server listens on BENCHTALK_PORT when set.
bench_port=${bench_port:-${BENCHTALK_PORT:-}}
for p in "$cs_port" "$mqtt_port" "$modbus_port" "$points_port" "$bench_port" "$watch_pid"; do
  [[ -z $p || $p =~ ^[0-9]+$ ]] || { echo "not a port: $p" >&2; exit 2; }
done
[[ -z $payment_address || $payment_address =~ ^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] ||
  { echo "not a loopback address: $payment_address" >&2; exit 2; }
[ -n "$bench_port" ] && export BENCHTALK_PORT=$bench_port
log_size=${STATION_LOG_SIZE:-10485760} log_keep=4
[[ $log_size =~ ^[0-9]{4,10}$ ]] && ((log_size >= 4096)) || { echo "STATION_LOG_SIZE: not a size of at least 4096 bytes: $log_size" >&2; exit 2; }
unset STATION_LOG_SIZE
build=$(cd "$build" && pwd)

say() { printf '%(%b %e %H:%M:%S)T run-station[%d]: %s\n' -1 $$ "$*" >&2; }
for tool in runsvdir runsv sv svlogd; do
  command -v "$tool" >/dev/null || { say "$tool is missing: scripts/install-deps.sh installs runit"; exit 1; }
done

export STATION_ROOT=$root
[ -n "${STATION_HOSTNAME:-}" ] || read -r STATION_HOSTNAME <"$top/scripts/station-default/serialnumber"
export STATION_HOSTNAME
export STATION_LOG_OUTPUT=${STATION_LOG_OUTPUT:-stderr}
export LIBLOG_LEVEL=${LIBLOG_LEVEL:-info}

# One station per root: the lock is held by this script and everything it
# starts (they inherit the descriptor).
# run-station.sh takes it before it builds and hands it over (STATION_LOCK_FD).
mkdir -p "$root/var/run"
lockfile=$root/var/run/station.lock
if [[ ${STATION_LOCK_FD:-} =~ ^[0-9]+$ ]] && [ "/proc/self/fd/$STATION_LOCK_FD" -ef "$lockfile" ]; then
  lock_fd=$STATION_LOCK_FD
else
  exec {lock_fd}<>"$lockfile"
fi
unset STATION_LOCK_FD
. "$top/scripts/station-lock.sh"
. "$top/scripts/station-frames.sh"
if ! flock -n "$lock_fd"; then
  say "$(station_lock_holder "$lockfile" "$root"): stop it first"
  exit 1
fi
station_lock_step "$lockfile" starting

if ((reset)); then
  # Only a station's root is emptied: / or a directory of other things is not.
  if [ "$root" = / ] || { [ -n "$(ls -A "$root" | grep -vx var)" ] && [ ! -d "$root/etc/config" ]; }; then
    say "$root does not look like a station's root: not emptied"
    exit 1
  fi
  say "emptying $root"
  find "$root" -mindepth 1 -maxdepth 1 ! -name var -exec rm -rf {} +
  find "$root/var" -mindepth 1 -maxdepth 1 ! -name run -exec rm -rf {} +
  find "$root/var/run" -mindepth 1 -maxdepth 1 ! -name station.lock -exec rm -rf {} +
fi
bash "$top/scripts/make-root.sh" "$root" {lock_fd}>&-
mkdir -p "$root/var/log"

# Settings the options ask for, written into the root's packages: what is
# there is read once (uci show), the changes go in one batch.
uci_tool=$build/platform/uci/uci
declare -A current=()
production=off
while IFS= read -r line; do
  value=${line#*=}
  value=${value#\'}
  current[${line%%=*}]=${value%\'}
  # Whether the unit is in production (the factory test server listens then):
  # the last section of type korvanta that names the switch decides.
  if [[ $line =~ ^korvanta\.([^.=]+)\.production= ]] && [ "${current[korvanta.${BASH_REMATCH[1]}]:-}" = korvanta ]; then
    production=${current[${line%%=*}]}
  fi
done < <("$uci_tool" -q show 2>/dev/null || :)
changes=()
uci_set() { # package.section.option=value ... (the section is created when missing)
  local a sec
  for a; do
    sec=${a%%=*}; sec=${sec%.*}
    [ -n "${current[$sec]:-}" ] || { changes+=("set $sec=${sec#*.}"); current[$sec]=${sec#*.}; }
    local v=${a#*=}
    changes+=("set ${a%%=*}='${v//\'/\'\\\'\'}'")
    current[${a%%=*}]=$v
  done
}
if [ -n "$cs_url" ]; then
  uci_set "talvend.internal.backend_url=$cs_url"
elif [ -n "$cs_port" ]; then
  uci_set "talvend.internal.backend_url=ws://127.0.0.1:$cs_port/ocpp"
elif ((!payment)); then
  # Without --cs-url the backend link's central system is the local one
  # (with --no-cs, where none listens), not one an earlier run named.
  case ${current[talvend.internal.backend_url]:-} in
    ws://127.0.0.1:[0-9]*/ocpp) ;;
    *) uci_set "talvend.internal.backend_url=ws://127.0.0.1:8180/ocpp" ;;
  esac
fi
[ -n "$mqtt_port" ] && uci_set "skyrelay.device.port=$mqtt_port"
[ -n "$modbus_port" ] && uci_set "regfeed.internal.interface=127.0.0.1:$modbus_port"
[ -n "$payment_address" ] && uci_set "paymerd.internal.interface=$payment_address"
payment_address=${current[paymerd.internal.interface]:-}
payment_address=${payment_address:-127.0.0.1}
if ((sanitizer)); then
  # Sanitizer builds need far more memory than the health checks allow.
  uci_set talvend.healthcheck.max_megabytes_mem=4000 paymerd.healthcheck.max_megabytes_mem=4000
  # The cloud connector's limit is fixed; it reads its peak from
  # <root>/proc/self/status when that file exists.
  mkdir -p "$root/proc/self"
  printf 'VmHWM:\t    1024 kB\n' >"$root/proc/self/status"
else
  # A root that ran a sanitizer build before gets the defaults back.
  for p in talvend paymerd; do
    [ "${current[$p.healthcheck.max_megabytes_mem]:-}" != 4000 ] || uci_set "$p.healthcheck.max_megabytes_mem=40"
  done
  [ ! -e "$root/proc/self/status" ] || rm -f "$root/proc/self/status"
fi
# Who authorizes the sessions. The backend link turns remote validation on
# for every connector once it has found them, and the payment daemon turns
# it off on every connector it finds: a unit runs one of the two. The
# packages start as that one leaves them, so that a button pressed before
# it has found the connectors does what it would do later.
((payment)) && remote=off || remote=on
for p in pilotrix pilotrixright plinthd; do
  case ${current[$p.internal.remote_validation]:-} in
    1 | on | true | yes) [ $remote = on ] ;;
    *) [ $remote = off ] ;;
  esac || uci_set "$p.internal.remote_validation=$remote"
done
# A root laid out when the backend link's switches were written '1' and '0'
# (it reads "on" and "off").
for o in local_auth_list_enabled local_authorize_offline local_preauthorize_online AuthorizationCacheEnabled \
  AuthorizeRemoteTxRequests; do
  case ${current[talvend.internal.$o]:-} in
    1) uci_set "talvend.internal.$o=on" ;;
    0) uci_set "talvend.internal.$o=off" ;;
  esac
done
# A root laid out before the right outlet's pilot moved to PWM 2.
[ "${current[pilotrixright.pilot.pwm_chip]:-}" != 1 ] || uci_set pilotrixright.pilot.pwm_chip=2
if ((${#changes[@]})); then
  # The packages changed, committed.
  for a in "${changes[@]}"; do
    a=${a#set }
    changes+=("commit ${a%%.*}")
  done
  printf '%s\n' "${changes[@]}" | awk '!seen[$0]++' | "$uci_tool" batch >/dev/null
fi
# The ports the packages name (as read above, with the changes).
if [ -z "$cs_port" ] && [[ ${current[talvend.internal.backend_url]:-} =~ ^ws://127\.0\.0\.1:([0-9]+)/ ]]; then
  cs_port=${BASH_REMATCH[1]}
fi
cs_port=${cs_port:-8180}
mqtt_port=${mqtt_port:-${current[skyrelay.device.port]:-}}
[[ $mqtt_port =~ ^[0-9]+$ ]] || mqtt_port=1882

# The TCP ports the programs of the station listen on, by entry:
# "<what>|<address>|<port>" ('*': every address, IPv4 and IPv6). Before
# anything starts, the start checks that those of the entries it runs are
# free: a port another program holds would have its program started again
# for ever.
declare -A listens=(
  [centralsystem]="the local central system|127.0.0.1|$cs_port"
  [mosquitto]="the local MQTT broker|*|$mqtt_port"
  [points]="the Modbus-polled charging points|127.0.0.1|$points_port"
  [paymerd]="the payment daemon|${current[paymerd.internal.interface]:-0.0.0.0}|4455"
)
# The Modbus TCP server: <address>[:<port>] (port 502), none: every address;
# anything else is a serial device.
if [[ ${current[regfeed.internal.interface]:-} =~ ^([0-9]{1,3}(\.[0-9]{1,3}){3})(:([0-9]+))?$ ]]; then
  listens[regfeed]="the Modbus TCP server|${BASH_REMATCH[1]}|${BASH_REMATCH[4]:-502}"
elif [ -z "${current[regfeed.internal.interface]:-}" ]; then
  listens[regfeed]="the Modbus TCP server|0.0.0.0|502"
fi
# The factory test server listens only while the unit is in production.
[ "$production" != on ] ||
  listens[benchtalk]="the factory test server|${current[benchtalk.internal.interface]:-0.0.0.0}|${bench_port:-5000}"
# The backend link serves the central system's requests over SOAP (a central
# system that is not a WebSocket one) on local_port.
case ${current[talvend.internal.backend_url]:-} in
  ws*) ;;
  *) listens[talvendv16]="the backend link's SOAP server|0.0.0.0|${current[talvend.internal.local_port]:-80}" ;;
esac

# The entries: a service name, what the program needs before it starts (the
# names of other entries, each ready as the table `ready` below tells), then
# the program (below the build directory, or absolute) and its arguments.
# Programs under platform/ need the broker; every other one also needs the
# watchdog simulator and the board's services (platform-services, cellmond),
# without saying so, but for the world around the unit (the list `outside`).
# A need whose entry is not in the station is dropped.
serial=$STATION_HOSTNAME
daemons=(
  # name            | needs                 | program and arguments
  "platform-services |                      | platform/services/platform-services"
  "hmi               |                      | platform/standins/standin hmi"
  "norvid            |                      | platform/standins/standin norvid"
  "cellmond          |                      | platform/standins/standin cellmond"
  "placefixd         |                      | platform/standins/standin placefixd"
  "mainsguard        |                      | platform/standins/standin mainsguard"
  "feedwatchd        |                      | platform/standins/standin feedwatchd"
  "glowpaneld        |                      | platform/standins/standin glowpaneld"
  "modulrack         |                      | platform/standins/standin modulrack"
  "voltaris          |                      | platform/standins/standin voltaris"
  # the cloud broker and its provisioning service (local stand-ins)
  "mosquitto         |                      | /usr/sbin/mosquitto -p $mqtt_port"
  "provisioning      | mosquitto            | /usr/bin/python3 $top/skyrelay/tests/responder.py $mqtt_port var/log/provisioning.jsonl /provision/response {\"status\":\"SUCCESS\",\"credentialsType\":\"ACCESS_TOKEN\",\"credentialsValue\":\"sim-token\"}"
  # the local central system
  "centralsystem     |                      | /usr/bin/env node $top/tests/ocpp/cs.js --port $cs_port --station var/log/ocpp/current --log-size $log_size --log-keep $log_keep"
  # the meters' RS-485 line, the meters following what the vehicles draw
  "meterline         |                      | /bin/bash $top/wattlind/sim/run-line.sh"
  "meterfeed         | evsim meterline      | /usr/bin/python3 $top/scripts/station-meterfeed.py --root $root --fifo $root/var/run/meters.cmd --meter left=1 --meter right=2 --start-wh 1=1234500 --start-wh 2=234500"
  # two Modbus-polled charging points behind the poller's gateway
  "points            |                      | /bin/bash $top/fernscan/sim/run-gateway.sh $points_port"
  # the station's daemons
  "pilotrix          | evsim                | pilotrix/pilotrix"
  "pilotrixright     | evsim                | pilotrix/pilotrixright"
  "wattlind          | meterline            | wattlind/wattlind"
  "plinthd           | pilotrix pilotrixright | plinthd/plinthd"
  # the daemons that learn the installation at start (and start again when
  # a charging point they do not know shows up) come after the polled points;
  # the backend link reads the update daemon's setting once, at its start
  "talvendv16        | centralsystem plinthd fernscan renovad | talvend/talvendv16"
  "paymerd           | plinthd fernscan     | paymerd/paymerd"
  "quelmard          | plinthd fernscan     | quelmard/quelmard"
  "regfeed           | quelmard             | regfeed/regfeed"
  "skyrelay          | mosquitto plinthd fernscan | skyrelay/skyrelay"
  # the software-update daemon (the programs it runs are stand-ins)
  "renovad           | plinthd fernscan     | renovad/renovad"
  # the factory test server (SCPI on TCP port 5000)
  "benchtalk         | evsim                | benchtalk/benchtalk"
  # the poller, on the simulated points; the gateway tells it when the line
  # is quiet, as a unit's gateway does, so its discovery starts at once
  "fernscan          | points gateway-events | /usr/bin/env FERNSCAN_GATEWAY=127.0.0.1:$points_port $build/fernscan/fernscan"
  "gateway-events    |                      | /bin/bash $top/scripts/station-gateway-events.sh $build/platform/bus/ubus $root/var/log/fernscan.log $root/var/run/gateway-events.ready"
  # the card payment terminal, accepting every payment (--payment)
  "terminal          | paymerd              | /usr/bin/python3 $top/paymerd/tests/peers/terminal.py --host $payment_address --log var/log/terminal.jsonl"
  # the display's part in a session: it starts and stops what was authorized
  "display           |                      | /usr/bin/python3 $top/scripts/station-display.py --ubus $build/platform/bus/ubus"
)
# What shows an entry ready for those that need it: a UNIX socket (a path
# under the root), a file, bus objects, or a local TCP port that accepts.
# An entry not listed here cannot be needed.
declare -A ready=(
  [ubusd]="socket var/run/ubus/ubus.sock"
  [watchdogd]="socket var/run/watchdogd.sock"
  # evsim makes its control socket after every device
  [evsim]="socket var/run/evsim.sock"
  [platform-services]="object uci file system service network.interface owsd.ubusproxy"
  [cellmond]="object cellmond"
  [mosquitto]="tcp $mqtt_port"
  [centralsystem]="tcp $cs_port"
  [meterline]="file dev/ttyS2"
  [points]="tcp $points_port"
  [gateway-events]="file var/run/gateway-events.ready"
  [pilotrix]="object $serial.mennekesleft"
  [pilotrixright]="object $serial.mennekesright"
  [plinthd]="object $serial"
  [quelmard]="object quelmard"
  # the objects of the two points behind the gateway (fernscan/sim/run-gateway.sh)
  [fernscan]="object 7W1012345678 7W1012345678.schuko 7K2012345678 7K2012345678.mennekesleft
    7K2012345678.mennekesright 7K2012345678.schukoleft 7K2012345678.schukoright
    7K2012345678.schukomennekesleft 7K2012345678.schukomennekesright"
  [paymerd]="object paymerd"
  [renovad]="object renovad"
)
# The world around the unit: the cloud's broker and provisioning service, the
# central system, the meters' line and what feeds it, the polled points. They
# use no part of the board, so they need only what their entries name and
# start with the broker rather than after the board's services (the backend
# link and the poller wait for the central system and the points).
outside=(mosquitto provisioning centralsystem meterline meterfeed points)
if [ -n "${STATION_RUN_DAEMONS:-}" ]; then IFS=';' read -ra daemons <<<"$STATION_RUN_DAEMONS"; fi

sock=$root/var/run/ubus/ubus.sock
wdsock=$root/var/run/watchdogd.sock
ubus=$build/platform/bus/ubus
svdir=$root/var/run/service
# The service directories are written afresh at each start; sockets left by
# a station that was killed belong to nobody (the lock).
rm -rf "$svdir" "$root/var/run/ports"
rm -f "$sock" "$wdsock" "$root/var/run/gateway-events.ready"
mkdir -p "$svdir" "$root/etc/init.d" "$root/usr/lib"
[ -p "$root/var/run/meters.cmd" ] || mkfifo "$root/var/run/meters.cmd"

# Stand-ins of the programs that would reach the machine (reboot,
# sysupgrade, opkg, hwclock, ping, fbv) come first on the station's PATH.
# Those without a stand-in of their own get one here that only notes its
# call in <root>/var/log/standins.log.
standin_bin=''
for d in "$top/platform/standins/programs"; do
  [ -d "$d" ] && standin_bin+="$d:"
done
rm -rf "$root/var/run/standin-bin"
mkdir -p "$root/var/run/standin-bin"
standins=()
for prog in reboot sysupgrade opkg hwclock ping fbv mtd killall; do
  [ -n "$standin_bin" ] && [ -x "${standin_bin%%:*}/$prog" ] && continue
  {
    echo '#!/bin/sh'
    echo "# $prog stands in for the program of the board: the station never reaches the machine."
    printf 'echo "$(date "+%%F %%T") %s $*" >>%q\n' "$prog" "$root/var/log/standins.log"
  } >"$root/var/run/standin-bin/$prog"
  standins+=("$root/var/run/standin-bin/$prog")
done
((${#standins[@]} == 0)) || chmod +x "${standins[@]}"
export PATH="$standin_bin$root/var/run/standin-bin:$PATH"

# Scripts the backend link runs by absolute path under the root (card
# reader switch, diagnostics upload): the stand-ins that note their call.
# A link is made only when it is not there yet (a start costs a process less).
link() { # target link
  [ -L "$2" ] && [ "$2" -ef "$1" ] || ln -sfn "$1" "$2"
}
mkdir -p "$root/usr/bin" "$root/usr/sbin"
link "$top/platform/standins/programs/enable_rfid.sh" "$root/usr/bin/enable_rfid.sh"
link "$top/platform/standins/programs/Enable_Rfid.sh" "$root/usr/sbin/Enable_Rfid.sh"
link "$top/platform/standins/programs/get_diagnostics.sh" "$root/usr/sbin/get_diagnostics.sh"
# The poller writes the hardware clock with the hwclock it finds under the root.
link "$root/var/run/standin-bin/hwclock" "$root/usr/sbin/hwclock"

# The Modbus map plug-ins, where the poller loads them.
for so in "$build"/platform/modbus_maps/libmodbus_map_*.so; do
  [ -e "$so" ] && link "$so" "$root/usr/lib/${so##*/}"
done

names=()
declare -A needs_of=()
# The scripts written, made executable at once when all are written, and
# the log daemons' files to mark (below): a process for each would cost the
# start seconds on a busy machine.
executables=() log_marks=()
# runsv sends CONT right after TERM. A sanitizer build's leak check at exit
# stops the process through ptrace, and a CONT arriving then cancels that
# stop and leaves the process spinning for ever with its TERM taken. So the
# TERM of a stop or restart goes out in each service's control/t, and runsv's
# CONT only once the program has ended (or after 9 s, within the launcher's
# 10 s stop).
read -r -d '' control_t <<'EOF' || :
#!/bin/bash
# The supervisor's TERM (written by station-launch.sh): sent here, then the
# wait for the end before runsv sends its CONT.
read -r pid <supervise/pid 2>/dev/null
[[ $pid =~ ^[0-9]+$ ]] || exit 1
kill -TERM "$pid" 2>/dev/null || exit 0
exec {pause}<> <(:)
while ((SECONDS < 9)); do
  read -r stat <"/proc/$pid/stat" 2>/dev/null || exit 0
  state=${stat##*) }
  case ${state%% *} in
    Z) exit 0 ;;
    T) kill -CONT "$pid" 2>/dev/null ;; # paused: it takes the TERM only running
  esac
  read -rt 0.02 -u "$pause" _ # a pause without a process
done
exit 0
EOF
# Writes the service directory and the init script of one entry (the
# directories are made before: make_service_dirs).
add_service() { # name needs program args...
  local name=$1 needs=$2 program=$3 n kind
  shift 3
  local dir=$svdir/$name
  {
    echo '#!/bin/bash'
    echo "# $name in the simulated station (written by station-launch.sh)"
    # Standard output is the pipe to the program's log daemon.
    echo 'exec 2>&1'
    printf 'cd %q\n' "$root"
    if [ -n "$needs" ] || [ -n "${listens[$name]:-}" ]; then
      printf 'STATION_UBUS=%q STATION_PORTS=%q\n' "$ubus" "$top/scripts/station-ports.py"
      printf '. %q\n' "$top/scripts/station-wait.sh"
    fi
    if [ -n "$needs" ]; then
      # The objects on the bus are waited for last, all in one look (one
      # process of the bus tool rather than one for each need).
      local objects=() of_whom=()
      for n in $needs; do
        # (-d '': an entry of the table may go on over several lines)
        read -ra kind -d '' <<<"${ready[$n]}" || :
        case ${kind[0]} in
          object) objects+=("${kind[@]:1}") of_whom+=("$n"); continue ;;
        esac
        printf 'station_need %q' "$n"
        case ${kind[0]} in
          socket | file) printf ' %q %q' "${kind[0]}" "$root/${kind[1]}" ;;
          *) printf ' %q' "${kind[@]}" ;;
        esac
        printf '\n'
      done
      if ((${#objects[@]})); then
        printf 'station_need %q object' "${of_whom[*]}"
        printf ' %q' "${objects[@]}"
        printf '\n'
      fi
    fi
    # Its port, taken by another program since the start's check, is
    # waited for (scripts/station-wait.sh).
    if [ -n "${listens[$name]:-}" ]; then
      local what address port
      IFS='|' read -r what address port <<<"${listens[$name]}"
      printf 'station_port %q %q %q %q\n' "$name" "$what" "$address" "$port"
    fi
    printf 'exec'
    printf ' %q' "$program" "$@"
    printf '\n'
  } >"$dir/run"
  executables+=("$dir/run")
  printf '%s\n' "$control_t" >"$dir/control/t"
  executables+=("$dir/control/t")
  # runsv runs finish after the program ended, with its exit status (-1
  # when a signal ended it) and the signal. When the supervisor is to start
  # it again (the service is wanted up: byte 17 of supervise/status), a line
  # in the program's log says so; the followed terminal shows it.
  {
    echo '#!/bin/bash'
    echo "# $name ended (written by station-launch.sh)"
    echo '[ "$(tail -c 3 supervise/status 2>/dev/null | head -c 1)" = u ] || exit 0'
    echo 'if [ "${1:-}" = -1 ]; then how="on signal $(kill -l "${2:-0}" 2>/dev/null || echo "${2:-?}")"; else how="with exit status ${1:-?}"; fi'
    printf 'printf '\''%%(%%b %%e %%H:%%M:%%S)T station: %%s ended %%s; the supervisor starts it again\\n'\'' -1 %q "$how"\n' \
      "$name"
  } >"$dir/finish"
  executables+=("$dir/finish")
  # The program's log daemon: what run and finish write (runsv keeps the
  # pipe across the program's restarts) goes to <root>/var/log/<name>/current,
  # which <name>.log names. Past log_size bytes current is moved aside and
  # the oldest moved-aside file beyond log_keep is deleted.
  local logdir=$root/var/log/$name
  printf 's%s\nn%s\n' "$log_size" "$log_keep" >"$logdir/config"
  # The log of a root laid out before, a file of its own, is kept as the
  # start of current (the log daemon moves it aside at its start).
  if [ -f "$root/var/log/$name.log" ] && [ ! -L "$root/var/log/$name.log" ]; then
    mv -f "$root/var/log/$name.log" "$logdir/current"
  fi
  [ -e "$logdir/current" ] || : >"$logdir/current"
  # The log daemon goes on writing a current it finds executable (it marks
  # it so at its end); one it finds otherwise, left by a station that was
  # killed or by the layout before, it would move aside whatever its size,
  # beyond the count of moved-aside files it keeps.
  [ -x "$logdir/current" ] || log_marks+=("$logdir/current")
  [ -L "$root/var/log/$name.log" ] && [ "$root/var/log/$name.log" -ef "$logdir/current" ] ||
    ln -sfn "$name/current" "$root/var/log/$name.log"
  {
    echo '#!/bin/sh'
    echo "# the log daemon of $name (written by station-launch.sh)"
    printf 'exec svlogd %q\n' "$logdir"
  } >"$dir/log/run"
  executables+=("$dir/log/run")
  {
    echo '#!/bin/sh'
    echo "# $name: start, stop, restart or status through the station's supervisor"
    echo 'case "$1" in'
    echo '  start|stop|restart|status|reload) ;;'
    echo '  *) echo "usage: $0 start|stop|restart|status" >&2; exit 2 ;;'
    echo 'esac'
    printf 'exec sv -w 30 "$1" %q\n' "$dir"
  } >"$root/etc/init.d/$name"
  executables+=("$root/etc/init.d/$name")
  names+=("$name")
  needs_of[$name]=$needs
}

# The program's path in program.
program_of() { case $1 in /*) program=$1 ;; *) program=$build/$1 ;; esac; }
# The directories of the services named, at once.
make_service_dirs() { # name...
  local name dirs=()
  for name; do dirs+=("$svdir/$name/control" "$svdir/$name/log" "$root/var/log/$name"); done
  mkdir -p "${dirs[@]}"
}

# The entries of the station: name, needs, program and arguments in
# entries[name], in the table's order in order. An entry of the old form
# (no '|': the program and its arguments) has the program's name (a
# stand-in the name of the daemon it stands for) and no needs of its own.
declare -A entry_needs=() entry_command=()
order=()
for e in "${daemons[@]}"; do
  if [[ $e == *"|"* ]]; then
    IFS='|' read -r name needs command <<<"$e"
    read -r name <<<"$name"
    read -ra w <<<"$command"
  else
    needs=''
    read -ra w <<<"$e"
    case ${w[0]} in
      */standin) name=${w[1]} ;;
      *) name=${w[0]##*/} ;;
    esac
  fi
  if [ -n "${entry_command[$name]+x}" ]; then
    say "a second entry named $name: left out"
    continue
  fi
  program_of "${w[0]}"
  if [ "$name" = centralsystem ] && ((!cs)); then continue; fi
  # A unit authorizes through its backend link or through the payment
  # terminal, not both.
  case $name in
    paymerd | terminal) ((payment)) || continue ;;
    talvendv16) ((!payment)) || continue ;;
  esac
  if [ "$name" = meterline ] || [ "$name" = meterfeed ]; then
    [ -x "$build/wattlind/wattlind" ] || continue
  fi
  if [ "$name" = points ] || [ "$name" = fernscan ] || [ "$name" = gateway-events ]; then
    [ -x "$build/fernscan/fernscan" ] || { say "fernscan/fernscan is not built: left out"; continue; }
  fi
  if [ ! -x "$program" ]; then
    say "${w[0]} is not built: left out"
    continue
  fi
  # Programs of the board need the broker; the daemons the board's services too.
  if [[ " ${outside[*]} " != *" $name "* ]]; then
    case ${w[0]} in
      platform/*) needs="ubusd $needs" ;;
      *) needs="ubusd watchdogd platform-services cellmond $needs" ;;
    esac
  fi
  entry_needs[$name]=$needs
  entry_command[$name]="${w[*]}"
  order+=("$name")
done

# The ports of the entries that run, free before anything starts.
checks=()
for name in "${order[@]}"; do
  [ -n "${listens[$name]:-}" ] || continue
  IFS='|' read -r what address port <<<"${listens[$name]}"
  checks+=("$what" "$address" "$port")
done
if ((${#checks[@]})) && ! taken=$(/usr/bin/python3 "$top/scripts/station-ports.py" "${checks[@]}"); then
  say "the station cannot start: ${taken:-its ports could not be checked}: stop what holds them, or run this station in a network namespace of its own (README: a second station beside the first)"
  exit 1
fi

core=(ubusd watchdogd)
[ -x "$build/platform/evsim/evsim" ] && core+=(evsim)
make_service_dirs "${core[@]}" "${order[@]}"
add_service ubusd "" "$build/platform/bus/ubusd" -s "$sock"
add_service watchdogd "ubusd" "$build/platform/watchdogd/watchdogd" -s "$wdsock"
if [[ " ${core[*]} " == *" evsim "* ]]; then
  # The simulated hardware, wired as the landed unit (the right outlet's
  # pilot on PWM 2, where the factory test server has it too): both sockets
  # empty. A vehicle plugged in (the control command's plug: a 32 A cable in
  # the socket, then evsim's "ev auto") charges as soon as it is offered
  # current.
  printf -v evsim_command 'exec %q --layout %q --log var/log/evsim.jsonl' "$build/platform/evsim/evsim" \
    "$top/scripts/station-default/evsim-layout.json"
  add_service evsim "" /bin/bash -c "$evsim_command < <(printf '%s\n' 'left cable none' 'right cable none')"
else
  say "platform/evsim/evsim is not built: left out"
fi
[ ! -e "$root/var/run/evsim.sock" ] || rm -f "$root/var/run/evsim.sock"

for name in "${order[@]}"; do
  kept=''
  for n in ${entry_needs[$name]}; do
    # A need of an entry left out of the station is dropped.
    [ -n "${entry_command[$n]+x}" ] || [[ " ${core[*]} " == *" $n "* ]] || continue
    [ -n "${ready[$n]:-}" ] || { say "$name needs $n, which has no line in the table ready"; exit 1; }
    [[ " $kept " == *" $n "* ]] || kept+=" $n"
  done
  read -ra w <<<"${entry_command[$name]}"
  program_of "${w[0]}"
  add_service "$name" "${kept# }" "$program" "${w[@]:1}"
done
chmod +x "${executables[@]}"
((${#log_marks[@]} == 0)) || chmod u+x "${log_marks[@]}"

# The stop order: each program before what it needs. level = 1 + the
# highest level of its needs; the highest level stops first.
declare -A level=()
level_of() { # name [chain]
  local n=$1 chain=${2:-} m l=0
  [ -n "${level[$n]:-}" ] && return 0
  if [[ " $chain " == *" $n "* ]]; then
    say "the entries need each other in a circle:$chain $n"
    exit 1
  fi
  for m in ${needs_of[$n]:-}; do
    level_of "$m" "$chain $n"
    ((level[$m] + 1 > l)) && l=$((level[$m] + 1))
  done
  level[$n]=$l
}
for n in "${names[@]}"; do level_of "$n"; done

# The file a log's lines are in: the central system's log is its own file,
# a program's log the current file of its log daemon.
log_file() { echo "$root/var/log/$1/current"; }

# The launcher's waits look every 20 ms without starting a process (each
# would cost time on a busy machine): a read that times out on a pipe that
# nobody writes to.
exec {pause_fd}<> <(:)
pause() { # seconds
  local nothing
  read -rt "$1" -u "$pause_fd" nothing || :
}
# Whether a process has every file named open (the last one first: tail
# opens them in order).
has_open() { # pid file...
  local pid=$1 f x
  shift
  for f in "${@: -1}" "$@"; do
    for x in "/proc/$pid/fd"/*; do [ "$x" -ef "$f" ] && continue 2; done
    return 1
  done
}

# The central system's frame log in its folder; a file of its own, of a
# root laid out before, is kept as the start of current.
mkdir -p "$root/var/log/ocpp"
if [ -f "$root/var/log/ocpp.log" ] && [ ! -L "$root/var/log/ocpp.log" ]; then
  mv -f "$root/var/log/ocpp.log" "$root/var/log/ocpp/current"
fi
[ -e "$root/var/log/ocpp/current" ] || : >"$root/var/log/ocpp/current"
[ -L "$root/var/log/ocpp.log" ] && [ "$root/var/log/ocpp.log" -ef "$root/var/log/ocpp/current" ] ||
  ln -sfn ocpp/current "$root/var/log/ocpp.log"

# What shows the station ready, and the logs that tell it.
ready_mode='' ready_logs=()
if [ -d "$svdir/paymerd" ]; then
  ready_mode=payment ready_logs=(paymerd)
elif [ -d "$svdir/centralsystem" ] && [ -d "$svdir/talvendv16" ]; then
  ready_mode=cs ready_logs=(ocpp)
elif [ -n "$cs_url" ] && [ -d "$svdir/talvendv16" ]; then
  # Another central system: the backend link's own log tells what it sent.
  ready_mode=link ready_logs=(talvendv16)
elif [ -d "$svdir/pilotrix" ] && [ -d "$svdir/pilotrixright" ]; then
  ready_mode=outlets ready_logs=(pilotrix pilotrixright)
fi

# Where the logs the ready line and the control command read stood at the
# launch: the logs are kept between runs, and only what this run's programs
# write says anything of it.
declare -A log_from=()
for n in ocpp "${ready_logs[@]}"; do
  log_from[$n]=$(stat -c %s "$(log_file "$n")" 2>/dev/null || echo 0)
done
# The frame log's file keeps its inode when it is moved aside: the control
# command finds there where this run's frames start.
ocpp_log_inode=$(stat -c %i "$(log_file ocpp)" 2>/dev/null || echo 0)

# What the control command needs to find.
{
  printf 'build=%q\n' "$build"
  printf 'cs_port=%q\n' "$cs_port"
  printf 'launcher=%q\n' "$$"
  printf 'ocpp_log_from=%q\n' "${log_from[ocpp]}"
  printf 'ocpp_log_inode=%q\n' "$ocpp_log_inode"
} >"$root/var/run/station.env"
station_lock_step "$lockfile" running

# The lines a user follows: warnings and errors of every program, the
# session states of the charge controllers, the backend link's OCPP frames
# and the return of its link (its loss is a warning), the display's starts
# and stops, the payment daemon's steps of a paid session.
follow_lines='\[ *(WARN|ERR|CRIT|ALERT|EMERG)\]'
follow_lines+='|talvendv1[56]\[[0-9]+\]: .*\] cp index [0-9]+: the link to the central system is back'
follow_lines+='|pilotrix(right)?\[[0-9]+\]: .*\] entry_(available|waiting_plug|diff_test|charging|charging_standby|suspended_ev|suspended_evse|stop_charging|waiting_unplug|warning|standby|occupied)$'
follow_lines+='|talvendv1[56]\[[0-9]+\]: .*\] (tx|rx): '
follow_lines+='|paymerd\[[0-9]+\]: .*\] (entry_(preauth_request|authorizing|waiting_to_charge|charging|sale_request|paying|error)$|Received final cost|New connection)'
follow_lines+='| display: '
# The supervisor's restarts and the waits that last (station-wait.sh).
follow_lines+='| station: '

# Says once when the station is ready for a session, reading only what this
# run's programs write to their logs (from where each stood at the launch),
# as it comes: each outlet Available at the local central system after this
# run's BootNotification; with another central system, its acceptance of
# this run's BootNotification and both outlets' statuses taken, as the
# backend link logs them; in a paid unit the payment terminal connected;
# without a central system both charge controllers available. Each log is opened
# before the first program starts: a log moved aside later is followed into
# its new file, from that file's start. Runs in the background until then.
declare -A ready_fd=()
ready_tails=()
open_ready_logs() {
  local n f fd pid i
  for n in "${ready_logs[@]}"; do
    f=$root/var/log/$n/current
    [ -e "$f" ] || : >"$f"
    exec {fd}< <(exec tail -c +$((log_from[$n] + 1)) -F "$f" 2>/dev/null)
    pid=$!
    ready_fd[$n]=$fd
    ready_tails+=("$pid")
    # tail has it open before anything of this run is written to it.
    for ((i = 0; i < 500; i++)); do
      has_open "$pid" "$f" && break
      pause 0.02
    done
  done
}
close_ready_logs() {
  local n fd
  for n in "${!ready_fd[@]}"; do
    fd=${ready_fd[$n]}
    exec {fd}<&-
  done
  ready_fd=()
}
watch_ready() {
  trap 'exit 0' TERM
  local line what='' c id='' n
  local boot='> call [^ ]+ BootNotification ' status='> call [^ ]+ StatusNotification .*"connectorId":([0-9]+)[,}]'
  local link_boot='\] tx: \[2,"([^"]+)","BootNotification",' link_status='\] tx: \[2,"([A-Za-z0-9_.:-]+)","StatusNotification",\{.*"connectorId":([0-9]+)[,}]'
  local link_pid='talvendv16\[([0-9]+)\]: ' link_answer='\] rx: \[3,"([A-Za-z0-9_.:-]+)",' pid='' accepted=''
  local -A of=() sent=()
  case $ready_mode in
    payment)
      while read -r -u "${ready_fd[paymerd]}" line; do
        [[ $line != *'] New connection'* ]] || { what="the payment terminal connected"; break; }
      done
      ;;
    cs)
      # A BootNotification starts the statuses afresh (the backend link
      # started again); only the statuses sent after it count. The frames
      # are read whole each time, across the log's moves, as the control
      # command reads them: a file moved aside again within moments is
      # never skipped, as a follower of the name may skip it.
      while [ -z "$what" ]; do
        of=()
        while read -r line; do
          if [[ $line =~ $boot ]]; then
            of=([booted]=1)
          elif [ -n "${of[booted]:-}" ] && [[ $line =~ $status ]]; then
            c=${BASH_REMATCH[1]}
            [[ $line =~ \"status\":\"([A-Za-z]+)\" ]] && of[$c]=${BASH_REMATCH[1]}
          fi
        done < <(this_runs_frames "$root/var/log/ocpp" "$ocpp_log_inode" "${log_from[ocpp]:-0}")
        [[ ${of[1]:-} != Available || ${of[2]:-} != Available ]] || { what="both outlets Available at the central system"; break; }
        pause 0.2
      done
      ;;
    link)
      # The link's latest BootNotification answered Accepted (the answer
      # to that very message id), and a status of each outlet it sent since
      # its first BootNotification answered with a CALLRESULT: the link logs
      # a frame as it is about to write it, and only the answer shows the
      # central system took it (none goes out before the BootNotification
      # is accepted). A link started again (another pid)
      # starts it all afresh. Only ids of the link's own kind are looked up
      # (the central system writes the answers).
      while read -r -u "${ready_fd[talvendv16]}" line; do
        [[ $line =~ $link_pid ]] || continue
        if [[ ${BASH_REMATCH[1]} != "$pid" ]]; then
          pid=${BASH_REMATCH[1]} id='' accepted=''
          of=() sent=()
        fi
        if [[ $line =~ $link_boot ]]; then
          id=${BASH_REMATCH[1]} accepted=''
        elif [ -n "$id" ] && [[ $line == *"] rx: [3,\"$id\","* ]]; then
          [[ $line != *'"status":"Accepted"'* ]] || accepted=1
        elif [ -n "$id" ] && [[ $line =~ $link_status ]]; then
          sent[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
        elif [[ $line =~ $link_answer ]] && [ -n "${sent[${BASH_REMATCH[1]}]:-}" ]; then
          of[${sent[${BASH_REMATCH[1]}]}]=1
        fi
        [[ -z $accepted || -z ${of[1]:-} || -z ${of[2]:-} ]] ||
          { what="the central system accepted the station and was sent both outlets' statuses"; break; }
      done
      ;;
    outlets)
      for n in pilotrix pilotrixright; do
        while read -r -u "${ready_fd[$n]}" line; do [[ $line != *'] entry_available' ]] || break; done
      done
      [ -n "$line" ] && what="both outlets available"
      ;;
  esac
  kill "${ready_tails[@]}" 2>/dev/null || :
  [ -n "$what" ] || return 0
  local took=$(((${EPOCHREALTIME/[.,]/} - launched) / 100000)) built=''
  if [ -n "$build_us" ]; then
    built=$(((build_us + 50000) / 100000))
    built=" ($((built / 10)).$((built % 10)) s of it installing and building)"
  fi
  say "station ready after $((took / 10)).$((took % 10)) s$built: $what"
}

supervisor_pid='' follow_pid='' filter_pid='' ready_pid='' watcher_pid=''
stopping=0 stop_asked=0
# Stops services through their supervisor and waits until each is down,
# looking every 20 ms without starting a process (sv's own wait looks far
# more seldom: a second lost at each step of the stop); what is not down
# after a second is named, and killed after 10 s.
stop_services() { # service directories...
  local d left=() said=0 since=${EPOCHREALTIME/[.,]/} took stat
  sv down "$@" >/dev/null 2>&1
  while :; do
    left=()
    for d; do
      stat=down
      read -r stat <"$d/supervise/stat" 2>/dev/null || :
      [ "$stat" = down ] || left+=("$d")
    done
    ((${#left[@]})) || return 0
    took=$((${EPOCHREALTIME/[.,]/} - since))
    if ((took >= 10000000)); then
      say "killing ${left[*]##*/service/}: not ended 10 s after its TERM"
      sv kill "${left[@]}" >/dev/null 2>&1
      return 0
    fi
    if ((took >= 1000000 && !said)); then
      say "waiting for ${left[*]##*/service/} to end"
      said=1
    fi
    pause 0.02
  done
}
stop() {
  set +e
  trap '' INT TERM HUP
  trap - EXIT
  ((stopping)) && return
  stopping=1
  say "stopping the station"
  # The supervisor first, so that it starts nothing again; then the daemons,
  # the simulated hardware, the watchdog simulator and the broker in turn
  # (a daemon must not see the bus or the watchdog go first).
  # The services' own supervisors (runsv, runsvdir's children) are noted
  # first, to wait for their end below.
  local -A runsv_of=()
  if [ -n "$supervisor_pid" ]; then
    local kids=() pid word
    read -ra kids <"/proc/$supervisor_pid/task/$supervisor_pid/children" 2>/dev/null
    for pid in "${kids[@]}"; do
      { read -r -d '' word && read -r -d '' word; } <"/proc/$pid/cmdline" 2>/dev/null && runsv_of[$pid]=$word
    done
    kill -TERM "$supervisor_pid" 2>/dev/null
    wait "$supervisor_pid" 2>/dev/null
  fi
  # Each level of the daemons at once, the programs that need others first.
  local others=() n l top=0
  for n in "${names[@]}"; do ((level[$n] > top)) && top=${level[$n]}; done
  for ((l = top; l >= 0; l--)); do
    others=()
    for n in "${names[@]}"; do
      [[ " ${core[*]} " == *" $n "* ]] || ((level[$n] != l)) || others+=("$svdir/$n")
    done
    ((${#others[@]})) && stop_services "${others[@]}"
  done
  say "stopped the daemons"
  for n in evsim watchdogd ubusd; do
    [ -d "$svdir/$n" ] || continue
    stop_services "$svdir/$n"
    say "stopped $n"
  done
  # The log daemons last, all at once: each writes what its program left
  # in the pipe and ends (it would wait for the pipe's end otherwise, which
  # a leftover child of a program killed earlier may hold open).
  local logs=()
  for n in "${names[@]}"; do [ -d "$svdir/$n/log/supervise" ] && logs+=("$svdir/$n/log"); done
  ((${#logs[@]})) && stop_services "${logs[@]}"
  local supervised=()
  for n in "${names[@]}"; do
    [ -p "$svdir/$n/supervise/control" ] && supervised+=("$svdir/$n")
  done
  ((${#supervised[@]})) && sv exit "${supervised[@]}" >/dev/null 2>&1
  # runsv leaves once its service and the service's log daemon are down;
  # what is still there after a second is named, and waited for 10 s at
  # most. The supervisors noted above are looked for every 20 ms (gone, or
  # ended and not yet reaped); without them (a kernel that does not list a
  # process's children), each one's supervise/lock, which it holds until it
  # ends, is waited for in turn.
  local left=() said=0 since=${EPOCHREALTIME/[.,]/} waited rest stat
  if ((${#runsv_of[@]})); then
    while :; do
      left=()
      for pid in "${!runsv_of[@]}"; do
        read -r stat <"/proc/$pid/stat" 2>/dev/null || continue
        [[ $stat == "$pid (runsv) "[^Z]* ]] && left+=("${runsv_of[$pid]}")
      done
      waited=$((${EPOCHREALTIME/[.,]/} - since))
      ((${#left[@]} && waited < 10000000)) || break
      if ((waited >= 1000000 && !said)); then
        say "waiting for the supervisor of ${left[*]} to end"
        said=1
      fi
      pause 0.02
    done
  else
    # The seconds left until <limit> µs after since, in rest (0 when past).
    time_left() { # limit
      local us=$(($1 - (${EPOCHREALTIME/[.,]/} - since)))
      ((us > 0)) || us=0
      printf -v rest '%d.%06d' $((us / 1000000)) $((us % 1000000))
    }
    for n in "${names[@]}"; do
      [ -e "$svdir/$n/supervise/lock" ] || continue
      time_left 1000000
      flock -w "$rest" "$svdir/$n/supervise/lock" true 2>/dev/null || left+=("$n")
    done
    if ((${#left[@]})); then
      say "waiting for the supervisor of ${left[*]} to end"
      for n in "${left[@]}"; do
        time_left 10000000
        flock -w "$rest" "$svdir/$n/supervise/lock" true 2>/dev/null
      done
    fi
  fi
  for p in "$ready_pid" "$watcher_pid" "$waker" "$follow_pid" "${ready_tails[@]}"; do
    [ -n "$p" ] && kill "$p" 2>/dev/null && wait "$p" 2>/dev/null
  done
  # The followed lines' filter ends once it has passed on the last of them.
  for ((i = 0; i < 250; i++)); do
    [ -n "$filter_pid" ] && kill -0 "$filter_pid" 2>/dev/null || break
    pause 0.02
  done
  say "station stopped"
}
# A signal also ends the waker (below), so that the launcher's wait for its
# children sees it even when the signal came just before that wait began:
# bash's wait -n does not always return for a trapped signal.
waker=''
trap 'stop_asked=1; [ -z "$waker" ] || kill "$waker" 2>/dev/null' INT TERM HUP
trap 'stop' EXIT

# The terminal follows the logs from before the first program starts, so
# that it misses no line of a start: the supervisor starts once tail has
# every log open (at its end).
if ((follow)); then
  logs=()
  # The log daemons' files themselves: tail follows a symbolic link only
  # by looking again every second.
  for n in "${names[@]}"; do logs+=("$root/var/log/$n/current"); done
  if ((follow == 2)); then
    tail -q -n 0 -F "${logs[@]}" >&2 &
    follow_pid=$!
  else
    exec {filter}> >(grep --line-buffered -E "$follow_lines" >&2)
    filter_pid=$!
    tail -q -n 0 -F "${logs[@]}" >&$filter &
    follow_pid=$!
    exec {filter}>&-
  fi
  for ((i = 0; i < 500; i++)); do
    has_open "$follow_pid" "${logs[@]}" && break
    pause 0.02
  done
fi

[ -z "$ready_mode" ] || open_ready_logs

# runsvdir in a session of its own: Ctrl-C reaches only this script. -P puts
# every runsv in a session of its own too.
cd "$svdir"
# runsvdir reads a service directory changed within the current second only
# a second later (a change later in that second would go unseen otherwise).
# Every service is written by now and nothing changes there while the
# station runs: the directory is dated a second back, and read at once.
touch -d "@$((EPOCHSECONDS - 1))" "$svdir"
(
  # The supervisor, and so every program, keeps none of the launcher's own
  # pipes (the pause, the logs the ready line reads).
  for fd in "${ready_fd[@]}" "$pause_fd"; do exec {fd}<&-; done
  exec setsid runsvdir -P "$svdir" </dev/null >>"$root/var/log/runsvdir.log" 2>&1
) &
supervisor_pid=$!
say "supervisor runsvdir started (pid $supervisor_pid) over $svdir"

for ((i = 0; i < 3000; i++)); do
  ((stop_asked)) && exit 0
  [ -S "$sock" ] && break
  pause 0.02
done
[ -S "$sock" ] || { say "the bus broker did not create $sock: see $root/var/log/ubusd.log"; exit 1; }
say "station $STATION_HOSTNAME runs under $root; Ctrl-C stops it"
say "logs: $root/var/log/<name>.log; control: scripts/station-control.sh (STATION_RUN_ROOT=$root)"
if ((!cs)) && [ -z "$cs_url" ] && [ -d "$svdir/talvendv16" ]; then
  say "no central system (--no-cs): the backend link keeps its messages for one and says once that it cannot reach it"
fi

# From here on the launcher waits for one of its children to end or a
# signal to arrive, and starts nothing: the supervisor, the ready line's
# watcher, the process to watch (tail checks it once a second) and the
# waker.
live=("$supervisor_pid")
if [ -n "$ready_mode" ]; then
  watch_ready &
  ready_pid=$!
  live+=("$ready_pid")
  close_ready_logs
fi
if [ -n "$watch_pid" ]; then
  tail --pid="$watch_pid" -f /dev/null &
  watcher_pid=$!
  live+=("$watcher_pid")
fi
# The waker, which a signal ends (see the trap above).
sleep infinity </dev/null &
waker=$!
live+=("$waker")
while :; do
  ended='' waited=0
  ((stop_asked)) && exit 0
  wait -n -p ended "${live[@]}" || waited=$?
  ((stop_asked)) && exit 0
  case $ended in
    '')
      # Interrupted by a signal, or none of them is a child any more.
      ((waited != 127)) || { say "the supervisor is gone: stopping"; exit 1; }
      ;;
    "$supervisor_pid")
      say "the supervisor ended: stopping"
      supervisor_pid=''
      exit 1
      ;;
    "$watcher_pid")
      watcher_pid=''
      say "process $watch_pid ended: stopping"
      exit 0
      ;;
    "$ready_pid")
      ready_pid=''
      live=("$supervisor_pid" "$waker" ${watcher_pid:+"$watcher_pid"})
      ;;
  esac
done
