#!/usr/bin/env bash
# Builds Release with the benchmarks and prints every figure of one run on
# this machine: the donation road under load (dashboard route, webhook and a
# platform socket) beside the bare-SQLite floor, the micro-benchmarks, and
# static and API serving with wrk beside nginx on the same bundle file.
#
#   bench/run.sh                      # defaults below
#   CLIENTS=50 DONATIONS=5000 RATE=200 PACED=2000 bench/run.sh
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build/bench-release}"
jobs="${JOBS:-3}"
clients="${CLIENTS:-50}"
obs_clients="${OBS_CLIENTS:-10}"
donations="${DONATIONS:-5000}"
senders="${SENDERS:-8}"
rate="${RATE:-200}"
paced="${PACED:-2000}"
web="${KORVANEL_BUILD_WEB:-ON}"
duration="${WRK_SECONDS:-10}"

# wrk and nginx are needed only here, so they are installed only here.
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  as_root=(); [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get install -y --no-install-recommends "${need[@]}"
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

# The test seam acts only when the program connects out and only with the
# test variables set, so the measured road is the release road; it lets the
# load driver put a stand-in platform socket under the real host name.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANEL_BUILD_TESTS=OFF \
  -DKORVANEL_BUILD_WEB="$web" -DKORVANEL_BUILD_BENCH=ON -DKORVANEL_TEST_SEAM=ON >/dev/null
cmake --build "$build" --target korvanel korvanel_load_driver korvanel_sqlite_floor korvanel_micro_bench \
  korvanel_overlay_bench korvanel_redaction_bench -j"$jobs"

echo "== machine"
echo "date=$(date -u +%FT%TZ)"
echo "cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //') cores=$(nproc)"
echo "memory_kb=$(awk '/MemTotal/ {print $2}' /proc/meminfo) kernel=$(uname -r)"
echo "commit=$(git -C "$here" rev-parse --short HEAD)"

# This machine's speed drifts within minutes (a floor run twice in a row
# can differ by a quarter), so every road phase that is set against the
# floor has a floor of its own on each side, and its share is taken of
# their mean.
floor_rate=0
run_floor() {
  local out
  out="$("$build/bench/korvanel_sqlite_floor" "$donations")"
  echo "$out"
  floor_rate="$(sed -n 's/.*floor_events_per_second=\([0-9]*\).*/\1/p' <<<"$out")"
}
# Runs one road phase (the load driver's arguments), then the floor after
# it, and prints the road's share of the two floors around it.
road_against_floor() {
  local before="$floor_rate" out road
  out="$("$build/bench/korvanel_load_driver" --binary "$build/src/main/korvanel" "$@")"
  echo "$out"
  road="$(sed -n 's/.*throughput_events_per_second=\([0-9]*\).*/\1/p' <<<"$out")"
  echo "-- bare-SQLite floor, after the phase"
  run_floor
  if [ -n "$road" ] && [ "${before:-0}" -gt 0 ] && [ "${floor_rate:-0}" -gt 0 ]; then
    echo "road_vs_floor floors=$before/$floor_rate road=$road percent=$((200 * road / (before + floor_rate)))"
  fi
}

echo "== bare-SQLite floor"
run_floor

echo "== full road: $clients timer overlay clients and $obs_clients OBS overlay clients"
road_against_floor --clients "$clients" --obs-clients "$obs_clients" \
  --donations "$donations" --senders "$senders" --rate "$rate" --paced "$paced"

# The same road with one overlay page: what the road costs beside the floor
# without the fan-out of every envelope to fifty sockets.
echo "== full road: 1 overlay client"
road_against_floor --clients 1 --obs-clients 0 \
  --donations "$donations" --senders "$senders" --rate "$rate" --paced 200

# The chat flood carrying throw commands and emoji, with the throwing
# sticker's chat commands and chat emoji on and its page visible: the
# donation road's p99 during it beside phase 2 (no flood) of the same run.
echo "== full road: 1 overlay client, the chat flood carrying throws"
"$build/bench/korvanel_load_driver" --binary "$build/src/main/korvanel" --clients 1 --obs-clients 0 \
  --donations "$donations" --senders "$senders" --rate "$rate" --paced 2000 --chat-throws 1

# The same road on a session that already holds many named donations: the
# goal and the leaderboard are republished after every donation, and the
# leaderboard reads every counted one.
echo "== full road: 1 overlay client, ${NAMED:-20000} named donations already in the session"
echo "-- bare-SQLite floor, before the phase"
run_floor
road_against_floor --clients 1 \
  --donations "$donations" --senders "$senders" --rate "$rate" --paced 200 --named "${NAMED:-20000}"

echo "== leaderboard over ${NAMED:-20000} named donations beside the plain SELECT"
KORVANEL_BENCH_NAMED="${NAMED:-20000}" "$build/bench/korvanel_overlay_bench"

# The YouTube web source through the owned browser on a fixture YouTube of
# our own (needs Chromium; skipped without it), beside the manual route.
echo "== web chat: fixture get_live_chat answer to event.processed, beside the manual route"
"$build/bench/korvanel_load_driver" --binary "$build/src/main/korvanel" --web-chat "${WEB_CHAT_SECONDS:-20}" --rate 10

echo "== micro-benchmarks"
"$build/bench/korvanel_micro_bench" --benchmark_min_time=0.2

echo "== redaction rules on hostile texts and the manual diagnostics capture"
"$build/bench/korvanel_redaction_bench"

echo "== serving: wrk against the program and against nginx on the same file"
root="$(mktemp -d /tmp/korvanel-serve-XXXXXX)"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
KORVANEL_ROOT="$root" PORT="$port" KORVANEL_NO_BROWSER=1 "$build/src/main/korvanel" --console >"$root/program.log" 2>&1 &
program=$!
trap 'kill -INT $program 2>/dev/null || true; [ -f "$root/nginx.pid" ] && kill "$(cat "$root/nginx.pid")" 2>/dev/null; rm -rf "$root"' EXIT
for _ in $(seq 1 300); do curl -fs "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done

dist="$here/apps/web/dist"
if [ -f "$dist/index.html" ]; then
  mkdir -p "$root/www"
  cp "$dist/index.html" "$root/www/index.html"
  cat >"$root/nginx.conf" <<CONF
daemon on;
worker_processes 1;
pid $root/nginx.pid;
error_log $root/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    root $root/www;
    location / { try_files \$uri /index.html; }
  }
}
CONF
  "$nginx_bin" -c "$root/nginx.conf" -p "$root"
  echo "-- program: embedded index.html (1 program process)"
  wrk -t2 -c64 -d"${duration}s" "http://127.0.0.1:$port/" | grep -E 'Requests/sec|Latency'
  echo "-- nginx: the same index.html (1 worker)"
  wrk -t2 -c64 -d"${duration}s" "http://127.0.0.1:$nginx_port/" | grep -E 'Requests/sec|Latency'
else
  echo "no apps/web/dist/index.html (configure with KORVANEL_BUILD_WEB=ON and Node.js): static comparison skipped"
fi
echo "-- program: /api/state"
wrk -t2 -c64 -d"${duration}s" "http://127.0.0.1:$port/api/state" | grep -E 'Requests/sec|Latency'
