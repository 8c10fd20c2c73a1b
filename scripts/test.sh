#!/usr/bin/env bash
# Builds and runs every test: first the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the rest (integration through the real
# binary, front end) in the test build, which carries the loopback test seam
# and leaves out the unit tests the first build already ran. Ends with
# CTest's summary of the second build. Both builds compile in unity batches
# (cmake/korvanel.cmake), which a cold machine needs to finish in time.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Each phase's wall time, so a slow run shows where it went.
phase_start=$SECONDS
phase() {
  local t=$((SECONDS - phase_start))
  printf 'phase: %s took %dm%02ds\n' "$1" $((t / 60)) $((t % 60))
  phase_start=$SECONDS
}
bash scripts/install-deps.sh
phase "dependencies"

jobs="${KORVANEL_JOBS:-$(nproc)}"
# Paths inside the checkout are hashed relative to it, so a fresh clone
# reuses what an earlier build compiled.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANEL_UNITY=ON \
  -DKORVANEL_SANITIZE=ON -DKORVANEL_UNIT_ONLY=ON -DKORVANEL_BUILD_WEB=OFF -DKORVANEL_TEST_SEAM=ON >/dev/null
cmake --build build/asan -j "$jobs"
phase "sanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -L unit --output-on-failure -j "$jobs" --timeout 300 > build/asan/ctest.log \
  || { cat build/asan/ctest.log; exit 1; }
grep -E "tests passed|tests failed" build/asan/ctest.log | sed 's/^/sanitizer build: /'
phase "sanitizer unit tests"

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANEL_TEST_SEAM=ON \
  -DKORVANEL_SKIP_UNIT=ON -DKORVANEL_UNITY=ON >/dev/null
cmake --build build/test -j "$jobs"
phase "test build"
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 600
phase "tests"
