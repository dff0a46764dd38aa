#!/usr/bin/env bash
# Installs every Debian package the project builds, tests or runs with, and
# the pinned npm packages of package.json. Idempotent; quick when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # build
  build-essential cmake ninja-build ccache pkg-config
  # fuzz build: clang with libFuzzer and its sanitizer runtimes
  clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libuv1-dev rapidjson-dev nlohmann-json3-dev libgraphviz-dev uuid-dev zlib1g-dev libcsv-dev
  libcurl4-openssl-dev libmodbus-dev libmosquitto-dev
  # OCPP-J WebSocket client on the libuv loop
  libwebsockets-dev libwebsockets-evlib-uv
  # OCPP over SOAP: the gSOAP code generators and runtime (code generated at build time)
  gsoap libgsoap-dev
  # test peers and helpers
  python3 python3-jsonschema python3-lxml procps socat
  # HTTP(S), proxy and FTP peers of the file transfers; test certificates
  openssl tinyproxy python3-pyftpdlib
  # the software update's downloads and its signed-image checks
  curl wget gnupg gpgv
  # Modbus masters (python3-pymodbus needs serial-asyncio)
  mbpoll python3-pymodbus python3-serial python3-serial-asyncio
  # signing meter of the power-meter tests
  python3-cryptography
  # MQTT broker, clients and the provisioning responder
  mosquitto mosquitto-clients python3-paho-mqtt
  # supervisor of the simulated station
  runit
)

# One query for every package (one call per package costs seconds on a busy
# machine); a package dpkg does not know is not in its answer.
declare -A installed=()
while read -r p status; do
  [ "$status" != "install ok installed" ] || installed[${p%%:*}]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || :)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
# Node.js (with npm) for the pinned data and test packages; any Node.js 18+ will do.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

# A step that fails ends the install with one line: what failed and what to do.
failed() { echo "install-deps.sh: $*" >&2; exit 1; }

if [ ${#missing[@]} -gt 0 ]; then
  # Nothing is said of an install that cannot happen: root (or sudo) first.
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 ||
      failed "the Debian packages ${missing[*]} are missing and installing them needs root, and sudo is not installed: start again as root (or have root run scripts/install-deps.sh once)"
    sudo true ||
      failed "the Debian packages ${missing[*]} are missing and installing them needs root, which sudo refused: start again as root or as a user who may use sudo (or have root run scripts/install-deps.sh once)"
    SUDO="sudo"
  fi
  echo "installing: ${missing[*]}"
  echo "updating the Debian package lists (apt-get update; it waits on the package mirrors)"
  $SUDO apt-get update -qq ||
    failed "apt-get update failed (the lines above say why): the Debian mirrors of /etc/apt/sources.list must be reachable; connect to the network or name a reachable mirror, then start again"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
    failed "apt-get install ${missing[*]} failed (the lines above say why); fix that, then start again"
fi

# npm packages pinned by package-lock.json, installed only when the lock changed.
if [ -f package.json ]; then
  stamp=node_modules/.station-lock
  if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
    # What npm's cache holds is taken from there without asking the
    # registry first, so an unreachable registry costs nothing when the cache
    # has every package of the lock. When it lacks some, an unreachable
    # registry fails after one quick retry rather than npm's minute of them.
    echo "installing the npm packages of package-lock.json (npm ci; it fetches from the registry what its cache lacks)"
    npm_log=$(mktemp "${TMPDIR:-/tmp}/station-npm.XXXXXX")
    if ! npm ci --prefer-offline --no-audit --no-fund --loglevel=error --fetch-retries=1 \
      --fetch-retry-mintimeout=1000 --fetch-retry-maxtimeout=2000 --fetch-timeout=20000 >"$npm_log" 2>&1; then
      code=$(sed -n 's/^npm \(ERR!\|error\) code \([A-Z_0-9]*\).*/\2/p' "$npm_log" | head -1)
      path=$(sed -n 's/^npm \(ERR!\|error\) path \(.*\)/\2/p' "$npm_log" | head -1)
      case $code in
        ECONNREFUSED | ENOTFOUND | EAI_AGAIN | ETIMEDOUT | ECONNRESET | ENETUNREACH | EHOSTUNREACH | ENOTCACHED | ERR_SOCKET_TIMEOUT)
          failed "npm ci failed ($code): the npm registry $(npm config get registry 2>/dev/null) cannot be reached and npm's cache $(npm config get cache 2>/dev/null) lacks packages of package-lock.json; connect to the network, name a reachable registry (npm config set registry <url>) or fill the cache (npm cache add <package>@<version> where the registry is reachable), then start again (npm's output: $npm_log)" ;;
        EACCES | EPERM)
          failed "npm ci failed ($code): ${path:-a file it needs} is not writable by $(id -un); make npm's cache ($(npm config get cache 2>/dev/null)) and $PWD/node_modules yours (chown -R $(id -un) <path>) or start again as their owner (npm's output: $npm_log)" ;;
        *)
          failed "npm ci failed${code:+ ($code)}: npm's output is in $npm_log; fix what it names, then start again" ;;
      esac
    fi
    rm -f "$npm_log"
    cp package-lock.json "$stamp"
  fi
fi
