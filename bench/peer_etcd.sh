#!/usr/bin/env bash
# Peer benchmark (g): ostrel against a single-node etcd through its JSON
# gateway on loopback, the sides alternating in ROUNDS slices:
#   updates of 1 KiB from one keep-alive client, each acknowledged once it
#     is durable (ostrel: POST /vc0/bench; etcd: /v3/kv/put, whose write-ahead
#     log is synced before the reply);
#   reads of 1 KiB over 64 keep-alive connections (ostrel: GET /vc0/read by
#     identifier; etcd: serializable /v3/kv/range).
# Target: ostrel ahead on both rows (ratio ostrel / etcd >= 1.0).
# Environment: DURATION (per side and row, default 10s), ROUNDS (default 3),
# THREADS (wrk threads for the reads, default 4), BUILD (build dir, default
# build/bench; both services keep their data there, on the same disk).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"
BUILD=${BUILD:-$ROOT/build/bench}
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
THREADS=${THREADS:-4}
SIZE=1024

for tool in wrk etcd curl python3 base64; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DOSTREL_BENCH=ON -DOSTREL_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target ostrel >/dev/null

tmp=$(mktemp -d "$BUILD/peer-bench.XXXXXX")
ostrel_pid=""
etcd_pid=""
cleanup() {
  set +e
  stop_child "$ostrel_pid"
  stop_child "$etcd_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

slice=$(slice_seconds "$DURATION" "$ROUNDS")
head -c "$SIZE" /dev/zero | tr '\0' x >"$tmp/body"
value=$(base64 -w0 <"$tmp/body")
printf '{"key":"%s","value":"%s"}' "$(printf bench | base64 -w0)" "$value" >"$tmp/put.json"
printf '{"key":"%s","serializable":true}' "$(printf read | base64 -w0)" >"$tmp/range.json"

mkdir -p "$tmp/vcs"
make_vaultcases "$tmp/vcs" 1
start_ostrel "$tmp/home" "$tmp/vcs"
ostrel="http://127.0.0.1:$ostrel_port"
curl -fs -X POST --data-binary @"$tmp/body" "$ostrel/vc0/read" >/dev/null

# A single-member cluster on free loopback ports, data on the same disk.
client_port=$(free_port)
peer_port=$(free_port)
etcd --name bench --data-dir "$tmp/etcd" \
  --listen-client-urls "http://127.0.0.1:$client_port" --advertise-client-urls "http://127.0.0.1:$client_port" \
  --listen-peer-urls "http://127.0.0.1:$peer_port" --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" \
  --initial-cluster "bench=http://127.0.0.1:$peer_port" >"$tmp/etcd.log" 2>&1 &
etcd_pid=$!
etcd="http://127.0.0.1:$client_port"
healthy=""
for _ in $(seq 300); do
  if curl -fs --max-time 2 "$etcd/health" 2>/dev/null | grep -q '"health":"true"'; then healthy=1; break; fi
  kill -0 "$etcd_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$healthy" ] || { echo "etcd did not become healthy:" >&2; tail -5 "$tmp/etcd.log" >&2; exit 1; }
printf '{"key":"%s","value":"%s"}' "$(printf read | base64 -w0)" "$value" |
  curl -fs -X POST --data-binary @- "$etcd/v3/kv/put" >/dev/null

[ "$(curl -fs "$ostrel/vc0/read" | wc -c)" = "$SIZE" ] || { echo "bad reply from ostrel" >&2; exit 1; }
curl -fs -X POST --data-binary @"$tmp/range.json" "$etcd/v3/kv/range" | grep -q "\"value\":\"$value\"" ||
  { echo "bad reply from etcd" >&2; exit 1; }

wrk_script "$tmp/ostrel-put.lua" POST "$tmp/body"
wrk_script "$tmp/etcd-put.lua" POST "$tmp/put.json" "Content-Type: application/json"
wrk_script "$tmp/etcd-range.lua" POST "$tmp/range.json" "Content-Type: application/json"

for _ in $(seq "$ROUNDS"); do
  wrk -t1 -c1 -d"$slice"s -s "$tmp/etcd-put.lua" "$etcd/v3/kv/put" | wrk_rate >>"$tmp/put.etcd"
  wrk -t1 -c1 -d"$slice"s -s "$tmp/ostrel-put.lua" "$ostrel/vc0/bench" | wrk_rate >>"$tmp/put.ours"
done
for _ in $(seq "$ROUNDS"); do
  wrk -t"$THREADS" -c64 -d"$slice"s -s "$tmp/etcd-range.lua" "$etcd/v3/kv/range" | wrk_rate >>"$tmp/get.etcd"
  wrk -t"$THREADS" -c64 -d"$slice"s "$ostrel/vc0/read" | wrk_rate >>"$tmp/get.ours"
done
put_etcd=$(mean <"$tmp/put.etcd")
put_ours=$(mean <"$tmp/put.ours")
get_etcd=$(mean <"$tmp/get.etcd")
get_ours=$(mean <"$tmp/get.ours")

echo "cores: $(nproc)"
echo "(g) updates 1 KiB, 1 client: ostrel $put_ours req/s, etcd $put_etcd req/s, ratio $(ratio "$put_ours" "$put_etcd") (target >= 1.0)"
echo "(g) GET 1 KiB, 64 conns:     ostrel $get_ours req/s, etcd $get_etcd req/s, ratio $(ratio "$get_ours" "$get_etcd") (target >= 1.0)"
