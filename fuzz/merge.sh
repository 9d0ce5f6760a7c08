#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Takes what a campaign grew back into the repository's seed folders: for each
# target, libFuzzer's -merge=1 adds to fuzz/seeds/TARGET only those inputs of
# $FUZZ_WORK/TARGET/corpus that reach program edges the seeds do not, smaller
# ones first. Hit counts are left out of the comparison (-use_counters=0): with
# them nearly every grown input would count as new, and the seed folders are
# meant to stay small. `make fuzz-merge` calls it.
#
#   fuzz/merge.sh [TARGET...]        default: every target with a grown corpus
#
# The test suite replays every seed, so run `make test test-san` before
# committing the new files (named by libFuzzer after their SHA-1).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work_root=${FUZZ_WORK:-fuzz/corpus-work}
case $work_root in /*) ;; *) work_root=$root/$work_root ;; esac

./fuzz/build.sh >/dev/null
bin=$(cd "${FUZZ_BUILD:-build-fuzz}/fuzz" && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$work_root"/*/corpus; do
    [ -d "$d" ] && targets+=("$(basename "$(dirname "$d")")")
  done
fi
[ ${#targets[@]} -gt 0 ] || { echo "merge: no grown corpus under $work_root; run make fuzz first" >&2; exit 2; }

# The reader's fuzz target refuses allocations above a few megabytes, but its
# replay in the test suite does not: an instance whose header asks for more
# trips or connections than the file has bytes (so more records than it can
# hold) would make the sanitizer build of the suite try to allocate gigabytes.
# Such inputs are left out; small headers reach the same refusals.
reader_input_fits() {
  awk -v size="$(stat -c %s "$1")" '
    NR == 1 {
      line = $0
      n = 0
      while (n < 2) {
        sub(/^[ \t\v\f\r]+/, "", line)
        if (!match(line, /^[+-]?[0-9]+/)) break
        v[++n] = substr(line, 1, RLENGTH) + 0
        line = substr(line, RLENGTH + 1)
      }
      big = (n == 2 && (v[1] > size || v[2] > size))
      exit
    }
    END { exit big ? 1 : 0 }' "$1"
}

folder_size() { find "$1" -type f -printf '%s\n' | awk '{ n++; b += $1 } END { printf "%d files, %d bytes", n, b }'; }

for t in "${targets[@]}"; do
  grown=$work_root/$t/corpus
  seeds=$root/fuzz/seeds/$t
  [ -x "$bin/${t}_fuzzer" ] || { echo "merge: no target $t in $bin" >&2; exit 2; }
  [ -d "$grown" ] || { echo "merge: no grown corpus for $t in $grown" >&2; exit 2; }
  mkdir -p "$seeds"
  candidates=$(mktemp -d)
  trap 'rm -rf "$candidates"' EXIT
  skipped=0
  for f in "$grown"/*; do
    [ -f "$f" ] || continue
    if [ "$t" = reader ] && ! reader_input_fits "$f"; then
      skipped=$((skipped + 1))
      continue
    fi
    cp "$f" "$candidates/"
  done
  before=$(folder_size "$seeds")
  "$bin/${t}_fuzzer" -merge=1 -use_counters=0 -rss_limit_mb=2560 -timeout=60 "$seeds" "$candidates" \
    >"$work_root/$t/merge.log" 2>&1 ||
    { tail -n 20 "$work_root/$t/merge.log" >&2; echo "merge: $t failed" >&2; exit 1; }
  rm -rf "$candidates"
  trap - EXIT
  left_out=""
  [ "$skipped" -gt 0 ] && left_out=", $skipped with oversized headers left out"
  echo "$t: seeds had $before, now $(folder_size "$seeds") ($(find "$grown" -type f | wc -l) grown inputs offered$left_out)"
done
echo "new seeds are untracked files under fuzz/seeds/: see git status; run make test test-san before committing"
