#!/usr/bin/env bash
# Context store benchmarks, each side by side with its reference in one run:
#   (a) GET by identifier of a 1 KiB context, 64 keep-alive connections,
#       against nginx serving a 1 KiB file (target >= 0.9);
#   (b) updates from one client against a raw rename + write + fsync +
#       directory fsync loop on the same disk (target >= 0.9);
#   (c) 64 clients updating 64 vaultcases against 64 parallel raw loops
#       (target >= 0.9);
#   (b') and (c'), informational: (b) and (c) against the same raw loops
#       writing through a temporary file renamed into place, the service's
#       own order.
# Environment: DURATION (default 10s), THREADS (wrk threads for (a), default 4),
# ROUNDS (alternating slices for (b) and (c), default 3),
# BUILD (build dir, default build/bench; the data lives there too, on disk).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"
BUILD=${BUILD:-$ROOT/build/bench}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-4}
SIZE=1024

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool" >&2; exit 1; }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DOSTREL_BENCH=ON -DOSTREL_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target ostrel context_raw_loop >/dev/null

# Data on the build directory's disk, not a tmpfs, so fsync means the same
# for the service and the raw loops.
tmp=$(mktemp -d "$BUILD/context-bench.XXXXXX")
server_pid=""
nginx_pid=""
cleanup() {
  # A killed child's status is non-zero: keep going to the end regardless.
  set +e
  stop_child "$server_pid"
  stop_child "$nginx_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT

seconds=${DURATION%s}
payload=$(head -c "$SIZE" /dev/zero | tr '\0' 'x')

# 64 vaultcases in one registered directory.
mkdir -p "$tmp/home/config" "$tmp/vcs" "$tmp/raw1" "$tmp/raw1-temp" "$tmp/raw64" "$tmp/raw64-temp"
for i in $(seq 0 63); do
  mkdir -p "$tmp/vcs/vc$i/metadata2"
  printf 'vc%d' "$i" >"$tmp/vcs/vc$i/metadata2/id"
done
printf '{"directories":["%s"]}' "$tmp/vcs" >"$tmp/home/config/ostrel.json"

port=$(free_port)
HALVEX_HOME="$tmp/home" "$BUILD/ostrel" -port="$port" >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 200); do
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/vc0/none" || true)
  [ "$code" = 404 ] && break
  sleep 0.05
done
curl -fs -X POST --data-binary "$payload" "http://127.0.0.1:$port/vc0/read" >/dev/null

# nginx with the same 1 KiB as a file.
start_nginx "$tmp" "$SIZE"

check() { [ "$(curl -fs "$1" | wc -c)" = "$SIZE" ] || { echo "bad reply from $1" >&2; exit 1; }; }
check "http://127.0.0.1:$port/vc0/read"
check "http://127.0.0.1:$nginx_port/data"

# One POST per request; with setup() each wrk thread (one connection each)
# gets its own vaultcase.
cat >"$tmp/update.lua" <<LUA
local counter = 0
function setup(thread)
  thread:set("vc", counter)
  counter = counter + 1
end
function init(args)
  path = "/vc" .. vc .. "/bench"
  body = string.rep("x", $SIZE)
end
function request()
  return wrk.format("POST", path, nil, body)
end
function done(summary, latency, requests)
  if summary.errors.status > 0 then io.stderr:write("non-2xx replies: " .. summary.errors.status .. "\n") end
end
LUA

rate() { awk '/^Requests\/sec:/{print $2}'; }
# The stored file: the text as the one string of a tab-indented JSON array
# ("[", newline, tab, quote, text, quote, newline, "]").
stored=$((SIZE + 7))

get_rps=$(wrk -t"$THREADS" -c64 -d"$DURATION" "http://127.0.0.1:$port/vc0/read" | rate)
nginx_rps=$(wrk -t"$THREADS" -c64 -d"$DURATION" "http://127.0.0.1:$nginx_port/data" | rate)

# fsync rates drift with whatever else uses the disk, so the update runs
# alternate with their references in ROUNDS slices and the means are compared.
# Each also alternates with the raw loops that write through a temporary
# file, as the service does (informational: what the safe order costs by
# itself).
updates() {  # <connections> <raw dir>
  local i
  for i in $(seq "$ROUNDS"); do
    wrk -t"$1" -c"$1" -d"$slice"s -s "$tmp/update.lua" "http://127.0.0.1:$port" | rate >>"$tmp/svc.$1"
    "$BUILD/context_raw_loop" "$2" "$1" "$slice" "$stored" | awk '/^OPS/{print $2}' >>"$tmp/raw.$1"
    "$BUILD/context_raw_loop" "$2-temp" "$1" "$slice" "$stored" temp | awk '/^OPS/{print $2}' >>"$tmp/rawtemp.$1"
  done
}
ROUNDS=${ROUNDS:-3}
slice=$(awk -v d="$seconds" -v r="$ROUNDS" 'BEGIN { s = d / r; if (s < 1) s = 1; printf "%d", s }')
updates 1 "$tmp/raw1"
updates 64 "$tmp/raw64"
one_rps=$(mean <"$tmp/svc.1")
raw1_ops=$(mean <"$tmp/raw.1")
rawtemp1_ops=$(mean <"$tmp/rawtemp.1")
many_rps=$(mean <"$tmp/svc.64")
raw64_ops=$(mean <"$tmp/raw.64")
rawtemp64_ops=$(mean <"$tmp/rawtemp.64")

echo "cores: $(nproc)"
echo "(a) GET 1 KiB by id, 64 conns:  ostrel $get_rps req/s, nginx $nginx_rps req/s, ratio $(ratio "$get_rps" "$nginx_rps") (target >= 0.9)"
echo "(b) updates, 1 client:          ostrel $one_rps req/s, raw loop $raw1_ops ops/s, ratio $(ratio "$one_rps" "$raw1_ops") (target >= 0.9)"
echo "(b') updates, 1 client, vs the raw loop through a temporary file: ostrel $one_rps req/s, raw loop $rawtemp1_ops ops/s, ratio $(ratio "$one_rps" "$rawtemp1_ops") (informational; that loop makes $(ratio "$rawtemp1_ops" "$raw1_ops") of the raw loop's rate)"
echo "(c) updates, 64 clients/64 vcs: ostrel $many_rps req/s, 64 raw loops $raw64_ops ops/s, ratio $(ratio "$many_rps" "$raw64_ops") (target >= 0.9)"
echo "(c') updates, 64 clients/64 vcs, vs 64 raw loops through a temporary file: ostrel $many_rps req/s, 64 loops $rawtemp64_ops ops/s, ratio $(ratio "$many_rps" "$rawtemp64_ops") (informational; those loops make $(ratio "$rawtemp64_ops" "$raw64_ops") of the raw loops' rate)"
