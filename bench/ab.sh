#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares the compression library of two or more revisions in one process
# (see ab_compare.cpp): builds each revision's library as a shared object
# under $BUILD/ab/, then times them against each other, round by round.
#
#   bench/ab.sh [-d] [-s] [-l LEVEL] [-r ROUNDS] REV REV... [-- FILE...]
#
# -d times decompression (fast mode), -s decompression in small mode.
# REV is anything git names a commit by, or "." for the working tree. Without
# files it reads the shared corpus beside the repository. The first revision
# is the reference: ratios are to it, and every other revision's output must
# equal its output byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD:-build}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
AB=$BUILD/ab
CXX=${CXX:-c++}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

options=()
while [ $# -gt 0 ]; do
  case $1 in
    -d | -s) options+=("$1"); shift ;;
    -l | -r) options+=("$1" "$2"); shift 2 ;;
    *) break ;;
  esac
done
revs=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do revs+=("$1"); shift; done
[ $# -gt 0 ] && shift
if [ ${#revs[@]} -lt 2 ]; then
  echo "usage: bench/ab.sh [-d] [-s] [-l LEVEL] [-r ROUNDS] REV REV... [-- FILE...]" >&2
  exit 2
fi
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  for f in "$ROOT"/../shared/corpus/*; do
    case $(basename "$f") in *.md | SHA256SUMS) continue ;; esac
    [ -f "$f" ] && files+=("$f")
  done
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "bench/ab.sh: no files given and no corpus at ../shared/corpus" >&2
  exit 2
fi

mkdir -p "$AB"
libs=()
for rev in "${revs[@]}"; do
  if [ "$rev" = "." ]; then
    name=worktree
  else
    commit=$(git rev-parse --verify --quiet "$rev^{commit}") ||
      { echo "bench/ab.sh: no revision $rev" >&2; exit 2; }
    name=$(git rev-parse --short "$commit")
  fi
  dir=$AB/$name
  mkdir -p "$dir"
  # A commit's library is built once; the working tree every time.
  if [ "$rev" = "." ] || [ ! -f "$dir/libqk2.so" ]; then
    src=$ROOT
    if [ "$rev" != "." ]; then
      src=$dir/src
      rm -rf "$src"
      mkdir -p "$src"
      git archive "$commit" | tar -x -C "$src"
    fi
    # The library alone, compiled as the Release build compiles it, position
    # independent so that it can become a shared object.
    cmake -S "$src" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DQK_BUILD_TESTS=OFF \
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON >"$dir/build.log" 2>&1 &&
      cmake --build "$dir/build" --target qk2 -j "$JOBS" >>"$dir/build.log" 2>&1 &&
      "$CXX" -shared -o "$dir/libqk2.so" -Wl,--whole-archive "$dir/build/compression/libqk2.a" \
        -Wl,--no-whole-archive >>"$dir/build.log" 2>&1 ||
      { tail -n 20 "$dir/build.log" >&2; echo "bench/ab.sh: $rev does not build" >&2; exit 2; }
  fi
  libs+=("$dir/libqk2.so")
done

"$CXX" -std=c++20 -O2 -Wall -Wextra -o "$AB/ab_compare" "$ROOT/bench/ab_compare.cpp" -ldl
"$AB/ab_compare" "${options[@]}" "${libs[@]}" -- "${files[@]}"
