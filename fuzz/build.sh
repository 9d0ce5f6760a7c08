#!/usr/bin/env bash
# Builds the libFuzzer targets: a CMake build with clang and -DQK_FUZZ=ON in
# $FUZZ_BUILD (default build-fuzz/), which compiles the library and the
# optimizer's parts from their own CMake targets. The targets land in
# $FUZZ_BUILD/fuzz/: decode_fuzzer, roundtrip_fuzzer, blocksort_fuzzer and
# reader_fuzzer (the optimizer's instance reader).
set -euo pipefail
cd "$(dirname "$0")/.."

out=${FUZZ_BUILD:-build-fuzz}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -gt 8 ] && jobs=8
CC=${FUZZ_CC:-clang} CXX=${FUZZ_CXX:-clang++} \
  cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_FUZZ=ON -DQK_BUILD_TESTS=OFF >/dev/null
cmake --build "$out" --target fuzzers -j "$jobs"
echo "fuzzers in $out/fuzz/"
