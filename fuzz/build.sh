#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, apart from the CMake build (which uses g++).
# Output: $FUZZ_BUILD (default build-fuzz/) with decode_fuzzer, roundtrip_fuzzer,
# blocksort_fuzzer and reader_fuzzer (the optimizer's instance reader).
set -euo pipefail
cd "$(dirname "$0")/.."

out=${FUZZ_BUILD:-build-fuzz}
cxx=${FUZZ_CXX:-clang++}
mkdir -p "$out/obj"

flags=(-std=c++20 -g -O2 -fno-omit-frame-pointer -fno-strict-aliasing
       -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -Icompression -Wall -Wextra)

lib_objs=()
for src in qklib qklib_output qklib_handles blocksort blocksort_main blocksort_fallback induced_sort compress decompress \
           huffman crctable randtable; do
  obj="$out/obj/$src.o"
  if [ ! -f "$obj" ] || [ "compression/$src.cpp" -nt "$obj" ] ||
     [ -n "$(find compression -name '*.h' -newer "$obj")" ]; then
    "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link ${FUZZ_LIB_FLAGS--fno-sanitize-coverage=trace-cmp} -c "compression/$src.cpp" -o "$obj"
  fi
  lib_objs+=("$obj")
done

for target in decode roundtrip blocksort; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "fuzz/${target}_fuzzer.cpp" "${lib_objs[@]}" \
    -o "$out/${target}_fuzzer"
done
# The optimizer's sources with their own include path, and with comparisons
# traced: the reader compares numbers against counts and limits, which the
# fuzzer must learn to get past.
rovan_flags=(-std=c++20 -g -O2 -fno-omit-frame-pointer -fsanitize=address,undefined
             -fno-sanitize-recover=undefined -Ioptimizer -Wall -Wextra)
rovan_objs=()
for src in readmin pstart rovanutil; do
  obj="$out/obj/rovan-$src.o"
  if [ ! -f "$obj" ] || [ "optimizer/$src.cpp" -nt "$obj" ] || [ optimizer/rovan.h -nt "$obj" ]; then
    "$cxx" "${rovan_flags[@]}" -fsanitize=fuzzer-no-link -c "optimizer/$src.cpp" -o "$obj"
  fi
  rovan_objs+=("$obj")
done
# The target caps the reader's allocations through these two wrappers.
"$cxx" "${rovan_flags[@]}" -fsanitize=fuzzer -Wl,--wrap=calloc,--wrap=aligned_alloc \
  fuzz/reader_fuzzer.cpp "${rovan_objs[@]}" -o "$out/reader_fuzzer"
echo "fuzzers in $out/"
