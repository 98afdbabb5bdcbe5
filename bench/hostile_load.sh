#!/usr/bin/env bash
# Hostile load: each attack below against a fresh release binary on a fresh
# home, while a victim client on another vaultcase times 1 KiB GETs and 1 KiB
# updates one after the other (hostile_load_client). One row per attack:
# the victim's requests, failures and p50 / p99, and the service's resident
# memory (VmRSS sampled every 50 ms, VmHWM at the end less the idle VmRSS)
# against the byte budget in force.
#   A     full budget vs new bodies: A_CONNS unread GETs of an A_MIB context
#         fill the budget; the victim also updates with 100 KiB bodies.
#   B     unread replies: B_CONNS unread GETs of a B_MIB context. Also C(1):
#         the victim's figures are those of large replies beside it.
#   C(2)  C_CONNS connections each pipelining GETs of a 1 KiB context.
#   D     lock waits: D_CONNS connections updating, one update after the
#         other, a context whose file the vaultcase's owner keeps linked to a
#         valid D_MIB revision list; the victim updates another vaultcase.
#   E     slow bodies at the cap (conns=E_CONNS): as many connections each
#         announce 1000 bytes and send one every 2 s; the victim opens a new
#         connection per request.
#   F(1)  F_CONNS chunked POSTs each on a 1000 KiB chunk-extension line,
#         then one byte every 2 s.
#   F(2)  F_CONNS heads of 15 fields of 60,000 bytes, sent over 6 s, then
#         one byte every 2 s; the head never ends.
# Targets: no failure, p99 <= 250 ms, peak <= budget + a margin (not set
# yet: peak and budget are printed). The script exits 1 when a row misses
# its latency target. A row whose service passes STOP_MIB resident is
# stopped there (the service killed).
# Environment: BUILD (default build/bench; the data lives there), DURATION
# (the victim's window per row, default 10s), BUDGET (default 64MiB), ROWS
# (default "A B C2 D E F1 F2"), STOP_MIB (default 4096), A_MIB, A_CONNS,
# B_MIB, B_CONNS, C_CONNS, D_MIB, D_CONNS, E_CONNS, F_CONNS.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"
BUILD=${BUILD:-$ROOT/build/bench}
DURATION=${DURATION:-10s}
BUDGET=${BUDGET:-64MiB}
ROWS=${ROWS:-A B C2 D E F1 F2}
STOP_MIB=${STOP_MIB:-4096}
A_MIB=${A_MIB:-40}
A_CONNS=${A_CONNS:-8}
B_MIB=${B_MIB:-60}
B_CONNS=${B_CONNS:-24}
C_CONNS=${C_CONNS:-200}
D_MIB=${D_MIB:-200}
D_CONNS=${D_CONNS:-200}
E_CONNS=${E_CONNS:-300}
F_CONNS=${F_CONNS:-1000}
seconds=${DURATION%s}

# budget_kib SIZE: a size as OSTREL_HTTP_LIMITS takes it ("64MiB"), in KiB.
budget_kib() {
  awk -v b="$1" 'BEGIN {
    n = b + 0; u = substr(b, length(n "") + 1)
    if (u == "KiB") n *= 1; else if (u == "MiB") n *= 1024; else if (u == "GiB") n *= 1048576; else n /= 1024
    printf "%d", n }'
}

mkdir -p "$BUILD"
if ! { cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DOSTREL_BENCH=ON -DOSTREL_TESTS=OFF &&
  cmake --build "$BUILD" -j"$(nproc)" --target ostrel hostile_load_client; } >"$BUILD/hostile-build.log" 2>&1; then
  cat "$BUILD/hostile-build.log" >&2
  exit 1
fi

# The client holds up to F_CONNS connections and the service as many.
if [ "$(ulimit -n)" -lt $((F_CONNS + 1024)) ]; then
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
fi

