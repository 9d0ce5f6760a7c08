#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `make bench`: builds Release, builds the harness in bench/ as its own CMake
# project, and measures the compressor and the optimizer beside the tools users
# would pick instead. Tables go to the terminal and, as CSV and text, to
# $BUILD/bench/. It measures and never judges speed, but it fails loudly: the
# exit status is 1, with every problem named on standard error, when the
# harness cannot be built, a library call fails or gives wrong output, a
# contender cannot be measured (not built, not installed, or skipped), a whole-
# process run fails or times out, or rovan_prog's final objective differs
# from LEMON's optimum where its last pass generated no arc.
#
#   bench/run.sh [FILE...]      files for the compressor parts (default: the
#                               shared corpus beside the repository, else a
#                               small generated set)
# Environment:
#   BUILD=build                 main build folder (results in $BUILD/bench)
#   BENCH_QUICK=1               one round of each part and only the two smaller
#                               instances: to try the harness, not for figures
#   BENCH_PARTS="codec proc opt"  which parts to run
#   BENCH_ROUNDS, BENCH_PROC_ROUNDS  rounds in process (default 5) and as
#                               whole processes (default 3)
#   BENCH_TRIPS="1000 5000 10000 20000 25000"  optimizer instance sizes
#   BENCH_CORPUS=DIR            files for the compressor parts (default ../shared/corpus)
#   BENCH_LEMON_TIMEOUT=900     seconds before a LEMON run is stopped
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD:-build}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
OUT=$BUILD/bench
HARNESS=$BUILD/bench-build
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$JOBS" -gt 8 ] && JOBS=8

if [ "${BENCH_QUICK:-0}" = 1 ]; then
  ROUNDS=${BENCH_ROUNDS:-1}
  PROC_ROUNDS=${BENCH_PROC_ROUNDS:-1}
  TRIPS=${BENCH_TRIPS:-"1000 5000"}
else
  ROUNDS=${BENCH_ROUNDS:-5}
  PROC_ROUNDS=${BENCH_PROC_ROUNDS:-3}
  TRIPS=${BENCH_TRIPS:-"1000 5000 10000 20000 25000"}
fi
PARTS=${BENCH_PARTS:-"codec proc opt"}
CORPUS=${BENCH_CORPUS:-$ROOT/../shared/corpus}
LEMON_TIMEOUT=${BENCH_LEMON_TIMEOUT:-900}
START=$(date +%s)
problems=()

say() { printf '\n=== %s (%ss)\n' "$*" "$(( $(date +%s) - START ))"; }
# Named at once and again at the end, where they decide the exit status.
problem() { echo "bench: $*" >&2; problems+=("$*"); }
has_part() { case " $PARTS " in *" $1 "*) return 0 ;; esac; return 1; }

# --- tools the harness needs, from Debian's archive --------------------------
need=()
for pkg in cmake g++ pkg-config zlib1g-dev liblzma-dev libzstd-dev liblemon-dev gzip xz-utils zstd; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  say "installing ${need[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" || {
    echo "bench: cannot install ${need[*]}" >&2; exit 1; }
fi

# --- builds ------------------------------------------------------------------
say "Release build in $BUILD"
mkdir -p "$OUT"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >"$OUT/main-build.log" 2>&1 &&
  cmake --build "$BUILD" -j "$JOBS" --target qk2 quenk2_prog rovan_prog gen_timetable \
    >>"$OUT/main-build.log" 2>&1 || {
    tail -n 20 "$OUT/main-build.log" >&2
    echo "bench: the main build failed" >&2
    exit 1; }

say "harness build in $HARNESS"
cmake -S "$ROOT/bench" -B "$HARNESS" -DCMAKE_BUILD_TYPE=Release -DQK_MAIN_BUILD="$BUILD" >"$HARNESS.log" 2>&1 &&
  cmake --build "$HARNESS" -j "$JOBS" >>"$HARNESS.log" 2>&1 || {
    cat "$HARNESS.log" >&2; echo "bench: the harness does not build" >&2; exit 1; }

QK=$BUILD/quenk2/quenk2_prog
ROVAN=$BUILD/optimizer/rovan_prog
GEN=$BUILD/tools/gen_timetable
echo "  quenk2_prog:   $QK"
echo "  rovan_prog:    $ROVAN"
echo "  gen_timetable: $GEN"

