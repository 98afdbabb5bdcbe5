#!/usr/bin/env bash
# Resident memory (VmRSS) of the release binary:
#   idle, right after start-up (target: at most 10 MiB);
#   with 1000 idle keep-alive connections, one request made on each
#     (target: at most 64 MiB);
#   after those connections close;
#   after 100 000 requests (updates, reads, listings on 8 vaultcases over 64
#     keep-alive connections), and after 100 000 more: the second batch adds
#     no new vaultcase path, so the figure should not grow.
# Environment: BUILD (build dir, default build/bench; the data lives there),
# CONNS (default 1000), REQUESTS (default 100000).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"
BUILD=${BUILD:-$ROOT/build/bench}
CONNS=${CONNS:-1000}
REQUESTS=${REQUESTS:-100000}
IDLE_TARGET_KIB=$((10 * 1024))
CONNS_TARGET_KIB=$((64 * 1024))

mkdir -p "$BUILD"
if ! { cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DOSTREL_BENCH=ON -DOSTREL_TESTS=OFF &&
  cmake --build "$BUILD" -j"$(nproc)" --target ostrel memory_client; } >"$BUILD/memory-build.log" 2>&1; then
  cat "$BUILD/memory-build.log" >&2
  exit 1
fi

# One descriptor per connection on each side, and some to spare.
want=$((CONNS * 2 + 256))
if [ "$(ulimit -n)" -lt "$want" ]; then
  ulimit -n "$want" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi

tmp=$(mktemp -d "$BUILD/memory-bench.XXXXXX")
server_pid=""
client_pid=""
cleanup() {
  set +e
  stop_child "$client_pid"
  stop_child "$server_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT

rss_kib() { awk '/^VmRSS:/{print $2}' "/proc/$server_pid/status"; }
threads() { awk '/^Threads:/{print $2}' "/proc/$server_pid/status"; }
mib() { awk -v k="$1" 'BEGIN{printf "%.1f", k/1024}'; }
# Waits until the server is down to `want` threads (connection threads end
# shortly after their clients go away).
settle_threads() {
  for _ in $(seq 100); do
    [ "$(threads)" -le "$1" ] && return 0
    sleep 0.1
  done
}

mkdir -p "$tmp/home/config" "$tmp/vcs"
for i in $(seq 0 7); do
  mkdir -p "$tmp/vcs/vc$i/metadata2"
  printf 'vc%d' "$i" >"$tmp/vcs/vc$i/metadata2/id"
done
printf '{"directories":["%s"]}' "$tmp/vcs" >"$tmp/home/config/ostrel.json"

port=$(free_port)
HALVEX_HOME="$tmp/home" "$BUILD/ostrel" -port="$port" >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 200); do
  if curl -s -o /dev/null "http://127.0.0.1:$port/vc0/none" 2>/dev/null; then break; fi
  sleep 0.05
done
sleep 0.5
base_threads=$(threads)
idle=$(rss_kib)

"$BUILD/memory_client" idle "$port" "$CONNS" "$tmp/vcs/vc0" 600 >"$tmp/idle.out" &
client_pid=$!
for _ in $(seq 600); do
  grep -q ready "$tmp/idle.out" 2>/dev/null && break
  if ! kill -0 "$client_pid" 2>/dev/null; then echo "idle client failed" >&2; exit 1; fi
  sleep 0.1
done
sleep 0.5
with_conns=$(rss_kib)
conn_threads=$(threads)
kill "$client_pid"
wait "$client_pid" 2>/dev/null || true
client_pid=""
settle_threads "$base_threads"
after_conns=$(rss_kib)

"$BUILD/memory_client" load "$port" "$REQUESTS" 64 "$tmp/vcs" 8 >/dev/null
settle_threads "$base_threads"
after_load1=$(rss_kib)
"$BUILD/memory_client" load "$port" "$REQUESTS" 64 "$tmp/vcs" 8 >/dev/null
settle_threads "$base_threads"
after_load2=$(rss_kib)

verdict() { [ "$1" -le "$2" ] && echo "ok" || echo "OVER"; }
echo "| state | VmRSS | target |"
echo "|---|---|---|"
echo "| idle | $(mib "$idle") MiB | <= 10 MiB: $(verdict "$idle" "$IDLE_TARGET_KIB") |"
echo "| $CONNS idle keep-alive connections ($conn_threads threads) | $(mib "$with_conns") MiB | <= 64 MiB: $(verdict "$with_conns" "$CONNS_TARGET_KIB") |"
echo "| after those connections closed | $(mib "$after_conns") MiB | |"
echo "| after $REQUESTS requests | $(mib "$after_load1") MiB | |"
echo "| after $REQUESTS more | $(mib "$after_load2") MiB | growth $((after_load2 - after_load1)) KiB |"
echo "cores: $(nproc)"
[ "$idle" -le "$IDLE_TARGET_KIB" ] && [ "$with_conns" -le "$CONNS_TARGET_KIB" ]
