#!/usr/bin/env bash
# Installs what is needed, builds quirn and the burst maker, makes a small synthetic
# burst in sample/burst and merges it into sample/burst_quirn.dng.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target quirn make-burst

# Six frames of 1536 x 1024 of the test chart, moved as by a hand-held camera, with
# their ground truth and burst.txt (each frame's motion, noise and gain).
./build/tools/make-burst/make-burst --out sample/burst --scene chart --size 1536x1024 \
  --motion handheld --frames 6 --force
echo "sample burst: $(pwd)/sample/burst"

./build/src/main/quirn merge --force --out sample/burst_quirn.dng sample/burst
echo "merged DNG: $(pwd)/sample/burst_quirn.dng"
