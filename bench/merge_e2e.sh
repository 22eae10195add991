#!/usr/bin/env bash
# The whole `quirn merge` of an 8-frame 6000 x 4000 burst at scale 1 and 2 on all
# cores: seconds and peak resident memory against the frames' own sample bytes
# (goal: peak below 1.5 x the sample bytes + 1 GiB).
#   bash bench/merge_e2e.sh [build folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" -j "$(nproc)" --target quirn make-burst >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
width=6000 height=4000 frames=8
"$build/tools/make-burst/make-burst" --out "$work/burst" --scene chart --size ${width}x${height} \
  --motion handheld --frames $frames --truth none >/dev/null
sample_bytes=$((width * height * 2 * frames))
printf "%-8s %10s %14s %14s %8s\n" scale seconds "peak MiB" "goal MiB" ratio
for scale in 1 2; do
  /usr/bin/time -v "$build/src/main/quirn" merge --force --scale $scale --out "$work/out_$scale.dng" \
    "$work/burst" >"$work/log_$scale.txt" 2>"$work/time_$scale.txt"
  secs=$(grep 'Elapsed (wall clock)' "$work/time_$scale.txt" | awk '{print $NF}')
  peak_kib=$(grep 'Maximum resident set size' "$work/time_$scale.txt" | awk '{print $NF}')
  awk -v s=$scale -v t="$secs" -v p=$peak_kib -v b=$sample_bytes 'BEGIN {
    goal = (1.5 * b + 1073741824) / 1048576; peak = p / 1024;
    printf "%-8s %10s %14.0f %14.0f %8.2f\n", s, t, peak, goal, peak / goal }'
done
echo "frames' samples: $((sample_bytes / 1048576)) MiB"
tail -n 2 "$work/log_1.txt"
