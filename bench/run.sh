#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `make bench`: builds Release, builds the harness in bench/ as its own CMake
# project, and measures the compressor and the optimizer beside the tools users
# would pick instead. Tables go to the terminal and, as CSV and text, to
# $BUILD/bench/. The threads part measures thread scaling: the library in
# process, and quenk2_prog beside pigz, xz and zstd as whole processes, at
# several thread counts on the files and on one large file made from them.
# It measures and never judges speed, but it fails loudly: the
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
#   BENCH_PARTS="codec proc opt threads"  which parts to run
#   BENCH_ROUNDS, BENCH_PROC_ROUNDS  rounds in process (default 5) and as
#                               whole processes (default 3)
#   BENCH_THREADS="1 2 4 8 $(nproc)"  thread counts of the threads part (1 is
#                               always measured: speed-ups are over it)
#   BENCH_THREADS_ROUNDS=3      rounds of the threads part in process
#   BENCH_THREADS_PROC_ROUNDS=1  rounds of its whole-process runs (one round
#                               is long: xz and zstd at one thread on the
#                               large file)
#   BENCH_LARGE_COPIES=4        copies of the files in the large file (16 of
#                               the generated set, which is small)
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
  THREADS_ROUNDS=${BENCH_THREADS_ROUNDS:-1}
  THREADS_PROC_ROUNDS=${BENCH_THREADS_PROC_ROUNDS:-1}
  TRIPS=${BENCH_TRIPS:-"1000 5000"}
else
  ROUNDS=${BENCH_ROUNDS:-5}
  PROC_ROUNDS=${BENCH_PROC_ROUNDS:-3}
  THREADS_ROUNDS=${BENCH_THREADS_ROUNDS:-3}
  THREADS_PROC_ROUNDS=${BENCH_THREADS_PROC_ROUNDS:-1}
  TRIPS=${BENCH_TRIPS:-"1000 5000 10000 20000 25000"}
