#!/usr/bin/env bash
# The whole `quirn merge` of an 8-frame 6000 x 4000 handheld chart burst at scale 1 and 2
# on all cores, against two peers on the same frames in the same run:
# - HDRMerge (Debian's hdrmerge), which merges the 8 frames into one Bayer DNG;
# - dcraw_emu (LibRaw), developing the 8 frames one after another.
# It prints seconds and peak resident memory of each, the ratios of quirn's seconds to
# the peers', and peak memory against the frames' sample bytes; also the processor
# seconds (user + system) of each, which a machine busy with other work moves less. Goals: scale 1 no slower
# than dcraw_emu developing the frames, scale 2 within 1.25 x HDRMerge, peak memory at
# both scales no more than HDRMerge's.
#   bash bench/merge_e2e.sh [build folder]   (default: build)
#   RUNS=3 bash bench/merge_e2e.sh           (best of 3 runs of each, default 1)
#   QUIRN=path/to/quirn bash bench/merge_e2e.sh   (that binary instead of the build's)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-1}

if ! command -v hdrmerge >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update >/dev/null
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends hdrmerge >/dev/null
fi
command -v dcraw_emu >/dev/null || { echo "dcraw_emu is missing (bash scripts/install-deps.sh)"; exit 1; }

if [ -n "${QUIRN:-}" ]; then
  cmake --build "$build" -j 8 --target make-burst >/dev/null
  quirn=$(realpath "$QUIRN")
else
  cmake --build "$build" -j 8 --target quirn make-burst >/dev/null
  quirn=$(realpath "$build/src/main/quirn")
fi
# The processor's merge: the graphics processor's is measured against it by gpu_bench,
# and a software device here would only stand in for the processor, slower.
export QUIRN_CPU=
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
width=6000 height=4000 frames=8
"$build/tools/make-burst/make-burst" --out "$work/burst" --scene chart --size ${width}x${height} \
  --motion handheld --frames $frames --truth none >/dev/null
sample_bytes=$((width * height * 2 * frames))

# measure NAME COMMAND...: best seconds, the peak memory (KiB) and the processor seconds
# of that run, into $work/NAME.result as "seconds peak_kib cpu_seconds"; the command's
# own output goes to NAME.log.
measure() {
  local name=$1
  shift
  local best="" best_peak="" best_cpu=""
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f "%e %M %U %S" -o "$work/$name.time" "$@" >"$work/$name.log" 2>&1 || {
      echo "$name failed:"
      tail -n 5 "$work/$name.log"
      exit 1
    }
    read -r secs peak user sys <"$work/$name.time"
    if [ -z "$best" ] || awk -v a="$secs" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$secs best_peak=$peak best_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
    fi
  done
  echo "$best $best_peak $best_cpu" >"$work/$name.result"
}

# HDRMerge reads the burst's DNGs and writes one; without a display it needs Qt's
# offscreen platform.
export QT_QPA_PLATFORM=offscreen
measure hdrmerge hdrmerge -o "$work/hdrmerge.dng" "$work"/burst/frame_*.dng
[ -s "$work/hdrmerge.dng" ] || { echo "hdrmerge wrote no DNG from the burst"; exit 1; }
measure dcraw_emu bash -c 'for f in "$@"; do dcraw_emu -Z - "$f" >/dev/null; done' _ "$work"/burst/frame_*.dng
for scale in 1 2; do
  measure "quirn_$scale" "$quirn" merge --force --scale $scale --out "$work/out_$scale.dng" "$work/burst"
done

read -r hdr_s hdr_k _ <"$work/hdrmerge.result"
read -r dc_s dc_k _ <"$work/dcraw_emu.result"
echo "8 frames of ${width} x ${height}, $(nproc) processors, best of $runs; frames' samples: $((sample_bytes / 1048576)) MiB"
echo "load average over the last 1, 5 and 15 minutes: $(cut -d' ' -f1-3 /proc/loadavg) (other programs at work move the seconds)"
printf "%-16s %9s %10s %12s %12s %12s %9s\n" run seconds "peak MiB" "peak/samples" "vs hdrmerge" "vs dcraw_emu" "cpu s"
for name in hdrmerge dcraw_emu quirn_1 quirn_2; do
  read -r s k c <"$work/$name.result"
  awk -v n="$name" -v s="$s" -v k="$k" -v c="$c" -v b="$sample_bytes" -v h="$hdr_s" -v d="$dc_s" 'BEGIN {
    printf "%-16s %9.2f %10.0f %12.2f %12.2f %12.2f %9.1f\n", n, s, k / 1024, k * 1024 / b, s / h, s / d, c }'
done
awk -v a="$(cut -d' ' -f1 "$work/quirn_1.result")" -v b="$(cut -d' ' -f1 "$work/quirn_2.result")" -v h="$hdr_s" \
  -v d="$dc_s" -v p1="$(cut -d' ' -f2 "$work/quirn_1.result")" -v p2="$(cut -d' ' -f2 "$work/quirn_2.result")" \
  -v hk="$hdr_k" 'BEGIN {
  printf "goals: scale 1 / dcraw_emu <= 1: %.2f %s; scale 2 / (1.25 x hdrmerge) <= 1: %.2f %s\n",
    a / d, (a <= d ? "met" : "missed"), b / (1.25 * h), (b <= 1.25 * h ? "met" : "missed")
  printf "goal: peak / peak of hdrmerge (%.0f MiB) <= 1: scale 1 %.0f MiB %.2f %s, scale 2 %.0f MiB %.2f %s\n", hk / 1024,
    p1 / 1024, p1 / hk, (p1 <= hk ? "met" : "missed"), p2 / 1024, p2 / hk, (p2 <= hk ? "met" : "missed") }'
tail -n 2 "$work/quirn_1.log"
