#!/usr/bin/env bash
# Configures the project with the sanitizers and without the fuzz harnesses
# (only the folders the JSON reader needs), builds the JSON reader's tests
# and runs them with UBSan stopping at its first report.
#   sanitized_build.sh <source dir> <build dir> <C compiler> <C++ compiler>
set -euo pipefail
src=$1 build=$2 cc=$3 cxx=$4
CC=$cc CXX=$cxx cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DSTATION_SANITIZE=ON -DSTATION_FUZZ=OFF -DSTATION_TESTS=ON -DSTATION_BENCH=OFF \
  "-DSTATION_ONLY=platform/root;platform/log;runtime/json" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target runtime_json_test
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1 \
  "$build/runtime/json/runtime_json_test"
