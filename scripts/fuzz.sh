#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on everything of the project's), writes their seed corpora
# and runs every target at once for the given seconds (default 60).
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Each target runs in libFuzzer's fork mode and goes on after a finding, so that one
# fault of the system's LibRaw does not end the search. Findings land in
# build-fuzz/findings/<target>/ (crash-*, leak-*, timeout-*, oom-*); the run fails when
# any target found something. Each target's log is build-fuzz/findings/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_read_raw fuzz_parse_mix fuzz_command_line fuzz_read_merged_dng)

cxx=$(command -v clang++-14 || command -v clang++ || true)
cc=$(command -v clang-14 || command -v clang || true)
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "fuzz.sh: clang is not installed (Debian: apt-get install clang-14)" >&2
  exit 1
fi
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B build-fuzz "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DQUIRN_FUZZ=ON -DQUIRN_TESTS=OFF -DQUIRN_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "${QUIRN_JOBS:-8}" --target "${targets[@]}" fuzz_seeds

seeds=build-fuzz/seeds
rm -rf "$seeds"
build-fuzz/fuzz/fuzz_seeds "$seeds"
mkdir -p build-fuzz/findings build-fuzz/corpus
pids=()
for t in "${targets[@]}"; do
  rm -rf "build-fuzz/findings/$t"
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/findings/$t"
  # New inputs go into corpus/<t>, which grows across runs; the seeds are read only.
  # LibRaw may allocate up to 2 GB for a file that claims a huge picture.
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=90 -rss_limit_mb=3072 \
      -malloc_limit_mb=2560 -fork="${QUIRN_FUZZ_FORKS:-2}" -ignore_crashes=1 -ignore_timeouts=1 \
      -ignore_ooms=1 -artifact_prefix="build-fuzz/findings/$t/" -print_final_stats=1 \
      "build-fuzz/corpus/$t" "$seeds/$t" >"build-fuzz/findings/$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!pids[@]}"; do
  t=${targets[$i]}
  wait "${pids[$i]}" || true
  runs=$(grep -o 'exec/s: [0-9]*\|#[0-9]*' "build-fuzz/findings/$t.log" | grep '^#' | tail -1)
  if [ -z "$(ls -A "build-fuzz/findings/$t")" ]; then
    echo "$t: clean after ${seconds} s (${runs:-?} runs)"
  else
    echo "$t: found $(ls "build-fuzz/findings/$t" | wc -l) inputs, see build-fuzz/findings/$t/ and $t.log"
    failed=1
  fi
done
exit $failed
