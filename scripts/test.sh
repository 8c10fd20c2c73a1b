#!/usr/bin/env bash
# Builds and runs every test: the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer in the sanitizer build, and the rest (integration
# through the real binary, front end) in the test build, which carries the
# loopback test seam and leaves out the unit tests the sanitizer build runs.
# Both builds compile in unity batches (cmake/korvanel.cmake), which a cold
# machine needs to finish in time.
#
# The order is set by a small machine. The test build's tests mostly wait (on
# the program, its timers, a browser), so they run while the sanitizer build
# compiles, and the compiler gets only the processor time they leave (it runs
# at the lowest priority). The sanitizer build's own unit tests come last.
# Ends with the sanitizer build's count and CTest's summary of the test build.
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
# Tests that wait more than they compute can run two to a core.
test_jobs="${KORVANEL_TEST_JOBS:-$((jobs * 2))}"
# At most this many tests drive a browser at once: a page's pixels and
# animations are checked, and a starved browser draws late.
browsers="${KORVANEL_TEST_BROWSERS:-$jobs}"
# The largest unity batches need up to 3.2 GB each: half the jobs may run them.
large_jobs=$((jobs / 2 > 1 ? jobs / 2 : 1))
# Paths inside the checkout are hashed relative to it, so a fresh clone
# reuses what an earlier build compiled.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANEL_TEST_SEAM=ON \
  -DKORVANEL_SKIP_UNIT=ON -DKORVANEL_UNITY=ON -DKORVANEL_UNITY_LARGE_JOBS="$large_jobs" >/dev/null
cmake --build build/test -j "$jobs"
phase "test build"

# The test build's tests, in a process group of their own so that a failed
# sanitizer build can end them with everything they started.
resources="$root/build/test/resources.json"
cat > "$resources" <<EOF
{"version": {"major": 1, "minor": 0}, "local": [{"browser": [{"id": "0", "slots": $browsers}]}]}
EOF
setsid --wait ctest --test-dir build/test --output-on-failure -j "$test_jobs" --timeout 600 \
  --resource-spec-file "$resources" > build/test/ctest.log 2>&1 &
tests_pid=$!
trap 'kill -- -"$tests_pid" 2>/dev/null || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

status=0
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANEL_UNITY=ON -DKORVANEL_UNITY_LARGE_JOBS="$large_jobs" \
  -DKORVANEL_SANITIZE=ON -DKORVANEL_UNIT_ONLY=ON -DKORVANEL_BUILD_WEB=OFF -DKORVANEL_TEST_SEAM=ON >/dev/null
if nice -n 19 cmake --build build/asan -j "$jobs"; then
  phase "sanitizer build (beside the test build's tests)"
  # The unit tests compute more than they wait, but each is a process whose
  # start-up waits on the kernel: one more than the cores keeps them busy.
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    nice -n 19 ctest --test-dir build/asan -L unit --output-on-failure -j "$test_jobs" --timeout 300 \
    > build/asan/ctest.log 2>&1; then
    grep -E "tests passed|tests failed" build/asan/ctest.log | sed 's/^/sanitizer build: /'
  else
    cat build/asan/ctest.log
    status=1
  fi
  phase "sanitizer unit tests"
else
  status=1
fi

tests_status=0
wait "$tests_pid" || tests_status=$?
trap - EXIT INT TERM
phase "the rest of the test build's tests"
cat build/test/ctest.log
[ "$tests_status" -eq 0 ] || status=1
exit "$status"