tmp=$(mktemp -d "$BUILD/hostile-bench.XXXXXX")
ostrel_pid=""
client_pid=""
cleanup() {
  set +e
  stop_child "$client_pid"
  stop_child "$ostrel_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# write_context FILE BYTES: a context file of one revision of BYTES bytes,
# laid out as the service writes it.
write_context() {
  { printf '[\n\t"'; head -c "$2" /dev/zero | tr '\0' x; printf '"\n]'; } >"$1"
}

# write_revisions FILE BYTES: a context file of about BYTES bytes holding
# one-byte revisions, the layout costliest to check per byte.
write_revisions() {
  local rc=0
  { printf '[\n'; yes $'\t"x",' | head -n $(($2 / 6 - 1)) || rc=$?; printf '\t"x"\n]'; } >"$1"
  # yes ends on SIGPIPE once head has its lines.
  [ "$rc" = 0 ] || [ "$rc" = 141 ]
}

rows=()
status=0
# row LABEL LIMITS ATTACK [CLIENT OPTION...]: one attack on a fresh service
# whose vaultcases $dir/vcs/vc0 (the attacker's) and vc1 (the victim's, with
# the contexts v of 1 KiB and vbig of 100 KiB) are ready.
row() {
  local label=$1 limits=$2 attack=$3 line rc=0 budget
  shift 3
  budget=${limits#*budget=}
  budget=${budget%%,*}
  OSTREL_HTTP_LIMITS="$limits" start_ostrel "$dir/home" "$dir/vcs"
  # Whatever start-up touched settles before the idle figure.
  sleep 0.5
  timeout -k 5 $((seconds + 60)) "$BUILD/hostile_load_client" "$attack" "$ostrel_port" "$ostrel_pid" \
    seconds="$seconds" budget_kib="$(budget_kib "$budget")" stop_kib=$((STOP_MIB * 1024)) "$@" \
    >"$dir/out" 2>&1 &
  client_pid=$!
  wait "$client_pid" || rc=$?
  client_pid=""
  stop_child "$ostrel_pid"
  ostrel_pid=""
  echo "-- $label (OSTREL_HTTP_LIMITS=$limits)"
  grep -v '^ROW ' "$dir/out" || true
  [ "$rc" = 124 ] && echo "client did not finish in time"
  [ "$rc" != 0 ] && status=1
  line=$(sed -n 's/^ROW //p' "$dir/out")
  rows+=("| $label ${line:-| n/a | | | | | | | | MISS |}")
  rm -rf "$dir"
}

# fresh_row: a new home and vaultcases for the next row, in $dir.
fresh_row() {
  dir=$(mktemp -d "$tmp/row.XXXXXX")
  make_vaultcases "$dir/vcs" 2
  write_context "$dir/vcs/vc1/metadata2/v" 1024
  write_context "$dir/vcs/vc1/metadata2/vbig" $((100 * 1024))
  write_context "$dir/vcs/vc0/metadata2/small" 1024
}

echo "cores: $(nproc); budget $BUDGET; victim window ${seconds} s per row; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $ROWS; do
  fresh_row
  case $r in
  A)
    write_context "$dir/vcs/vc0/metadata2/big" $((A_MIB << 20))
    row "A. full budget: $A_CONNS unread GETs of $A_MIB MiB; victim also updates with 100 KiB" \
      "budget=$BUDGET" unread conns="$A_CONNS" path=/vc0/big victim_big=1
    ;;
  B)
    write_context "$dir/vcs/vc0/metadata2/big" $((B_MIB << 20))
    row "B, C(1). $B_CONNS unread GETs of $B_MIB MiB" "budget=$BUDGET" unread conns="$B_CONNS" path=/vc0/big
    ;;
  C2)
    row "C(2). $C_CONNS connections pipelining GETs of 1 KiB" "budget=$BUDGET" pipeline conns="$C_CONNS" \
      path=/vc0/small
    ;;
  D)
    write_revisions "$dir/vcs/vc0/big.json" $((D_MIB << 20))
    ln "$dir/vcs/vc0/big.json" "$dir/vcs/vc0/metadata2/slow"
    row "D. $D_CONNS updates of a context kept linked to a $D_MIB MiB file" "budget=$BUDGET" lock-wait \
      conns="$D_CONNS" path=/vc0/slow link_from="$dir/vcs/vc0/big.json" link_to="$dir/vcs/vc0/metadata2/slow"
    ;;
  E)
    row "E. $E_CONNS slow bodies at conns=$E_CONNS; victim: a new connection per request" \
      "budget=$BUDGET,conns=$E_CONNS" slow-body conns="$E_CONNS" path=/vc0/slow victim_fresh=1
    ;;
  F1)
    row "F(1). $F_CONNS chunked POSTs on a 1000 KiB chunk extension" "budget=$BUDGET" chunk-ext \
      conns="$F_CONNS" path=/vc0/slow
    ;;
  F2)
    row "F(2). $F_CONNS heads of 15 fields of 60,000 bytes over 6 s" "budget=$BUDGET" big-head \
      conns="$F_CONNS" path=/vc0/slow spread_ms=6000
    ;;
  *)
    echo "unknown row $r" >&2
    exit 2
    ;;
  esac
done

echo
echo "Hostile load ($(nproc) cores, $(date +%Y-%m-%d)): victim latency over all its requests, a failed one"
echo "ranking last; target: 0 failed, p99 <= 250 ms, peak <= budget + margin (margin not set yet)"
echo "| attack | victim requests | failed | p50 ms | p99 ms | idle VmRSS | peak VmRSS (50 ms samples) | VmHWM - idle | budget (peak - idle in budgets) | latency |"
echo "|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
exit "$status"
