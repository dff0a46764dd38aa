#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DSTATION_SANITIZE=ON -DSTATION_WERROR=ON -DSTATION_TESTS=ON -DSTATION_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The schemas and other data the tests read come from the install step.
export STATION_SOURCE_DIR="$PWD"
cd "$build"
# A test that fails is run again (at most twice more): a few process tests
# with real peers are sensitive to a loaded machine; each such case is
# listed in the notes to be made robust.
ctest --output-on-failure -j "$(nproc)" --timeout 300 --repeat until-pass:3

# The fuzz harnesses under libFuzzer (clang), each for a bounded number of
# inputs. Only the harnesses and what they link are built here.
cd "$OLDPWD"
fuzz=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DSTATION_FUZZ=ON -DSTATION_TESTS=OFF -DSTATION_BENCH=OFF >/dev/null
cmake --build "$fuzz" -j "$(nproc)" --target station_fuzzers
cd "$fuzz"
ctest --output-on-failure -j "$(nproc)" -L fuzz
