#!/usr/bin/env bash
# The merge's quality against ground truth: builds the harness and prints one table of
# PSNR for synthetic bursts of the test chart and of a photograph (pixel shift, half
# steps, handheld) at scale 1 and 2, beside the demosaic of the reference alone and
# LibRaw's best demosaic of it (dcraw_emu from libraw-bin).
#   bash bench/merge_quality.sh           1536 x 1024 photosites, about two minutes
#   bash bench/merge_quality.sh --quick   512 x 384, seconds
# The build folder is $BUILD (default build-quality). Exits 1 when a row falls short.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-quality}
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target merge_quality_bench -j 6 >/dev/null
"$build/bench/merge_quality_bench" "$@"
