#!/usr/bin/env bash
# Installs what is needed, builds quirn and runs every test: once in the release
# build, once in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

# Both builds treat warnings as errors (QUIRN_WERROR), so that none creeps in unseen.
cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DQUIRN_WERROR=ON
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

cmake -S . -B build-asan "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUIRN_SANITIZE=ON -DQUIRN_BENCH=OFF -DQUIRN_WERROR=ON
cmake --build build-asan -j "$jobs"
# The sanitizers watch the processor's path (QUIRN_CPU): the tests that ask for the
# software graphics device would run it under them, and its own threads, still at work
# when a merge ends, can upset the leak checker's final scan. The release run above runs
# the graphics path's tests on the device, a software one too.
(cd build-asan && QUIRN_CPU= ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs")
