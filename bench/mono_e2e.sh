#!/usr/bin/env bash
# `quirn mono` with the six filters on the colour DNG merged from an 8-frame 6000 x 4000
# burst, against that merge in the same run: seconds of both and their ratio (goal: the
# six filters in less time than the merge), peak resident memory of the monochrome run
# against the colour codes' bytes, and the shares of reading, lining up and writing.
#   bash bench/mono_e2e.sh [build folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" -j "$(nproc)" --target quirn make-burst mono_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
width=6000 height=4000 frames=8
"$build/tools/make-burst/make-burst" --out "$work/burst" --scene chart --size ${width}x${height} \
  --motion handheld --frames $frames --truth none >/dev/null
/usr/bin/time -v "$build/src/main/quirn" merge --out "$work/colour.dng" "$work/burst" \
  >"$work/merge.txt" 2>"$work/merge_time.txt"
(cd "$work" && /usr/bin/time -v "$OLDPWD/$build/src/main/quirn" mono colour.dng \
  --filter neutral,yellow,orange,red,green,blue >"$work/mono.txt" 2>"$work/mono_time.txt")
wall() { grep 'Elapsed (wall clock)' "$1" | awk '{print $NF}' | awk -F: '{s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s}'; }
peak() { grep 'Maximum resident set size' "$1" | awk '{print $NF}'; }
merge_s=$(wall "$work/merge_time.txt")
mono_s=$(wall "$work/mono_time.txt")
code_bytes=$((width * height * 3 * 2))
awk -v m="$merge_s" -v o="$mono_s" -v p="$(peak "$work/mono_time.txt")" -v b=$code_bytes 'BEGIN {
  printf "merge of 8 frames   %8.2f s\n", m
  printf "mono, six filters   %8.2f s   ratio to the merge %.2f (goal below 1)\n", o, o / m
  printf "mono peak memory    %8.0f MiB  colour codes %.0f MiB, ratio %.2f\n", p / 1024, b / 1048576, p * 1024 / b }'
grep -E '^colors' "$work/mono.txt" || true
QUIRN_MONO_DNG="$work/colour.dng" "$build/bench/mono_bench" --benchmark_counters_tabular=true 2>/dev/null |
  grep -E 'MonoSixFilters|Benchmark'
