#!/usr/bin/env bash
# System calls per request of the release service: strace -c -f attached to
# the running process while one keep-alive client (curl) makes N GETs of a
# 1 KiB context by identifier, then N updates of it; the counts, divided by N,
# include the connection's accept and thread, spread over the N requests.
# Prints the TOP calls of each as a table, and the total per request.
# Environment: N (default 1000), TOP (default 15), BUILD (build dir, default
# build/bench; the data lives there).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"
BUILD=${BUILD:-$ROOT/build/bench}
N=${N:-1000}
TOP=${TOP:-15}
SIZE=1024

for tool in strace curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DOSTREL_BENCH=ON -DOSTREL_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target ostrel >/dev/null

tmp=$(mktemp -d "$BUILD/syscalls-bench.XXXXXX")
ostrel_pid=""
strace_pid=""
cleanup() {
  set +e
  stop_child "$strace_pid"
  stop_child "$ostrel_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

head -c "$SIZE" /dev/zero | tr '\0' x >"$tmp/body"
mkdir -p "$tmp/vcs"
make_vaultcases "$tmp/vcs" 1
start_ostrel "$tmp/home" "$tmp/vcs"
url="http://127.0.0.1:$ostrel_port/vc0/ctx"
curl -fs -X POST --data-binary @"$tmp/body" "$url" >/dev/null

# One curl, one connection, N requests: a config file lists the URL N times.
for _ in $(seq "$N"); do printf 'url = "%s"\noutput = /dev/null\n' "$url"; done >"$tmp/urls"

# count NAME CURL-OPTION...: strace's summary for N requests in $tmp/NAME.
count() {
  local name=$1 _
  shift
  strace -c -f -p "$ostrel_pid" -o "$tmp/$name" 2>"$tmp/$name.err" &
  strace_pid=$!
  for _ in $(seq 200); do
    grep -q attached "$tmp/$name.err" 2>/dev/null && break
    kill -0 "$strace_pid" 2>/dev/null || { cat "$tmp/$name.err" >&2; exit 1; }
    sleep 0.05
  done
  grep -q attached "$tmp/$name.err" || { echo "strace did not attach" >&2; exit 1; }
  curl -fsS --max-time 30 -K "$tmp/urls" "$@"
  # strace prints its summary when interrupted, then detaches.
  kill -INT "$strace_pid"
  wait "$strace_pid" || true
  strace_pid=""
}
count get
count update --data-binary @"$tmp/body"

# Rows of strace -c: "% time seconds usecs/call calls [errors] syscall".
per_request() {
  awk -v n="$N" '
    /^-/ || /^% time/ || /total$/ { next }
    NF >= 5 { errs = (NF == 6) ? $5 : 0; printf "%s %.3f %.3f\n", $NF, $4 / n, errs / n }' "$1" |
    sort -k2,2nr
}
table() {  # <title> <file>
  local rows
  rows=$(per_request "$2")
  echo "$1: $(awk '{ s += $2 } END { printf "%.1f", s }' <<<"$rows") system calls per request (N = $N)"
  echo "| call | per request | failed per request |"
  echo "|---|---|---|"
  head -n "$TOP" <<<"$rows" | awk '{ printf "| %s | %s | %s |\n", $1, $2, $3 }'
  echo
}
table "GET 1 KiB by id" "$tmp/get"
table "update 1 KiB by id" "$tmp/update"
