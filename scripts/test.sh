#!/usr/bin/env bash
# Installs what is needed, builds everything once with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer (the fuzz harnesses with
# libFuzzer, from the same tree) and runs every test and harness.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=build/asan
# A tree configured with another compiler is configured anew.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DSTATION_SANITIZE=ON -DSTATION_FUZZ=ON -DSTATION_WERROR=ON -DSTATION_TESTS=ON -DSTATION_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The schemas and other data the tests read come from the install step.
export STATION_SOURCE_DIR="$PWD"
cd "$build"
# Every test once: a test that fails is a fault to mend, never run again.
# The process tests wait on their daemons most of the time: twice as many
# tests as cores keep the cores busy.
ctest --output-on-failure -j "$(( $(nproc) * 2 ))" --timeout 300
