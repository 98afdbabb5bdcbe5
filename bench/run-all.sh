#!/usr/bin/env bash
# Runs every benchmark and prints one table of results against their
# references and targets. Environment: DURATION (per side, default 10s),
# BUILD (default build/bench).
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
export BUILD=${BUILD:-$ROOT/build/bench}
export DURATION=${DURATION:-10s}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DOSTREL_BENCH=ON -DOSTREL_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" >/dev/null || { echo "build failed" >&2; exit 1; }

echo "== router vs nginx"; "$ROOT/bench/router_vs_nginx.sh" | tee "$out/router"
echo "== context store"; "$ROOT/bench/context_bench.sh" | tee "$out/context"
echo "== key lookup"; "$BUILD/find_key_bench" --benchmark_min_time=0.2 | tee "$out/keys"
echo "== memory"; "$ROOT/bench/memory.sh" | tee "$out/memory"

field() { grep -m1 "$1" "$2" | sed 's/.*ratio \([0-9.]*\).*/\1/'; }
keyus=$(awk '$1 == "BM_FindEncryptionKey/1000" { print $2 " " $3; exit }' "$out/keys")
idle=$(grep -m1 '^| idle' "$out/memory" | awk -F'|' '{print $3}')
conns=$(grep -m1 'keep-alive connections' "$out/memory" | awk -F'|' '{print $3}')

echo
echo "Summary ($(nproc) cores, $(date +%Y-%m-%d)):"
echo "| benchmark | result | target |"
echo "|---|---|---|"
echo "| router, 1 KiB, 64 conns vs nginx | $(awk '/router\/nginx/{print $2}' "$out/router") | >= 0.85 |"
echo "| GET context by id, 64 conns vs nginx | $(field '^(a)' "$out/context") | >= 0.7 |"
echo "| updates, 1 client vs raw loop | $(field '^(b)' "$out/context") | >= 0.9 |"
echo "| updates, 64 clients vs 64 raw loops | $(field '^(c)' "$out/context") | >= 0.8 |"
echo "| key lookup, 1000 keys | ${keyus} | <= 20 µs |"
echo "| memory idle |${idle}| <= 10 MiB |"
echo "| memory, 1000 idle connections |${conns}| <= 64 MiB |"
