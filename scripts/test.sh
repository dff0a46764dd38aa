#!/usr/bin/env bash
# Installs what is needed, builds everything once with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer (the fuzz harnesses with
# libFuzzer, from the same tree) and runs every test and harness.
#
#   scripts/test.sh [<ctest regex>]
#     with a regex (matched against Suite.Case and fuzz.<name>, as ctest -R
#     does): builds only the test programs whose tests match and runs those
#     tests; a regex that names no test stops at once
#     (scripts/test-programs.py --list lists every name)
#   CMAKE_BUILD_PARALLEL_LEVEL  compile jobs at once (default: one per core)
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-} in
  -h | --help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  -*) echo "test.sh: unknown option $1" >&2; echo "usage: test.sh [<ctest regex>]" >&2; exit 2 ;;
esac
(($# <= 1)) || { echo "usage: test.sh [<ctest regex>]" >&2; exit 2; }
regex=${1:-}
# A regex that names no test stops here, before the hour of a first build.
if [ -n "$regex" ] && [ -x /usr/bin/python3 ]; then
  /usr/bin/python3 scripts/test-programs.py --check "$regex" build/asan || exit 2
fi
bash scripts/install-deps.sh

build=build/asan
# A tree configured with another compiler is configured anew.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DSTATION_SANITIZE=ON -DSTATION_FUZZ=ON -DSTATION_WERROR=ON -DSTATION_TESTS=ON -DSTATION_BENCH=ON >/dev/null
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
if [ -n "$regex" ]; then
  targets=$(/usr/bin/python3 scripts/test-programs.py "$build" "$regex")
  if [ -n "$targets" ]; then
    echo "test.sh: building $targets" >&2
    # shellcheck disable=SC2086
    cmake --build "$build" -j "$jobs" --target $targets
  else
    echo "test.sh: no test source names a test matching '$regex': building everything" >&2
    cmake --build "$build" -j "$jobs"
  fi
else
  cmake --build "$build" -j "$jobs"
fi

# The station's release tree still builds: gcc, Release, tests off, as
# scripts/run-station.sh and the README build it. The tree above is clang
# with the tests and would not notice a gcc-only error, an NDEBUG-only error
# or a target that needs the tests; with -Werror, as the README's build
# must print no warning. Full runs only.
if [ -z "$regex" ]; then
  release=build/release-check
  if [ -f "$release/CMakeCache.txt" ] && ! grep -Eq '^CMAKE_CXX_COMPILER:[A-Z]*=(.*/)?g\+\+$' "$release/CMakeCache.txt"; then
    rm -rf "$release"
  fi
  CC=gcc CXX=g++ cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTATION_TESTS=OFF \
    -DSTATION_WERROR=ON >/dev/null
  cmake --build "$release" -j "$jobs"
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The schemas and other data the tests read come from the install step.
export STATION_SOURCE_DIR="$PWD"
cd "$build"
if [ -n "$regex" ]; then
  # The placeholders of the programs left unbuilt are not run.
  exec ctest -R "$regex" -E '_NOT_BUILT$' --no-tests=error --output-on-failure -j "$(nproc)" --timeout 300
fi
# Every test once: a test that fails is a fault to mend, never run again.
# The process tests wait on their daemons most of the time: twice as many
# tests as cores keep the cores busy.
ctest --output-on-failure -j "$(( $(nproc) * 2 ))" --timeout 300
