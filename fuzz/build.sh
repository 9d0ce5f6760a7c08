#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, apart from the CMake build (which uses g++).
# Output: $FUZZ_BUILD (default build-fuzz/) with decode_fuzzer and roundtrip_fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${FUZZ_BUILD:-build-fuzz}
cxx=${FUZZ_CXX:-clang++}
mkdir -p "$out/obj"

flags=(-std=c++20 -g -O2 -fno-omit-frame-pointer -fno-strict-aliasing
       -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -Icompression -Wall -Wextra)

lib_objs=()
for src in qklib blocksort compress decompress huffman crctable randtable; do
  obj="$out/obj/$src.o"
  if [ ! -f "$obj" ] || [ "compression/$src.cpp" -nt "$obj" ] ||
     [ compression/qklib_private.h -nt "$obj" ] || [ compression/qklib.h -nt "$obj" ]; then
    "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link ${FUZZ_LIB_FLAGS--fno-sanitize-coverage=trace-cmp} -c "compression/$src.cpp" -o "$obj"
  fi
  lib_objs+=("$obj")
done

for target in decode roundtrip; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "fuzz/${target}_fuzzer.cpp" "${lib_objs[@]}" \
    -o "$out/${target}_fuzzer"
done
echo "fuzzers in $out/"