fi
PARTS=${BENCH_PARTS:-"codec proc opt threads"}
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
for pkg in cmake g++ pkg-config zlib1g-dev liblzma-dev libzstd-dev liblemon-dev gzip pigz xz-utils zstd; do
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
if [ ${#FILES[@]} -eq 0 ] && { has_part proc || has_part threads; }; then
  # The whole-process parts need files on disk: the same generated set.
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

# --- (d) thread scaling ------------------------------------------------------
if has_part threads; then
  TD=$OUT/threads
  mkdir -p "$TD"
  TFILES=("${FILES[@]}")
  copies=${BENCH_LARGE_COPIES:-4}
  if [ ${#TFILES[@]} -eq 0 ]; then
    TFILES=("${GENERATED[@]}")
    copies=${BENCH_LARGE_COPIES:-16}
  fi
  NPROC=$(nproc 2>/dev/null || echo 2)
  # Sorted, each once, 1 first: every speed-up is over one thread.
  TLIST=$(printf '%s\n' 1 ${BENCH_THREADS:-1 2 4 8 $NPROC} | awk '$1 ~ /^[0-9]+$/ && $1 >= 1' | sort -n -u | xargs)
  # The large file: the files one after another, $copies times; made again
  # only when the list, their sizes or the count change.
  LARGE=$TD/large.bin
  stamp="$copies $(stat -c '%n %s %Y' "${TFILES[@]}" | sha256sum | cut -c1-16)"
  if [ ! -s "$LARGE" ] || [ "$(cat "$LARGE.stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -f "$LARGE" "$LARGE.stamp"
    for ((i = 0; i < copies; i++)); do cat "${TFILES[@]}"; done >"$LARGE" && echo "$stamp" >"$LARGE.stamp" ||
      problem "threads: cannot make the large file $LARGE"
  fi
  say "thread scaling in process: ${#TFILES[@]} files and large.bin ($(stat -c %s "$LARGE" 2>/dev/null) bytes), threads $TLIST, $THREADS_ROUNDS rounds"
  echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  "$HARNESS/threads_bench" --rounds "$THREADS_ROUNDS" --threads "$TLIST" --csv "$OUT/threads-inprocess.csv" \
    --large "$LARGE" "${TFILES[@]}" | tee "$OUT/threads-inprocess.txt"
  [ "${PIPESTATUS[0]}" -eq 0 ] || problem "threads in process: threads_bench failed (see its messages above)"

  say "thread scaling as whole processes: ${#TFILES[@]} files and large.bin, threads $TLIST, $THREADS_PROC_ROUNDS rounds"
  echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  P=$TD/proc
  mkdir -p "$P"
  : >"$P/compress.jobs"
  : >"$P/decompress.jobs"
  tab=$'\t'
  top=$(echo "$TLIST" | awk '{ print $NF }')
  # quenk2_prog takes -T only once the option is in the program; without it
  # ("Bad flag") its columns past one thread are left empty and said so, any
  # other failure of the probe is a problem.
  probe=${TFILES[0]}
  qk_threads=yes
  qk_dthreads=yes
  if ! "$QK" -9 -T 2 -c "$probe" >"$P/probe.qk2" 2>"$P/probe.err"; then
    if grep -q "Bad flag" "$P/probe.err"; then
      qk_threads=no
    else
      problem "threads: quenk2_prog -9 -T 2 fails: $(head -n 1 "$P/probe.err")"
    fi
  fi
  if [ $qk_threads = yes ] && ! "$QK" -d -T 2 -c "$P/probe.qk2" 2>"$P/probe.err" | cmp -s - "$probe"; then
    if grep -q "Bad flag" "$P/probe.err"; then
      qk_dthreads=no
    else
      problem "threads: quenk2_prog -d -T 2 does not give back $(basename "$probe")"
    fi
  fi
  [ $qk_threads = yes ] || qk_dthreads=no
  rm -f "$P/probe.qk2" "$P/probe.err"
  # The thread option with its count (none without a count): quenk2_prog
  # takes "-T N", the others the count joined to the letter (zstd reads a
  # separate word as a file name).
  topt_of() {
    [ -n "$3" ] || return 0
    if [ "$1" = qk2 ]; then echo "$2 $3"; else echo "$2$3"; fi
  }
  # tool label | program | compressed suffix | level | thread option (N
  # follows it) | threads given when making the file the decompressors read
  # (xz splits into blocks only with more than one thread)
  for f in "${TFILES[@]}" "$LARGE"; do
    name=$(basename "$f")
    bytes=$(stat -c %s "$f")
    for tool in "qk2 -9|$QK|qk2|-9|-T" "pigz -6|$(command -v pigz)|gz|-6|-p" \
                "xz -6|$(command -v xz)|xz|-6|-T" "zstd -19|$(command -v zstd)|zst|-19|-T"; do
      IFS='|' read -r label prog suffix level topt <<<"$tool"
      dlabel="${label%% *} -d"
      if [ -z "$prog" ]; then
        problem "threads: ${label%% *} is not installed"
        continue
      fi
      extra=()
      [ "$suffix" = zst ] && extra=(-q)
      packed="$P/$name.$suffix"
      cthreads=$top
      [ "$suffix" = qk2 ] && [ $qk_threads = no ] && cthreads=""
      if ! "$prog" "$level" $(topt_of "$suffix" "$topt" "$cthreads") -c "${extra[@]}" "$f" >"$packed" 2>/dev/null; then
        problem "threads: $label cannot compress $name"
        continue
      fi
      if ! "$prog" -d -c "${extra[@]}" "$packed" 2>/dev/null | cmp -s - "$f"; then
        problem "threads: $label round trip of $name gave wrong output"
        continue
      fi
      # Without quenk2_prog's option only its one-thread column is measured.
      cwith=yes
      dwith=yes
      if [ "$suffix" = qk2 ]; then
        cwith=$qk_threads
        dwith=$qk_dthreads
      fi
      for n in $TLIST; do
        if [ $cwith = yes ]; then
          args=("$level" $(topt_of "$suffix" "$topt" "$n") -c "${extra[@]}" "$f")
        elif [ "$n" = 1 ]; then
          args=("$level" -c "${extra[@]}" "$f")
        else
          args=()
        fi
        [ ${#args[@]} -eq 0 ] ||
          (IFS=$tab; echo "$name $label:$n$tab$bytes$tab-$tab-$tab-$tab$prog$tab${args[*]}") >>"$P/compress.jobs"
        if [ $dwith = yes ]; then
          args=(-d $(topt_of "$suffix" "$topt" "$n") -c "${extra[@]}" "$packed")
        elif [ "$n" = 1 ]; then
          args=(-d -c "${extra[@]}" "$packed")
        else
          args=()
        fi
        [ ${#args[@]} -eq 0 ] ||
          (IFS=$tab; echo "$name $dlabel:$n$tab$bytes$tab-$tab-$tab-$tab$prog$tab${args[*]}") >>"$P/decompress.jobs"
      done
    done
  done
  for op in compress decompress; do
    "$HARNESS/proc_bench" --rounds "$THREADS_PROC_ROUNDS" --no-total --csv "$OUT/threads-proc-$op.csv" \
      --title "Thread scaling, $op, whole process (columns: threads)" "$P/$op.jobs" \
      >"$OUT/threads-proc-$op.txt" ||
      problem "threads: $op as whole processes: runs not measured (see $OUT/threads-proc-$op.txt)"
  done
  # Per tool: the files' sum (CORPUS) and the large file, at each count.
  decoder=no
  grep -q QK2_qkDecompressInitThreads "$ROOT/compression/qklib.h" && decoder=yes
  awk -F, -v large="$(basename "$LARGE")" -v tlist="$TLIST" -v qkc=$qk_threads -v qkd=$qk_dthreads -v decoder=$decoder '
    FNR == 1 { op = FILENAME ~ /decompress/ ? "decompress" : "compress"; next }
    {
      split($1, w, " "); file = w[1]; tool = substr($1, length(file) + 2)
      key = op SUBSEP tool
      if (!(key in seen)) { seen[key] = 1; order[++ntools] = key }
      which = file == large ? "large" : "corpus"
      n = $2
      if ($3 != "ok") { bad[key, which, n] = 1; next }
      wall[key, which, n] += $6; cpu[key, which, n] += $7; bytes[key, which, n] += $5
      if ($8 > rss[key, which, n]) rss[key, which, n] = $8
    }
    function cell(key, which, n,   v) {
      if (bad[key, which, n]) return "fail"
      if (!((key, which, n) in wall)) return "-"
      return sprintf("%.2f", bytes[key, which, n] / wall[key, which, n] / 1e6)
    }
    function up(key, which, n) {
      if (bad[key, which, n] || bad[key, which, 1] || !((key, which, n) in wall) || !((key, which, 1) in wall)) return "-"
      return sprintf("%.2fx", wall[key, which, 1] / wall[key, which, n])
    }
    END {
      nt = split(tlist, ts, " ")
      for (pass = 1; pass <= 2; pass++) {
        op = pass == 1 ? "compress" : "decompress"
        printf "\n%s, whole process: MB/s of uncompressed data (wall) / speed-up over 1 thread\n", op
        printf "%-12s %-7s", "tool", "files"
        for (i = 1; i <= nt; i++) printf " %16s", ts[i] " thr"
        printf "\n"
        for (k = 1; k <= ntools; k++) {
          split(order[k], kk, SUBSEP); if (kk[1] != op) continue
          for (x = 1; x <= 2; x++) {
            which = x == 1 ? "corpus" : "large"
            printf "%-12s %-7s", kk[2], which
            for (i = 1; i <= nt; i++) {
              c = cell(order[k], which, ts[i]); u = i == 1 ? "" : up(order[k], which, ts[i])
              printf " %16s", c (u == "" || c == "-" ? "" : " " u)
            }
            printf "\n"
          }
        }
        printf "%s, whole process: CPU s (user + system) / peak RSS MiB, the large file\n", op
        printf "%-12s %-7s", "tool", "files"
        for (i = 1; i <= nt; i++) printf " %16s", ts[i] " thr"
        printf "\n"
        for (k = 1; k <= ntools; k++) {
          split(order[k], kk, SUBSEP); if (kk[1] != op) continue
          printf "%-12s %-7s", kk[2], "large"
          for (i = 1; i <= nt; i++) {
            key = order[k]; n = ts[i]
            v = ((key, "large", n) in wall) ? sprintf("%.2f / %.1f", cpu[key, "large", n], rss[key, "large", n] / 1024) : "-"
            printf " %16s", v
          }
          printf "\n"
        }
      }
      if (qkc != "yes") print "\nquenk2_prog has no -T option yet (\"Bad flag\"): its columns past one thread are empty."
      else if (qkd != "yes") print "\nquenk2_prog -d takes no -T yet: its decompression columns past one thread are empty."
      else if (decoder != "yes") print "\nquenk2_prog -d -T N: the library has no threaded decoder yet, so these runs decode on one thread."
      print "\nTargets, the large file at 8 threads (wall-time ratios within this run):"
      ratio("compress: xz -6 time / qk2 -9 time", "compress" SUBSEP "xz -6", "compress" SUBSEP "qk2 -9", 5, ">=")
      ratio("decompress: xz -d time / qk2 -d time", "decompress" SUBSEP "xz -d", "decompress" SUBSEP "qk2 -d", 3, ">=")
      ratio("compress: qk2 -9 time / pigz -6 time", "compress" SUBSEP "qk2 -9", "compress" SUBSEP "pigz -6", 1.4, "<=")
    }
    function ratio(what, a, b, target, sense) {
      if (!((a, "large", 8) in wall) || !((b, "large", 8) in wall)) { printf "  %-40s not measured\n", what; return }
      printf "  %-40s %7.2f   (target %s %g)\n", what, wall[a, "large", 8] / wall[b, "large", 8], sense, target
    }' "$OUT/threads-proc-compress.csv" "$OUT/threads-proc-decompress.csv" | tee "$OUT/threads-proc.txt"
  echo "  all cells: $OUT/threads-proc-compress.txt and $OUT/threads-proc-decompress.txt"
fi

say "done in $(( $(date +%s) - START )) s; tables and CSV in $OUT"
if [ ${#problems[@]} -gt 0 ]; then
  echo "bench: FAILED with ${#problems[@]} problems:" >&2
  printf '  %s\n' "${problems[@]}" >&2
  exit 1
fi
