#!/usr/bin/env bash
# The merge's quality against ground truth: builds the harness and prints one table of
# PSNR for synthetic bursts of the test chart and of a photograph (pixel shift, half
# steps, handheld) at scale 1 and 2, beside the demosaic of the reference alone and
# LibRaw's best demosaic of it (dcraw_emu from libraw-bin); then the photographs with a
# moving object merged with the estimated and the true noise model, and the chart and the
# photographs with lateral colour, their looks with the colours kept and lined up.
#   bash bench/merge_quality.sh           1536 x 1024 photosites, about five minutes
#   bash bench/merge_quality.sh --quick   512 x 384 (1024 x 1024 for the line-up), under two minutes
#   bash bench/merge_quality.sh --both [--quick]   the table for the graphics processor
#       (a software device too: QUIRN_TEST_SOFTWARE_GPU set) and for the processor
#       (QUIRN_CPU set), and the merge's PSNR of every row on both
#       paths; exits 1 when they differ by more than 0.05 dB
# The build folder is $BUILD (default build-quality). Exits 1 when a row falls short.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-quality}
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target merge_quality_bench -j 6 >/dev/null
if [ "${1:-}" != "--both" ]; then
  exec "$build/bench/merge_quality_bench" "$@"
fi
shift
gpu_out=$(mktemp) cpu_out=$(mktemp)
trap 'rm -f "$gpu_out" "$cpu_out"' EXIT
status=0
QUIRN_TEST_SOFTWARE_GPU= "$build/bench/merge_quality_bench" "$@" | tee "$gpu_out" || status=1
QUIRN_CPU= "$build/bench/merge_quality_bench" "$@" | tee "$cpu_out" || status=1
# The rows: burst name in the first 24 columns, then the scale and the merge's PSNR.
rows() { awk 'length($0) > 30 && substr($0, 26) ~ /^ *[12] / { split(substr($0, 26), f, " "); print substr($0, 1, 24) "|" f[1] "|" f[2] }' "$1"; }
echo
echo "merge PSNR: $(head -1 "$gpu_out") against $(head -1 "$cpu_out")"
paste -d'|' <(rows "$gpu_out") <(rows "$cpu_out") | awk -F'|' '
  { d = $3 - $6; if (d < 0) d = -d; bad += d > 0.05
    printf "%-24s %s  %8.3f  %8.3f  %6.3f%s\n", $1, $2, $3, $6, d, (d > 0.05 ? "  MORE THAN 0.05 dB" : "") }
  END { exit bad > 0 }' || status=1
exit $status
