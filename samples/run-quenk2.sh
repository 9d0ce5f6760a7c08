#!/usr/bin/env bash
# Compresses the bundled sample text with the compression library and prints
# the sizes, at the fastest and the strongest level.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
demo="$BUILD/compression/qkdemo"
if [ ! -x "$demo" ]; then
  echo "run-quenk2.sh: $demo not built; run 'make build' first" >&2
  exit 1
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for level in 1 9; do
  "$demo" "-$level" samples/sample.txt "$out"
done