# --- the files the compressor parts read -------------------------------------
FILES=()
if [ $# -gt 0 ]; then
  FILES=("$@")
elif [ -d "$CORPUS" ]; then
  for f in "$CORPUS"/*; do
    case $(basename "$f") in *.md | SHA256SUMS) continue ;; esac
    [ -f "$f" ] && FILES+=("$(cd "$(dirname "$f")" && pwd)/$(basename "$f")")
  done
fi
if [ ${#FILES[@]} -eq 0 ] && has_part proc; then
  # The whole-process part needs files on disk: the same generated set.
  mkdir -p "$OUT/generated"
  "$HARNESS/codec_bench" --write-generated "$OUT/generated" >/dev/null
  GENERATED=("$OUT"/generated/*)
else
  GENERATED=()
fi

# --- (a) compressor in process -----------------------------------------------
if has_part codec; then
  what="${#FILES[@]} files"
  [ ${#FILES[@]} -eq 0 ] && what="the generated set"
  say "compressor in process: $what, $ROUNDS rounds"
  "$HARNESS/codec_bench" --rounds "$ROUNDS" --csv "$OUT/codec.csv" "${FILES[@]}" |
    tee "$OUT/codec.txt"
  [ "${PIPESTATUS[0]}" -eq 0 ] || problem "compressor in process: codec_bench failed (see its messages above)"
fi

# --- (b) compressor as whole processes ---------------------------------------
if has_part proc; then
  PFILES=("${FILES[@]}")
  [ ${#PFILES[@]} -eq 0 ] && PFILES=("${GENERATED[@]}")
  say "compressor as whole processes: ${#PFILES[@]} files, $PROC_ROUNDS rounds"
  P=$OUT/proc
  mkdir -p "$P"
  : >"$P/compress.jobs"
  : >"$P/decompress.jobs"
  tab=$'\t'
  # name bytes file tool-label compressed-suffix compress-command... ; the
  # decompress command is the same program with -d -c on the compressed file.
  for f in "${PFILES[@]}"; do
    name=$(basename "$f")
    bytes=$(stat -c %s "$f")
    for tool in "qk2 -9|${QK:-}|qk2" "gzip -6|$(command -v gzip)|gz" \
                "xz -6|$(command -v xz)|xz" "zstd -19|$(command -v zstd)|zst"; do
      label=${tool%%|*}; rest=${tool#*|}; prog=${rest%%|*}; suffix=${rest#*|}
      level=${label#* }
      dlabel="${label%% *} -d"
      packed="$P/$name.$suffix"
      extra=()
      [ "$suffix" = zst ] && extra=(-q)
      if [ -z "$prog" ]; then
        printf '%s\n' "$name:$label$tab$bytes$tab-$tab-$tab-$tab!n/a" >>"$P/compress.jobs"
        printf '%s\n' "$name:$dlabel$tab$bytes$tab-$tab-$tab-$tab!n/a" >>"$P/decompress.jobs"
        continue
      fi
      printf '%s\n' "$name:$label$tab$bytes$tab-$tab-$tab-$tab$prog$tab$level$tab-c${extra:+$tab${extra[*]}}$tab$f" >>"$P/compress.jobs"
      # The file the decompressors read, made once per run and checked.
      if ! "$prog" "$level" -c "${extra[@]}" "$f" >"$packed" 2>/dev/null; then
        dstate='!err'
      elif ! "$prog" -d -c "${extra[@]}" "$packed" 2>/dev/null | cmp -s - "$f"; then
        dstate='!BAD'
        problem "$label round trip of $name gave wrong output"
      else
        dstate=$prog
      fi
      if [ "$dstate" = "$prog" ]; then
        printf '%s\n' "$name:$dlabel$tab$bytes$tab-$tab-$tab-$tab$prog$tab-d$tab-c${extra:+$tab${extra[*]}}$tab$packed" >>"$P/decompress.jobs"
      else
        printf '%s\n' "$name:$dlabel$tab$bytes$tab-$tab-$tab-$tab$dstate" >>"$P/decompress.jobs"
      fi
    done
  done
  "$HARNESS/proc_bench" --rounds "$PROC_ROUNDS" --csv "$OUT/proc-compress.csv" \
    --title "Compress, whole process (PROG LEVEL -c FILE > /dev/null)" "$P/compress.jobs" |
    tee "$OUT/proc-compress.txt"
  [ "${PIPESTATUS[0]}" -eq 0 ] || problem "compress as whole processes: runs not measured (see proc_bench above)"
  "$HARNESS/proc_bench" --rounds "$PROC_ROUNDS" --csv "$OUT/proc-decompress.csv" \
    --title "Decompress, whole process (PROG -d -c FILE > /dev/null)" "$P/decompress.jobs" |
    tee "$OUT/proc-decompress.txt"
  [ "${PIPESTATUS[0]}" -eq 0 ] || problem "decompress as whole processes: runs not measured (see proc_bench above)"
fi

# --- (c) optimizer ---------------------------------------------------------
# Last figures of a rovan_prog report: simplex runs, iterations, objective,
# whether its last pass still generated arcs, and the checksum line.
rovan_summary() {
  awk -F': ' '
    /^simplex iterations/ { it = $2 }
    /^objective value/    { obj = $2; runs++; open = 1 }
    /^new implicit arcs/  { open = 0 }
    /^checksum/           { sum = $2 }
    END {
      # A run is final when pricing after it found nothing: at most five
      # passes, and no "new implicit arcs" line after the last objective.
      added = (runs > 0 && runs < 6 && open) ? "none" : "added"
      if (sum == "") added = "?"
      printf "%s %s %s %s\n", runs + 0, it == "" ? "n/a" : it, obj == "" ? "n/a" : obj, added
    }' "$1"
}
lemon_field() { awk -v k="$2" '$1 == k { $1 = ""; sub(/^ /, ""); print; exit }' "$1"; }

if has_part opt; then
  say "optimizer: instances of $TRIPS trips"
  I=$OUT/instances
  R=$OUT/rovan
  mkdir -p "$I" "$R"
  : >"$R/jobs"
  tab=$'\t'
  for n in $TRIPS; do
    inst=$I/t$n.txt
    cmd="--trips $n --seed 1"
    if [ -n "$GEN" ]; then
      # Generated once; made again only when the generator or its arguments change.
      stamp="$(sha256sum "$GEN" | cut -c1-16) $cmd"
      if [ ! -s "$inst" ] || [ "$(cat "$inst.stamp" 2>/dev/null)" != "$stamp" ]; then
        "$GEN" $cmd --out "$inst" && echo "$stamp" >"$inst.stamp"
      fi
    fi
    mkdir -p "$R/t$n"
    if [ ! -s "$inst" ]; then
      printf '%s\n' "t$n:rovan${tab}0$tab-$tab-$tab-$tab!n/a" "t$n:lemon${tab}0$tab-$tab-$tab-$tab!n/a" >>"$R/jobs"
      continue
    fi
    if [ -n "$ROVAN" ]; then
      printf '%s\n' "t$n:rovan${tab}0$tab-$tab$R/t$n/rovan.txt$tab$R/t$n$tab$ROVAN$tab$inst" >>"$R/jobs"
    else
      printf '%s\n' "t$n:rovan${tab}0$tab-$tab-$tab-$tab!n/a" >>"$R/jobs"
    fi
    printf '%s\n' "t$n:lemon${tab}0$tab-$tab$R/t$n/lemon.txt$tab-$tab$HARNESS/lemon_solve$tab$inst" >>"$R/jobs"
  done
  rm -f "$R"/t*/rovan.txt "$R"/t*/lemon.txt
  "$HARNESS/proc_bench" --rounds 1 --timeout "$LEMON_TIMEOUT" --csv "$OUT/optimizer-runs.csv" \
    --title "Optimizer runs (one each; rovan = rovan_prog, lemon = LEMON NetworkSimplex)" \
    "$R/jobs" >"$OUT/optimizer-runs.txt" ||
    problem "optimizer: runs that failed, timed out or were not run (see proc_bench above)"

  csv=$OUT/optimizer.csv
  echo "trips,listed,rovan_status,rovan_wall_s,rovan_rss_mib,rovan_runs,rovan_iterations,rovan_objective,rovan_last_pass_added_arcs,lemon_status,lemon_arcs,lemon_read_build_s,lemon_solve_s,lemon_wall_s,lemon_rss_mib,lemon_objective,objectives,rovan_over_lemon_time" >"$csv"
  for n in $TRIPS; do
    inst=$I/t$n.txt
    listed=$( [ -s "$inst" ] && awk 'NR == 1 { print $2; exit }' "$inst" || echo n/a)
    row() { awk -F, -v r="t$n" -v c="$1" '$1 == r && $2 == c { print; exit }' "$OUT/optimizer-runs.csv"; }
    rv=$(row rovan); lm=$(row lemon)
    rstat=$(echo "$rv" | cut -d, -f3); rwall=$(echo "$rv" | cut -d, -f6); rrss=$(echo "$rv" | cut -d, -f8)
    lstat=$(echo "$lm" | cut -d, -f3); lwall=$(echo "$lm" | cut -d, -f6); lrss=$(echo "$lm" | cut -d, -f8)
    [ -n "$rrss" ] && rrss=$(awk -v k="$rrss" 'BEGIN { printf "%.1f", k / 1024 }')
    [ -n "$lrss" ] && lrss=$(awk -v k="$lrss" 'BEGIN { printf "%.1f", k / 1024 }')
    read -r runs iters robj added < <(
      if [ -s "$R/t$n/rovan.txt" ]; then rovan_summary "$R/t$n/rovan.txt"; else echo "n/a n/a n/a n/a"; fi)
    lf=$R/t$n/lemon.txt
    lemon_state=$( [ -s "$lf" ] && lemon_field "$lf" status | tr ',' ';' || echo "$lstat")
    [ "$lstat" = ok ] || lemon_state=$lstat
    larcs=$( [ -s "$lf" ] && lemon_field "$lf" arcs); lrb=$( [ -s "$lf" ] && lemon_field "$lf" read_build_s)
    lsolve=$( [ -s "$lf" ] && lemon_field "$lf" solve_s); lobj=$( [ -s "$lf" ] && lemon_field "$lf" objective)
    cmpobj="n/a"
    if [ "$rstat" = ok ] && [ -n "$lobj" ] && [ "$robj" != n/a ]; then
      if [ "$added" = none ]; then
        if [ "$robj" = "$lobj" ]; then cmpobj=equal; else cmpobj="DIFFER"; fi
      else
        cmpobj="not final"
      fi
    fi
    ratio=n/a
    if [ "$rstat" = ok ] && [ "$lemon_state" = optimal ] && [ -n "$lwall" ]; then
      ratio=$(awk -v a="$rwall" -v b="$lwall" 'BEGIN { printf "%.3f", a / b }')
    fi
    echo "$n,$listed,${rstat:-n/a},${rwall:-},${rrss:-},$runs,$iters,$robj,$added,${lemon_state:-n/a},${larcs:-},${lrb:-},${lsolve:-},${lwall:-},${lrss:-},${lobj:-},$cmpobj,$ratio" >>"$csv"
    # Runs that proc_bench saw fail are named already; these ended with
    # status 0 but still gave no figure to compare.
    if [ "$rstat" = ok ] && [ "$robj" = n/a ]; then
      problem "optimizer t$n: rovan_prog printed no objective"
    fi
    if [ "$lstat" = ok ] && [ "$lemon_state" != optimal ]; then
      problem "optimizer t$n: LEMON not measured: ${lemon_state:-no status}"
    fi
    if [ "$cmpobj" = DIFFER ]; then
      problem "optimizer t$n: rovan_prog's final objective $robj differs from LEMON's optimum $lobj"
    fi
  done

  awk -F, 'NR == 1 { next }
    { n++; for (i = 1; i <= NF; i++) v[n, i] = $i }
    END {
      print ""
      print "Optimizer: rovan_prog, one run per instance (gen_timetable --trips N --seed 1)"
      printf "%-7s %8s %10s %9s %5s %11s %14s %10s\n", "trips", "listed", "wall s", "RSS MiB",
             "runs", "iterations", "objective", "last pass"
      for (r = 1; r <= n; r++)
        printf "%-7s %8s %10s %9s %5s %11s %14s %10s\n", v[r, 1], v[r, 2],
               v[r, 3] == "ok" ? sprintf("%.3f", v[r, 4]) : v[r, 3], v[r, 5], v[r, 6], v[r, 7], v[r, 8], v[r, 9]
      print "  last pass: \"added\" = the last pricing pass still generated arcs (the run ended"
      print "  after six simplex runs); \"none\" = it generated none: an optimum of the full network"
      print ""
      print "LEMON NetworkSimplex, the same instance with every eligible connection built in"
      printf "%-7s %11s %10s %9s %9s %9s %14s %s\n", "trips", "arcs", "read+build", "solve s",
             "wall s", "RSS MiB", "objective", "status"
      for (r = 1; r <= n; r++)
        printf "%-7s %11s %10s %9s %9s %9s %14s %s\n", v[r, 1], v[r, 11], v[r, 12], v[r, 13],
               v[r, 14] == "" ? "" : sprintf("%.3f", v[r, 14]), v[r, 15], v[r, 16], v[r, 10]
      print ""
      print "rovan_prog beside LEMON (wall times of whole processes)"
      printf "%-7s %14s %14s %s\n", "trips", "rovan / LEMON", "objective gap", "objectives"
      for (r = 1; r <= n; r++) {
        gap = (v[r, 8] ~ /^-?[0-9]+$/ && v[r, 16] ~ /^-?[0-9]+$/) ? v[r, 8] - v[r, 16] : "n/a"
        printf "%-7s %14s %14s %s\n", v[r, 1], v[r, 18], gap, v[r, 17]
      }
      print "  objectives: compared where rovan_prog\x27s last pass generated no arc (\"equal\" or"
      print "  \"DIFFER\"); \"not final\" where it still did; gap = rovan - LEMON"
    }' "$csv" | tee "$OUT/optimizer.txt"
fi

say "done in $(( $(date +%s) - START )) s; tables and CSV in $OUT"
if [ ${#problems[@]} -gt 0 ]; then
  echo "bench: FAILED with ${#problems[@]} problems:" >&2
  printf '  %s\n' "${problems[@]}" >&2
  exit 1
fi
