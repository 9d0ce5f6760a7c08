#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets: a CMake build with clang and -DQK_FUZZ=ON in
# $FUZZ_BUILD (default build-fuzz/), which compiles the library and the
# optimizer's parts from their own CMake targets. The targets land in
# $FUZZ_BUILD/fuzz/: decode_fuzzer, decode_threads_fuzzer, roundtrip_fuzzer, blocksort_fuzzer and
# reader_fuzzer (the optimizer's instance reader). Installs clang and its
# fuzzer runtime where they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

cc=${FUZZ_CC:-clang}
cxx=${FUZZ_CXX:-clang++}
# Debian 12 keeps clang's fuzzer runtime in a package of its own.
need=()
if ! command -v "$cxx" >/dev/null 2>&1; then
  need+=(clang libclang-rt-14-dev)
elif [ ! -f "$("$cxx" -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
  need+=(libclang-rt-14-dev)
fi
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi

out=${FUZZ_BUILD:-build-fuzz}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -gt 8 ] && jobs=8
CC=$cc CXX=$cxx cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_FUZZ=ON -DQK_BUILD_TESTS=OFF \
  >/dev/null
cmake --build "$out" --target fuzzers -j "$jobs" -- --no-print-directory
echo "fuzzers in $out/fuzz/"
