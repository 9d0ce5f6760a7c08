#!/usr/bin/env bash
# Short bounded fuzzing for CI: builds the libFuzzer targets and runs each
# for FUZZ_SECONDS (default 60) on its seed corpus and past findings. The
# growing corpus and any crash artifacts land in fuzz/corpus-work/<target>/
# (not kept in git); a crash fails the run. Copy a crash input worth keeping
# to fuzz/findings/<target>/ so that the test suite replays it. A longer
# campaign is the same command with a larger FUZZ_SECONDS, optionally with
# FUZZ_JOBS parallel workers per target.
set -euo pipefail
cd "$(dirname "$0")/.."

# clang with its fuzzer runtime; Debian 12 keeps the runtime in a package of its own.
need=()
if ! command -v clang++ >/dev/null 2>&1; then
  need+=(clang libclang-rt-14-dev)
elif [ ! -f "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
  need+=(libclang-rt-14-dev)
fi
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${need[@]}"
fi

./fuzz/build.sh
root=$(pwd)
out=$(cd "${FUZZ_BUILD:-build-fuzz}/fuzz" && pwd)
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}

for target in decode roundtrip blocksort reader; do
  # Each target runs in its own folder, where parallel workers keep their logs.
  work=$root/fuzz/corpus-work/$target
  mkdir -p "$work/corpus" "$work/artifacts" "$root/fuzz/findings/$target"
  echo "== fuzzing $target for ${seconds}s"
  extra=()
  if [ "$jobs" -gt 1 ]; then extra=(-jobs="$jobs" -workers="$jobs"); fi
  (cd "$work" && "$out/${target}_fuzzer" -max_total_time="$seconds" -rss_limit_mb=2560 -timeout=60 \
    -artifact_prefix="$work/artifacts/" -print_final_stats=1 "${extra[@]}" \
    "$work/corpus" "$root/fuzz/seeds/$target" "$root/fuzz/findings/$target")
done
