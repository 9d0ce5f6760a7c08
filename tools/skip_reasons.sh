#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints why tests were skipped in the last CTest run of a build folder: the
# reason each skipped test gave (GoogleTest's "Skipped" line, or a package
# test's "skipped:" line), grouped, with the number of tests that gave it.
# `make test` and its siblings print it under CTest's summary.
#   tools/skip_reasons.sh BUILD_DIR
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '
  /: Skipped$/ { getline reason; count[reason]++; next }
  /^package test .* skipped: / { sub(/^.* skipped: /, ""); count[$0]++ }
  END {
    for (r in count) lines++
    if (lines > 0) print "Why tests were skipped:"
    for (r in count) printf "  %3d test%s: %s\n", count[r], count[r] == 1 ? " " : "s", r
  }
' "$log"
