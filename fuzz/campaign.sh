#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A fuzzing campaign: builds the libFuzzer targets (fuzz/build.sh), runs all of
# them at once, each for FUZZ_SECONDS with FUZZ_JOBS parallel workers, on its
# seeds (fuzz/seeds/TARGET) and past findings (fuzz/findings/TARGET), then
# prints one line per target: executions, the coverage of everything its
# corpus now holds (libFuzzer's cov: edges and ft: features), and findings.
# `make fuzz` and fuzz/run-ci.sh call it; fuzz/merge.sh takes the grown
# corpora back into the seed folders.
#
#   fuzz/campaign.sh [TARGET...]     default: every target the build makes
# Environment:
#   FUZZ_SECONDS=60   seconds each worker runs
#   FUZZ_JOBS=1       workers per target (CPU time = targets x jobs x seconds)
#   FUZZ_BUILD=build-fuzz, FUZZ_WORK=fuzz/corpus-work
#
# The grown corpus, the logs and any crash, leak, timeout or out-of-memory
# input land in $FUZZ_WORK/TARGET/ (not kept in git). The exit status is 1 if
# any target found something or failed to run. Copy a finding worth keeping
# to fuzz/findings/TARGET/, named for what it shows: the test suite replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
work_root=${FUZZ_WORK:-fuzz/corpus-work}
case $work_root in /*) ;; *) work_root=$root/$work_root ;; esac

./fuzz/build.sh
bin=$(cd "${FUZZ_BUILD:-build-fuzz}/fuzz" && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$bin"/*_fuzzer; do targets+=("$(basename "$f" _fuzzer)"); done
fi
for t in "${targets[@]}"; do
  [ -x "$bin/${t}_fuzzer" ] || { echo "campaign: no target $t in $bin" >&2; exit 2; }
done

# Each target's corpus folders: the grown one first (where libFuzzer writes),
# then the repository's seeds and findings where they exist.
corpus_dirs() {
  local t=$1
  echo "$work_root/$t/corpus"
  for d in "$root/fuzz/seeds/$t" "$root/fuzz/findings/$t"; do
    [ -d "$d" ] && echo "$d"
  done
  return 0
}

mkdir -p "$work_root"
stamp=$work_root/.started
touch "$stamp"
declare -A pid
echo "== fuzzing ${targets[*]}: ${seconds}s, $jobs worker(s) each"
for t in "${targets[@]}"; do
  work=$work_root/$t
  mkdir -p "$work/corpus" "$work/artifacts"
  rm -f "$work"/fuzz-*.log "$work/run.log"
  mapfile -t dirs < <(corpus_dirs "$t")
  extra=()
  # Parallel workers share the grown corpus and log to fuzz-N.log in $work.
  [ "$jobs" -gt 1 ] && extra=(-jobs="$jobs" -workers="$jobs")
  (cd "$work" && exec "$bin/${t}_fuzzer" -max_total_time="$seconds" -rss_limit_mb=2560 -timeout=60 \
    -artifact_prefix="$work/artifacts/" -print_final_stats=1 "${extra[@]}" "${dirs[@]}" \
    >"$work/run.log" 2>&1) &
  pid[$t]=$!
done

declare -A status
for t in "${targets[@]}"; do
  if wait "${pid[$t]}"; then status[$t]=0; else status[$t]=$?; fi
done

summary=$work_root/summary.txt
failed=()
printf '%-10s %8s %7s %12s %7s %8s %7s  %s\n' target seconds workers executions cov ft corpus findings >"$summary"
for t in "${targets[@]}"; do
  work=$work_root/$t
  # Parallel workers each log their own stats, which the main log repeats.
  logs=()
  for f in "$work"/fuzz-*.log; do [ -f "$f" ] && logs+=("$f"); done
  [ ${#logs[@]} -gt 0 ] || logs=("$work/run.log")
  execs=$(awk '/^stat::number_of_executed_units:/ { n += $2 } END { print n + 0 }' "${logs[@]}")
  # One pass over everything the target now holds gives its coverage.
  mapfile -t dirs < <(corpus_dirs "$t")
  inited=$("$bin/${t}_fuzzer" -runs=0 -rss_limit_mb=2560 -timeout=60 "${dirs[@]}" 2>&1 |
    grep -m1 'INITED cov:' || true)
  cov=$(echo "$inited" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$inited" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
  files=$(find "$work/corpus" -type f | wc -l)
  found=$(find "$work/artifacts" -type f -newer "$stamp" \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
  count=$(printf '%s' "$found" | grep -c . || true)
  note=$count
  if [ "$count" -gt 0 ]; then
    note="$count: $(echo "$found" | xargs -n1 basename | paste -sd ' ')"
    failed+=("$t")
  elif [ "${status[$t]}" -ne 0 ]; then
    note="0 (the fuzzer exited with status ${status[$t]}; see $work/run.log)"
    failed+=("$t")
  fi
  printf '%-10s %8s %7s %12s %7s %8s %7s  %s\n' "$t" "$seconds" "$jobs" "$execs" "${cov:-?}" "${ft:-?}" \
    "$files" "$note" >>"$summary"
done
cat "$summary"
echo "(corpus: inputs grown in $work_root/TARGET/corpus; findings in $work_root/TARGET/artifacts)"

if [ ${#failed[@]} -gt 0 ]; then
  for t in "${failed[@]}"; do
    # The log of the worker that failed, else the main one.
    log=$(grep -l -E '==ERROR|^SUMMARY: |deadly signal|out-of-memory|-timeout' \
      "$work_root/$t"/fuzz-*.log 2>/dev/null | head -n 1 || true)
    echo "== $t: the end of ${log:-$work_root/$t/run.log}"
    tail -n 40 "${log:-$work_root/$t/run.log}"
  done
  exit 1
fi
