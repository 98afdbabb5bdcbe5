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
echo "== large contexts"; "$ROOT/bench/large_context.sh" | tee "$out/large"
echo "== large contexts, fresh service"; "$ROOT/bench/large_fresh.sh" | tee "$out/fresh"
echo "== peer: etcd"; "$ROOT/bench/peer_etcd.sh" | tee "$out/peer"
echo "== system calls per request"; "$ROOT/bench/syscalls.sh" | tee "$out/syscalls"
echo "== key lookup"; "$BUILD/find_key_bench" --benchmark_min_time=0.2 | tee "$out/keys"
echo "== memory"; "$ROOT/bench/memory.sh" | tee "$out/memory"
echo "== idle connections"; "$ROOT/bench/idle_connections.sh" | tee "$out/idle"
echo "== hostile load"; "$ROOT/bench/hostile_load.sh" | tee "$out/hostile"

field() { grep -m1 "$1" "$2" | sed 's/.*ratio \([^ ]*\).*/\1/'; }
keyus=$(awk '$1 == "BM_FindEncryptionKey/1000" { print $2 " " $3; exit }' "$out/keys")
idle=$(grep -m1 '^| idle' "$out/memory" | awk -F'|' '{print $3}')
conns=$(grep -m1 'keep-alive connections' "$out/memory" | awk -F'|' '{print $3}')
idle_mem=$(sed -n 's/^memory: .* with them: \(.*\) (target.*/\1/p' "$out/idle" | sed 's/ per connection//')
idle_get=$(sed -n 's/^GET .* s: \(.*\) (max.*/\1/p' "$out/idle")

echo
echo "Summary ($(nproc) cores, $(date +%Y-%m-%d)):"
echo "| benchmark | result | target |"
echo "|---|---|---|"
echo "| router, 1 KiB, 64 conns vs nginx | $(awk '/router\/nginx/{print $2}' "$out/router") | >= 0.85 |"
echo "| (a) GET context by id, 1 KiB, 64 conns vs nginx | $(field '^(a)' "$out/context") | >= 0.9 |"
echo "| (b) updates 1 KiB, 1 client vs raw loop | $(field '^(b)' "$out/context") | >= 0.9 |"
echo "| (b') the same vs the raw loop through a temporary file | $(field "^(b')" "$out/context") | informational |"
echo "| (c) updates, 64 clients on 64 vaultcases vs 64 raw loops | $(field '^(c)' "$out/context") | >= 0.9 |"
echo "| (c') the same vs 64 raw loops through a temporary file | $(field "^(c')" "$out/context") | informational |"
echo "| (d) update 16 MiB, 1 client vs nginx receive + raw write | $(field '^(d)' "$out/large") | >= 0.6 |"
echo "| (e) GET 16 MiB vs nginx | $(field '^(e)' "$out/large") | >= 0.5 |"
echo "| (h) fresh service: update 16 MiB vs nginx receive + raw write | $(field '^(h)' "$out/fresh") with $(sed -n 's/^(h).* with \([0-9]*\) page faults.*/\1/p' "$out/fresh") faults | >= 0.6 |"
echo "| (i) fresh service: GET 16 MiB after it vs nginx | $(field '^(i)' "$out/fresh") with $(sed -n 's/^(i).* with \([0-9]*\) page faults.*/\1/p' "$out/fresh") faults | >= 0.5, faults < 1,000 |"
echo "| (f) peak memory, 2 concurrent 64 MiB updates, x body | $(field '^(f)' "$out/large") | <= 3 |"
echo "| (g) updates 1 KiB, 1 client vs etcd | $(field '^(g) updates' "$out/peer") | >= 1.0 |"
echo "| (g) GET 1 KiB, 64 conns vs etcd | $(field '^(g) GET' "$out/peer") | >= 1.0 |"
echo "| key lookup, 1000 keys | ${keyus} | <= 20 µs |"
echo "| memory idle |${idle}| <= 10 MiB |"
echo "| memory, 1000 idle connections |${conns}| <= 64 MiB |"
echo "| 10,000 idle connections, memory per connection | ${idle_mem:-n/a, see above} | <= 8 KiB |"
echo "| 10,000 idle connections, GET 1 KiB by id beside them, 4 conns | ${idle_get:-n/a, see above} | p99 < 10 ms |"
# One row per attack of the hostile load: the victim's failures and p99,
# the service's memory grown against the budget.
awk -F' [|] ' '/^[|] [A-F][.(,]/ {
  sub(/^[|] /, "", $1)
  p99 = $5 ~ /^[0-9.]+$/ ? $5 " ms" : "on a failed request"
  printf "| hostile load %s | %s of %s failed, p99 %s; VmHWM - idle %s, budget %s | 0 failed, p99 <= 250 ms; peak <= budget + margin (TBD) |\n", $1, $3, $2, p99, $8, $9
}' "$out/hostile"
