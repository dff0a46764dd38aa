#!/bin/sh
# Runs a code generator with its output (banners, licence text, notes) kept
# in a log file, shown only when the generator fails.
#
#   quiet-run.sh <log file> <program> <arguments>...
log=$1
shift
"$@" >"$log" 2>&1 && exit 0
status=$?
cat "$log" >&2
echo "$*: failed with status $status; its output is in $log" >&2
exit "$status"
