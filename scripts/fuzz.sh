#!/usr/bin/env bash
# Builds a fuzz target of the file readers with clang-14 (AddressSanitizer, UndefinedBehaviorSanitizer,
# libFuzzer) into build-fuzz/ and runs it for the given time on two processes.
#   scripts/fuzz.sh matfile|mat5|archive SECONDS [extra libFuzzer options]
# The corpus grows in build-fuzz/corpus/TARGET (seeded from the tests' files); crashing inputs land in
# build-fuzz/crashes/TARGET, the log in build-fuzz/TARGET.log.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ] || { [ "$1" != matfile ] && [ "$1" != mat5 ] && [ "$1" != archive ]; }; then
  echo "usage: scripts/fuzz.sh matfile|mat5|archive SECONDS [libFuzzer options]" >&2
  exit 2
fi
target=$1 seconds=$2
shift 2

scripts/install-packages.sh clang-14 libclang-rt-14-dev

build=build-fuzz
mkdir -p "$build"
export CCACHE_BASEDIR="$PWD" CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_FUZZ=ON \
    > "$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }
fi
cmake --build "$build" -j"${JOBS:-4}" --target "fuzz_$target" fuzz_seeds >> "$build/build.log" 2>&1 ||
  { tail -n 60 "$build/build.log"; exit 1; }

corpus=$build/corpus/$target crashes=$build/crashes/$target seeds=$build/seeds
mkdir -p "$corpus" "$crashes"
if [ ! -d "$seeds/$target" ]; then
  rm -rf "$seeds.tmp" "$seeds"
  "$build/fuzz/fuzz_seeds" "$seeds.tmp" >/dev/null
  mv "$seeds.tmp" "$seeds"
  cp tests/fixtures/*.pt tests/fixtures/*.pkl "$seeds/archive/"
fi

# Our code is instrumented, the system's libraries are not: leaks inside them and the one-definition
# check between them are not ours to judge. An allocation too large for the machine fails (returns
# null) as it does without the sanitizer, so the readers' handling of that failure is what is tested.
export ASAN_OPTIONS="detect_leaks=0:detect_odr_violation=0:abort_on_error=1:symbolize=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build"
"./fuzz/fuzz_$target" "corpus/$target" "seeds/$target" -fork=2 -ignore_crashes=1 -ignore_timeouts=1 \
  -ignore_ooms=1 -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=1536 -close_fd_mask=1 -print_funcs=0 \
  -artifact_prefix="crashes/$target/" "$@" 2>&1 | tee "$target.log"
