#!/usr/bin/env bash
# 10,000 idle connections to the release binary:
#   its resident memory per idle connection, (VmRSS with them - VmRSS
#     before) / connections held (target: at most 8 KiB);
#   meanwhile, with all of them still open, the reply times of GETs of a
#     1 KiB context by id over LATENCY_CONNS keep-alive connections for
#     DURATION (target: p99 under 10 ms).
# The service starts with a soft descriptor limit of SERVICE_NOFILE (default
# 1024, the usual default; empty: this shell's), so it holds them all only if
# it raises its own limit. The client raises its own to the hard limit.
# A service that stops accepting gives the figures reached; every wait is
# bounded.
# Environment: BUILD (build dir, default build/bench; the data lives there),
# CONNS (default 10000), DURATION (default 10s), LATENCY_CONNS (default 4),
# SERVICE_NOFILE.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"
BUILD=${BUILD:-$ROOT/build/bench}
CONNS=${CONNS:-10000}
DURATION=${DURATION:-10s}
LATENCY_CONNS=${LATENCY_CONNS:-4}
SERVICE_NOFILE=${SERVICE_NOFILE-1024}
SIZE=1024

mkdir -p "$BUILD"
if ! { cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DOSTREL_BENCH=ON -DOSTREL_TESTS=OFF &&
  cmake --build "$BUILD" -j"$(nproc)" --target ostrel idle_conns_client; } >"$BUILD/idle-build.log" 2>&1; then
  cat "$BUILD/idle-build.log" >&2
  exit 1
fi

tmp=$(mktemp -d "$BUILD/idle-bench.XXXXXX")
server_pid=""
cleanup() {
  set +e
  stop_child "$server_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/home/config" "$tmp/vcs/vc0/metadata2"
printf 'vc0' >"$tmp/vcs/vc0/metadata2/id"
printf '{"directories":["%s"]}' "$tmp/vcs" >"$tmp/home/config/ostrel.json"

port=$(free_port)
(
  if [ -n "$SERVICE_NOFILE" ]; then ulimit -Sn "$SERVICE_NOFILE"; fi
  HALVEX_HOME="$tmp/home" exec "$BUILD/ostrel" -port="$port" >/dev/null 2>&1
) &
server_pid=$!
for _ in $(seq 200); do
  code=$(curl -s --max-time 2 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/vc0/none" || true)
  [ "$code" = 404 ] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "ostrel exited at start" >&2; exit 1; }
  sleep 0.05
done
payload=$(head -c "$SIZE" /dev/zero | tr '\0' 'x')
curl -fs --max-time 10 -X POST --data-binary "$payload" "http://127.0.0.1:$port/vc0/read" >/dev/null
[ "$(curl -fs --max-time 10 "http://127.0.0.1:$port/vc0/read" | wc -c)" = "$SIZE" ] ||
  { echo "bad reply from /vc0/read" >&2; exit 1; }
sleep 0.5

seconds=${DURATION%s}
echo "cores: $(nproc); service started with a soft descriptor limit of ${SERVICE_NOFILE:-$(ulimit -Sn)}," \
  "now $(awk '/^Max open files/{print $4 " (hard " $5 ")"}' "/proc/$server_pid/limits")"
# The client bounds its own waits (opening, the service accepting, the
# replies); this is the bound on all of them together.
status=0
timeout -k 5 $((seconds + 150)) "$BUILD/idle_conns_client" "$port" "$server_pid" "$CONNS" /vc0/read "$SIZE" \
  "$seconds" "$LATENCY_CONNS" || status=$?
[ "$status" = 124 ] && echo "client did not finish within $((seconds + 150)) s"
kill -0 "$server_pid" 2>/dev/null || echo "ostrel is no longer running"
exit "$status"
