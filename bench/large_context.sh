#!/usr/bin/env bash
# Large-context benchmarks, each side by side with its reference in one run,
# the sides alternating in ROUNDS slices:
#   (d) updates of a 16 MiB context from one client (POST /:context with
#       VaultcasePath) against the reference's time per update: nginx
#       receiving the same body plus context_raw_loop writing the file the
#       service writes (rename aside, write, fsync, directory fsync). Ratio =
#       reference time / our time (target >= 0.6);
#   (e) GET of that 16 MiB context over CONNS connections against nginx
#       serving the same bytes (target >= 0.5);
#   (f) peak memory of two concurrent 64 MiB updates to two contexts of one
#       vaultcase, on a fresh process: VmHWM minus the idle VmRSS, as a
#       multiple of one body (target <= 3).
# Environment: DURATION (per side, default 10s), ROUNDS (default 3), CONNS
# (connections for (e), default 4), BUILD (build dir, default build/bench;
# the data lives there too, on disk).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"
BUILD=${BUILD:-$ROOT/build/bench}
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-4}
SIZE=$((16 << 20))
BIG=$((64 << 20))

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool" >&2; exit 1; }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DOSTREL_BENCH=ON -DOSTREL_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target ostrel context_raw_loop >/dev/null

# On the build directory's disk, not a tmpfs, so fsync costs the service
# what it costs the raw loop.
tmp=$(mktemp -d "$BUILD/large-bench.XXXXXX")
ostrel_pid=""
nginx_pid=""
curl_pids=()
cleanup() {
  set +e
  for p in "${curl_pids[@]}"; do stop_child "$p"; done
  stop_child "$ostrel_pid"
  stop_child "$nginx_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

slice=$(slice_seconds "$DURATION" "$ROUNDS")
head -c "$SIZE" /dev/zero | tr '\0' x >"$tmp/body"
# The file an update writes: the body as the one string of a tab-indented
# JSON array ("[", newline, tab, quote, body, quote, newline, "]").
stored=$((SIZE + 7))

mkdir -p "$tmp/vcs" "$tmp/raw"
make_vaultcases "$tmp/vcs" 1
vc="$tmp/vcs/vc0"
start_ostrel "$tmp/home" "$tmp/vcs"
start_nginx "$tmp/nginx" "$SIZE"
url="http://127.0.0.1:$ostrel_port/big"

post_status() {  # <url> <body file> [curl option...]
  local u=$1 b=$2
  shift 2
  curl -s --max-time 300 -o /dev/null -w '%{http_code}' -H 'Expect:' --data-binary @"$b" "$@" "$u"
}
[ "$(post_status "$url" "$tmp/body" -H "VaultcasePath: $vc")" = 200 ] || { echo "ostrel update failed" >&2; exit 1; }
[ "$(post_status "http://127.0.0.1:$nginx_port/upload" "$tmp/body")" = 200 ] || { echo "nginx upload failed" >&2; exit 1; }
cmp -s "$tmp/body" <(curl -fs -H "VaultcasePath: $vc" "$url") || { echo "bad reply from $url" >&2; exit 1; }
cmp -s "$tmp/body" <(curl -fs "http://127.0.0.1:$nginx_port/data") || { echo "bad reply from nginx" >&2; exit 1; }
[ "$(stat -c %s "$vc/metadata2/big")" = "$stored" ] || { echo "stored file is not $stored bytes" >&2; exit 1; }

wrk_script "$tmp/update.lua" POST "$tmp/body" "VaultcasePath: $vc"
wrk_script "$tmp/upload.lua" POST "$tmp/body"
wrk_script "$tmp/get.lua" GET "" "VaultcasePath: $vc"

# (d): one client each; the mean latency is the time per update. wrk drops
# the update in flight at the end of a slice, so a slice is at least 3 s.
dslice=$((slice < 3 ? 3 : slice))
for _ in $(seq "$ROUNDS"); do
  wrk -t1 -c1 -T60s -d"$dslice"s -s "$tmp/upload.lua" "http://127.0.0.1:$nginx_port/upload" | wrk_mean_us >>"$tmp/d.nginx"
  "$BUILD/context_raw_loop" "$tmp/raw" 1 "$dslice" "$stored" | awk '/^OPS/{ printf "%.1f\n", 1e6 / $2 }' >>"$tmp/d.raw"
  wrk -t1 -c1 -T60s -d"$dslice"s -s "$tmp/update.lua" "$url" | wrk_mean_us >>"$tmp/d.ours"
done
# Means over every update of every round.
d_raw=$(mean <"$tmp/d.raw")
if d_nginx=$(weighted_mean <"$tmp/d.nginx") && d_ours=$(weighted_mean <"$tmp/d.ours"); then
  d_ref=$(awk -v a="$d_nginx" -v b="$d_raw" 'BEGIN { printf "%.1f", a + b }')
  d_line="ostrel $(ratio "$d_ours" 1000) ms, reference $(ratio "$d_ref" 1000) ms (nginx receive $(ratio "$d_nginx" 1000) ms + raw write $(ratio "$d_raw" 1000) ms), ratio $(ratio "$d_ref" "$d_ours")"
else
  d_line="no update completed within a ${dslice} s slice on one side, ratio n/a"
fi

# (e)
for _ in $(seq "$ROUNDS"); do
  wrk -t"$CONNS" -c"$CONNS" -T60s -d"$slice"s "http://127.0.0.1:$nginx_port/data" | wrk_rate >>"$tmp/e.nginx"
  wrk -t"$CONNS" -c"$CONNS" -T60s -d"$slice"s -s "$tmp/get.lua" "$url" | wrk_rate >>"$tmp/e.ours"
done
e_nginx=$(mean <"$tmp/e.nginx")
e_ours=$(mean <"$tmp/e.ours")

stop_child "$ostrel_pid"
ostrel_pid=""
stop_child "$nginx_pid"
nginx_pid=""

# (f): a fresh process, so that its high-water mark is this load's alone.
head -c "$BIG" /dev/zero | tr '\0' y >"$tmp/big"
mkdir -p "$tmp/vcs-f"
make_vaultcases "$tmp/vcs-f" 1
start_ostrel "$tmp/home-f" "$tmp/vcs-f"
status_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$ostrel_pid/status"; }
idle=$(status_kib VmRSS)
for c in one two; do
  post_status "http://127.0.0.1:$ostrel_port/$c" "$tmp/big" -H "VaultcasePath: $tmp/vcs-f/vc0" >"$tmp/f.$c" &
  curl_pids+=($!)
done
for p in "${curl_pids[@]}"; do wait "$p" || true; done
curl_pids=()
for c in one two; do
  [ "$(cat "$tmp/f.$c")" = 200 ] || { echo "64 MiB update of $c answered $(cat "$tmp/f.$c")" >&2; exit 1; }
done
hwm=$(status_kib VmHWM)
f_mult=$(awk -v h="$hwm" -v i="$idle" -v b="$BIG" 'BEGIN { printf "%.2f", (h - i) * 1024 / b }')

echo "cores: $(nproc)"
echo "(d) update 16 MiB, 1 client:  $d_line (target >= 0.6)"
echo "(e) GET 16 MiB, $CONNS conns:        ostrel $e_ours req/s, nginx $e_nginx req/s, ratio $(ratio "$e_ours" "$e_nginx") (target >= 0.5)"
echo "(f) peak memory, 2 x 64 MiB updates: idle $(ratio "$idle" 1024) MiB, peak $(ratio "$hwm" 1024) MiB, ratio $f_mult x the body (target <= 3)"
