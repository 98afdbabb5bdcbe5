#!/usr/bin/env bash
# Router vs nginx: a constant 1 KiB reply over 64 keep-alive connections,
# both measured with wrk in the same run. Prints both rates and the ratio.
#   DURATION (default 10s), THREADS (wrk threads, default 4), BUILD (build dir),
#   CMAKE_FLAGS (extra cmake arguments), ROUNDS (default 1: alternate the two
#   sides this many times and keep each side's best, to damp outside load).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"
BUILD=${BUILD:-$ROOT/build/bench}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-4}
CONNS=64

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool" >&2; exit 1; }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DOSTREL_BENCH=ON -DOSTREL_TESTS=OFF ${CMAKE_FLAGS:-} >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target router_bench_server >/dev/null

tmp=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  set +e
  stop_child "$server_pid"
  stop_child "$nginx_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The router, on a port it picks.
"$BUILD/router_bench_server" 127.0.0.1:0 >"$tmp/server.out" &
server_pid=$!
for _ in $(seq 100); do grep -q '^PORT ' "$tmp/server.out" && break; sleep 0.05; done
router_port=$(awk '/^PORT /{print $2}' "$tmp/server.out")
[ -n "$router_port" ] || { echo "router did not start" >&2; exit 1; }

# nginx, serving the same 1 KiB as a file, in the foreground.
start_nginx "$tmp" 1024

check() { [ "$(curl -fs "$1" | wc -c)" = 1024 ] || { echo "bad reply from $1" >&2; exit 1; }; }
check "http://127.0.0.1:$router_port/data"
check "http://127.0.0.1:$nginx_port/data"

rate() {
  wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "$1" | awk '/^Requests\/sec:/{print $2}'
}
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a + 0 > b + 0) ? a : b }'; }
router_rps=0
nginx_rps=0
for _ in $(seq "${ROUNDS:-1}"); do
  router_rps=$(best "$router_rps" "$(rate "http://127.0.0.1:$router_port/data")")
  nginx_rps=$(best "$nginx_rps" "$(rate "http://127.0.0.1:$nginx_port/data")")
done

echo "cores:        $(nproc)"
echo "router:       $router_rps req/s"
echo "nginx:        $nginx_rps req/s"
awk -v r="$router_rps" -v n="$nginx_rps" 'BEGIN { printf "router/nginx: %.2f (target >= 0.85)\n", r / n }'
exit 0
