#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The compressor's main job on the bundled sample text: compress it, test the
# compressed file and decompress it again, each verbosely, then show that the
# result equals the original. Works on a copy in a temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
BUILD=${BUILD:-build}
case $BUILD in /*) ;; *) BUILD=$root/$BUILD ;; esac
prog="$BUILD/quenk2/quenk2_prog"
if [ ! -x "$prog" ]; then
  echo "run-quenk2.sh: $prog not built; run 'make build' first" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp samples/sample.txt "$work/sample.txt"
cd "$work"

echo "== compress (quenk2_prog -v sample.txt)"
"$prog" -v sample.txt 2>&1
echo "== test (quenk2_prog -tv sample.txt.qk2)"
"$prog" -tv sample.txt.qk2 2>&1
echo "== decompress (unquenk2 -v sample.txt.qk2)"
"$(dirname "$prog")/unquenk2" -v sample.txt.qk2 2>&1
echo "== compare with the original"
ls -l sample.txt
if cmp sample.txt "$root/samples/sample.txt"; then
  echo "sample.txt: identical to the original ($(wc -c < sample.txt) bytes)"
else
  echo "sample.txt: DIFFERS from the original" >&2
  exit 1
fi
