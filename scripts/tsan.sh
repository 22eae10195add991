#!/usr/bin/env bash
# Builds quirn with ThreadSanitizer (build-tsan) and runs the tests of its threaded
# parts: the worker pool, reading frames in parallel, alignment, the merge of regions
# and the region jobs, the noise measurements and the DNG writer's appends from many
# threads, and the gate that lets a few merges at a time onto the graphics processor.
# Fails on the first race report.
#   scripts/tsan.sh [GTEST_FILTER]
set -euo pipefail
cd "$(dirname "$0")/.."
filter=${1:-*}
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B build-tsan "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUIRN_TSAN=ON -DQUIRN_BENCH=OFF >/dev/null
programs=(
  base/base_test
  raw/raw_test raw/damaged_test raw_bridge/raw_bridge_test
  align/frames_test align/patch_test align/burst_align_test
  light/noise_test light/levels_test
  merge/region_test merge/merged_noise_test merge/coverage_test
  dng/dng_writer_test
  main/region_jobs_test
  gpu/gpu_test
)
targets=()
for p in "${programs[@]}"; do targets+=("$(basename "$p")"); done
cmake --build build-tsan -j "${QUIRN_JOBS:-8}" --target "${targets[@]}"

# Debian's TBB is not built for the sanitizer; the suppressions say which of its
# hand-overs are dropped (only frames inside TBB, never a loop body). The longest history
# keeps the stack of an earlier access: a worker that waited for a nested loop reuses its
# stack where TBB's counter of that loop stood, and without the other side's stack (TBB's
# own decrement) the report could not be told apart from a race in the loop body.
export TSAN_OPTIONS="suppressions=$PWD/tests/raw/tsan_suppressions.txt halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 history_size=7"
# Death tests fork a threaded process, which the sanitizer does not follow.
run_program() {  # exe log: runs its tests, says how many ran
  local exe=$1 log=$2
  if [ "$(basename "$exe")" = gpu_test ]; then
    # Its tests share the process's one graphics context and failure line, so each runs
    # in a process of its own, as under ctest.
    local ok=0 ran=0 t
    : >"$log"
    for t in $(cd build-tsan && "../$exe" --gtest_list_tests --gtest_filter="$filter:-*DeathTest*" |
               awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}'); do
      (cd build-tsan && "../$exe" --gtest_filter="$t" >>"../$log" 2>&1) || ok=1
      ran=$((ran + 1))
    done
    summary="$ran tests, one process each"
    return $ok
  fi
  (cd build-tsan && "../$exe" --gtest_filter="$filter:-*DeathTest*" >"../$log" 2>&1) || return 1
  summary=$(grep -m1 -o '[0-9]* tests\? from [0-9]* test suites\? ran' "$log")
}
failed=0
for p in "${programs[@]}"; do
  exe=build-tsan/tests/$p
  [ -x "$exe" ] || { echo "tsan: $p is not built"; failed=1; continue; }
  log=build-tsan/$(basename "$p").tsan.log
  if run_program "$exe" "$log"; then
    echo "tsan: $p clean ($summary)"
  else
    echo "tsan: $p FAILED, see $log"
    grep -m3 -A12 'WARNING: ThreadSanitizer' "$log" || tail -20 "$log"
    failed=1
  fi
done
exit $failed
