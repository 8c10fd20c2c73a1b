#!/usr/bin/env bash
# Builds the program and runs it in console mode. Started from this checkout,
# the checkout is the root folder: data goes to ./data and logs to ./logs.
# Ctrl+C stops it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
jobs="${KORVANEL_JOBS:-$(nproc)}"
# Paths inside the checkout are hashed relative to it, so a fresh clone
# reuses what an earlier build compiled.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANEL_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$jobs"
exec build/release/src/main/korvanel --console "$@"
