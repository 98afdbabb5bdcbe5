#!/usr/bin/env bash
# Large contexts in the flow a client makes: a fresh service, one update of a
# 16 MiB context with curl, then one GET of it with curl; nothing repeated
# to warm anything. Each of ROUNDS rounds starts a new service, and does the
# same against its references in the same round:
#   (h) update: nginx receiving the same body (curl) plus one raw write of
#       the file the service writes (context_raw_loop); ratio = reference
#       time / our time (target >= 0.6);
#   (i) GET: nginx serving the same bytes (curl); ratio = nginx time / our
#       time (target >= 0.5).
# Page faults per request are the service's minor and major faults
# (/proc/<pid>/stat) across that one request (target for a GET: well under
# 1,000). Medians over the rounds. Environment: ROUNDS (default 7), BODY
# ("plain": 16 MiB of "x", the default; "json": 16 MiB of JSON records,
# which the stored file holds escaped), BUILD (default build/bench).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"
BUILD=${BUILD:-$ROOT/build/bench}
ROUNDS=${ROUNDS:-7}
BODY=${BODY:-plain}
SIZE=$((16 << 20))

for tool in nginx curl python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool" >&2; exit 1; }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DOSTREL_BENCH=ON -DOSTREL_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target ostrel context_raw_loop >/dev/null

tmp=$(mktemp -d "$BUILD/large-fresh.XXXXXX")
ostrel_pid=""
nginx_pid=""
cleanup() {
  set +e
  stop_child "$ostrel_pid"
  stop_child "$nginx_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

case $BODY in
  plain) head -c "$SIZE" /dev/zero | tr '\0' x >"$tmp/body" ;;
  json)
    # Records of a settings-like document: quotes around every key and
    # string, so every fifth byte or so is escaped in the stored file.
    python3 - "$tmp/body" "$SIZE" <<'PY'
import json, random, sys
random.seed(7)
size = int(sys.argv[2])
out, n = [], 0
while n < size:
    rec = json.dumps({"path": "/srv/data/%08x" % random.getrandbits(32), "size": random.getrandbits(24),
                      "tags": ["daily", "keep-%d" % random.randint(1, 90)], "note": "a <b> & c"})
    out.append(rec)
    n += len(rec) + 1
open(sys.argv[1], 'w').write(",".join(out)[:size])
PY
    ;;
  *) echo "BODY is plain or json" >&2; exit 2 ;;
esac

start_nginx "$tmp/nginx" "$SIZE"
cp "$tmp/body" "$tmp/nginx/www/data"

faults() { awk '{ print $10 + $12 }' "/proc/$ostrel_pid/stat"; }
# curl_ms <curl option...>: the request's total time in ms; fails unless 200.
curl_ms() {
  local out code t
  out=$(curl -s --max-time 300 -o /dev/null -w '%{http_code} %{time_total}' -H 'Expect:' "$@")
  code=${out%% *}
  t=${out#* }
  [ "$code" = 200 ] || { echo "curl $* answered $code" >&2; return 1; }
  awk -v t="$t" 'BEGIN { printf "%.1f\n", t * 1000 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { m = int((NR + 1) / 2); if (NR % 2) print v[m]; else printf "%.1f\n", (v[m] + v[m + 1]) / 2 }'; }

for r in $(seq "$ROUNDS"); do
  rm -rf "$tmp/vcs" "$tmp/home" "$tmp/raw"
  mkdir -p "$tmp/vcs" "$tmp/raw"
  make_vaultcases "$tmp/vcs" 1
  vc="$tmp/vcs/vc0"
  start_ostrel "$tmp/home" "$tmp/vcs"
  url="http://127.0.0.1:$ostrel_port/big"

  f0=$(faults)
  curl_ms --data-binary @"$tmp/body" -H "VaultcasePath: $vc" "$url" >>"$tmp/h.ours"
  f1=$(faults)
  curl_ms -H "VaultcasePath: $vc" "$url" >>"$tmp/i.ours"
  f2=$(faults)
  echo $((f1 - f0)) >>"$tmp/h.faults"
  echo $((f2 - f1)) >>"$tmp/i.faults"
  [ "$r" = 1 ] && { cmp -s "$tmp/body" <(curl -fs -H "VaultcasePath: $vc" "$url") || { echo "bad reply from $url" >&2; exit 1; }; }
  stored=$(stat -c %s "$vc/metadata2/big")
  stop_child "$ostrel_pid"
  ostrel_pid=""

  curl_ms --data-binary @"$tmp/body" "http://127.0.0.1:$nginx_port/upload" >>"$tmp/h.nginx"
  # One second of raw writes of the stored file's size: the time of one.
  "$BUILD/context_raw_loop" "$tmp/raw" 1 1 "$stored" | awk '/^OPS/{ printf "%.1f\n", 1000 / $2 }' >>"$tmp/h.raw"
  curl_ms "http://127.0.0.1:$nginx_port/data" >>"$tmp/i.nginx"
done

h_ours=$(median <"$tmp/h.ours")
h_nginx=$(median <"$tmp/h.nginx")
h_raw=$(median <"$tmp/h.raw")
h_ref=$(awk -v a="$h_nginx" -v b="$h_raw" 'BEGIN { printf "%.1f", a + b }')
i_ours=$(median <"$tmp/i.ours")
i_nginx=$(median <"$tmp/i.nginx")

echo "cores: $(nproc), body: $BODY, rounds: $ROUNDS (medians; each round a fresh service)"
echo "(h) fresh update 16 MiB: ostrel $h_ours ms, reference $h_ref ms (nginx receive $h_nginx ms + raw write $h_raw ms), ratio $(ratio "$h_ref" "$h_ours") with $(median <"$tmp/h.faults") page faults (target >= 0.6)"
echo "(i) fresh GET 16 MiB after it: ostrel $i_ours ms, nginx $i_nginx ms, ratio $(ratio "$i_nginx" "$i_ours") with $(median <"$tmp/i.faults") page faults (target >= 0.5, faults well under 1,000)"
