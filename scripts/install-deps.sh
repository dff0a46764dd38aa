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

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js (with npm) for the pinned data and test packages; any Node.js 18+ will do.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "updating the Debian package lists (apt-get update; it waits on the package mirrors)"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages pinned by package-lock.json, installed only when the lock changed.
if [ -f package.json ]; then
  stamp=node_modules/.station-lock
  if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
    # What npm's cache holds is taken from there without asking the
    # registry first, so an unreachable registry costs nothing when the cache
    # has every package of the lock.
    echo "installing the npm packages of package-lock.json (npm ci; it fetches from the registry what its cache lacks)"
    npm ci --prefer-offline --no-audit --no-fund --loglevel=error
    cp package-lock.json "$stamp"
  fi
fi
