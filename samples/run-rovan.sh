#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The optimizer's main job on the bundled sample timetable (200 trips, made with
# `gen_timetable --trips 200 --seed 1`): solve it, show the report, then a
# summary and the first circulations of the solution file rovan.out. Runs in a
# temporary directory, so no rovan.out is left behind.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
BUILD=${BUILD:-build}
case $BUILD in /*) ;; *) BUILD=$root/$BUILD ;; esac
prog="$BUILD/optimizer/rovan_prog"
if [ ! -x "$prog" ]; then
  echo "run-rovan.sh: $prog not built; run 'make build' first" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp samples/timetable-200.txt "$work/timetable-200.txt"
cd "$work"

echo "== solve (rovan_prog timetable-200.txt)"
"$prog" timetable-200.txt
echo "== rovan.out: $(grep -c '^()$' rovan.out) circulations serving $(grep -c '^[0-9]' rovan.out) trips," \
     "$(grep -c '^\*\*\*$' rovan.out) steps over generated connections; the first three:"
awk '/^\(\)$/ { if (++n > 3) exit } { print }' rovan.out
