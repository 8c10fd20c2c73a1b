#!/usr/bin/env bash
# Builds and runs every test: the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer in the sanitizer build, with the program itself
# started, given donations and open pages, and stopped by Ctrl+C there, and
# the rest (integration through the real binary, front end) in the test
# build, which carries the loopback test seam and leaves out the tests the
# sanitizer build runs.
# Both builds compile in unity batches (cmake/korvanel.cmake), which a cold
# machine needs to finish in time, and stop at any compiler warning.
#
# The test build's tests run last, alone on the machine: many of them time
# a page's animation, a chime's length or a browser's answer, and a build
# beside them starves those on a small machine (tried: a two-core run with
# them beside the sanitizer build failed the chime's length and a burst's
# colour). At most one test per core keeps a core busy (a browser, the
# front end's own tests); the others mostly wait (on a two-core run they
# used a third of the CPU), so half as many again run beside them. Ends with
# the sanitizer build's count and CTest's summary of the test build.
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

# The two builds take about 21 GB in build/ and a cold compiler cache about
# 5 GB more; a disk that fills stops the run at whatever link or write comes
# next, with a message that names neither the disk nor the space. Say it
# first, so such a run is read for what it is.
mkdir -p build
free_kb="$(df -Pk build | awk 'NR == 2 { print $4 }')"
printf 'disk: %d GB free for build/ (the run needs about 26 GB)\n' $((free_kb / 1048576))
if [ "$free_kb" -lt $((26 * 1048576)) ]; then
  echo "disk: warning: less than 26 GB free; the builds may stop when the disk is full" >&2
fi

jobs="${KORVANEL_JOBS:-$(nproc)}"
# At most this many tests drive a browser (or keep a core busy otherwise)
# at once: a page's pixels and animations are checked, and a starved browser
# draws late.
browsers="${KORVANEL_TEST_BROWSERS:-$jobs}"
test_jobs=$((jobs + (jobs + 1) / 2))
# The largest unity batches need up to 3.2 GB each: half the jobs may run them.
large_jobs=$((jobs / 2 > 1 ? jobs / 2 : 1))
# Paths inside the checkout are hashed relative to it, so a fresh clone
# reuses what an earlier build compiled.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANEL_WERROR=ON -DKORVANEL_UNITY=ON -DKORVANEL_UNITY_LARGE_JOBS="$large_jobs" \
  -DKORVANEL_PCH_TESTS=ON -DKORVANEL_SANITIZE=ON -DKORVANEL_UNIT_ONLY=ON -DKORVANEL_UNIT_WHOLE=ON -DKORVANEL_BUILD_WEB=OFF \
  -DKORVANEL_TEST_SEAM=ON >/dev/null
cmake --build build/asan -j "$jobs"
phase "sanitizer build"
# The program's own run ("program": a start, donations with pages open, a
# Ctrl+C) goes first and beside the unit binaries: it mostly waits. What
# only a whole run reaches (the way down, every thread's crash handlers)
# fails it on any sanitizer report or a non-zero exit.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -L '^(unit|program)$' --output-on-failure -j "$jobs" --timeout 300 \
  > build/asan/ctest.log 2>&1 || { cat build/asan/ctest.log; exit 1; }
grep -E "tests passed|tests failed" build/asan/ctest.log | sed 's/^/sanitizer build: /'
# Each binary runs whole: count its cases from GoogleTest's own lines.
awk '/^\[  PASSED  \] [0-9]+ test/ { n += $4 } END { printf "sanitizer build: %d unit and program test cases passed\n", n }' \
  build/asan/Testing/Temporary/LastTest.log
phase "sanitizer unit and program tests"

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANEL_WERROR=ON -DKORVANEL_TEST_SEAM=ON \
  -DKORVANEL_SKIP_UNIT=ON -DKORVANEL_UNITY=ON -DKORVANEL_UNITY_LARGE_JOBS="$large_jobs" -DKORVANEL_PCH_TESTS=ON >/dev/null
cmake --build build/test -j "$jobs"
phase "test build"

resources="$root/build/test/resources.json"
cat > "$resources" <<JSON
{"version": {"major": 1, "minor": 0}, "local": [{"browser": [{"id": "0", "slots": $browsers}]}]}
JSON
status=0
ctest --test-dir build/test --output-on-failure -j "$test_jobs" --timeout 600 --resource-spec-file "$resources" || status=1
phase "the test build's tests"
df -Pk build | awk 'NR == 2 { printf "disk: %d GB free after the run\n", $4 / 1048576 }'
exit "$status"
