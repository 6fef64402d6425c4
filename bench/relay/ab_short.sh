#!/usr/bin/env bash
# Short tunnels through two builds of marvane + devrelay, compared in alternating rounds on one
# origin, for a shared machine where single figures move by 10 % or more from round to round.
#
#   bench/relay/ab_short.sh A_BIN_DIR B_BIN_DIR
#
# Each directory holds marvane and devrelay (tunnel_probe and testorigin are taken from B).
# Every round runs SHORT short tunnels (8 at a time) through each pair, in the order A B, then
# B A, with `perf stat` on marvane and devrelay (task-clock, context switches, system calls),
# then TTFB sequential probes. Prints per-round lines to stderr and, per figure, the medians of A
# and B, the median of the per-round ratios B/A and in how many rounds B was lower.
#
# Environment: ROUNDS (default 20), SHORT (2000), TTFB (300; 0 skips the latency probe),
# A_DEVRELAY_ARGS / B_DEVRELAY_ARGS (extra devrelay options of one side, e.g. "--threads 1").
set -euo pipefail
cd "$(dirname "$0")/../.."

[[ $# -eq 2 ]] || { echo "usage: $0 A_BIN_DIR B_BIN_DIR" >&2; exit 2; }
declare -A bin=([A]=$1 [B]=$2)
ROUNDS=${ROUNDS:-20}
SHORT=${SHORT:-2000}
TTFB=${TTFB:-300}
for s in A B; do
  for p in marvane devrelay; do
    [[ -x ${bin[$s]}/$p ]] || { echo "ab_short.sh: ${bin[$s]}/$p is missing" >&2; exit 1; }
  done
done
probe=${bin[B]}/tunnel_probe
command -v perf >/dev/null || { echo "ab_short.sh: perf is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/ab-short.XXXXXX)
pids=()
cleanup() {
  local rc=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

source bench/relay/lib.sh

"${bin[B]}/devrelay" --make-test-certs "$work/certs" >/dev/null
token=ab-$RANDOM$RANDOM
"${bin[B]}/testorigin" --listen 127.0.0.1:0 >"$work/origin.out" 2>&1 &
pids+=($!)
origin=127.0.0.1:$(wait_line "$work/origin.out" "^listening on" | sed 's/.*://')

declare -A port relayPid marvanePid
for s in A B; do
  "${bin[$s]}/devrelay" --listen 127.0.0.1:0 --cert "$work/certs/cert.pem" --key "$work/certs/key.pem" \
    --token "$token" $(eval echo "\${${s}_DEVRELAY_ARGS:-}") >"$work/relay$s.out" 2>"$work/relay$s.log" &
  relayPid[$s]=$!
  pids+=($!)
  rp=$(wait_line "$work/relay$s.out" "listening on" | sed 's/.*://')
  port[$s]=$(free_port)
  sp=$(free_port)
  SSL_CERT_FILE="$work/certs/ca.pem" "${bin[$s]}/marvane" -token "$token" -orluneRelay 127.0.0.1 \
    -orluneRelayPort "$rp" -listenPort "${port[$s]}" -proxyStatusPort "$sp" 2>"$work/marvane$s.log" &
  marvanePid[$s]=$!
  pids+=($!)
  for _ in $(seq 1 200); do curl -s -o /dev/null "http://127.0.0.1:$sp/" && break; sleep 0.05; done
  "$probe" short --proxy "127.0.0.1:${port[$s]}" --origin "$origin" --count 200 --concurrency 8 >/dev/null
done

per() { awk -v a="$1" -v n="$2" 'BEGIN { printf "%.2f", a / n }'; }
per_us() { awk -v ms="$1" -v n="$2" 'BEGIN { printf "%.1f", ms * 1000 / n }'; }  # task-clock is in ms
field() { awk -F, -v e="$2" '$3 == e || $3 ~ e { print $1 }' "$1"; }

measure() {  # round side -> one result line on stdout
  local r=$1 s=$2
  perf stat -e task-clock,context-switches,raw_syscalls:sys_enter -x, -o "$work/m.stat" -p "${marvanePid[$s]}" &
  local pm=$!
  perf stat -e task-clock,context-switches,raw_syscalls:sys_enter -x, -o "$work/r.stat" -p "${relayPid[$s]}" &
  local pr=$!
  sleep 0.15
  local l t=""
  l=$("$probe" short --proxy "127.0.0.1:${port[$s]}" --origin "$origin" --count "$SHORT" --concurrency 8)
  kill -INT "$pm" "$pr"
  wait "$pm" "$pr" 2>/dev/null || true
  if ((TTFB > 0)); then
    t=$("$probe" ttfb --proxy "127.0.0.1:${port[$s]}" --origin "$origin" --count "$TTFB")
  fi
  echo "round $r $s tps=$(sed -n 's/.*tunnels_per_s=\([^ ]*\).*/\1/p' <<<"$l")" \
    "marvane_us=$(per_us "$(field "$work/m.stat" task-clock)" "$SHORT")" \
    "marvane_cs=$(per "$(field "$work/m.stat" context-switches)" "$SHORT")" \
    "marvane_syscalls=$(per "$(field "$work/m.stat" sys_enter)" "$SHORT")" \
    "devrelay_us=$(per_us "$(field "$work/r.stat" task-clock)" "$SHORT")" \
    "devrelay_cs=$(per "$(field "$work/r.stat" context-switches)" "$SHORT")" \
    "devrelay_syscalls=$(per "$(field "$work/r.stat" sys_enter)" "$SHORT")" \
    "$(sed -n 's/.*proxy_p50_ms=\([^ ]*\) proxy_p99_ms=\([^ ]*\).*/ttfb_p50_ms=\1 ttfb_p99_ms=\2/p' <<<"$t")" \
    "failures=$(sed -n 's/.*failures=\([0-9]*\).*/\1/p' <<<"$l") load=$(cut -d' ' -f1 /proc/loadavg)"
}

for r in $(seq 1 "$ROUNDS"); do
  order="A B"
  ((r % 2 == 0)) && order="B A"
  for s in $order; do measure "$r" "$s" | tee -a "$work/rounds" >&2; done
done

python3 - "$work/rounds" <<'EOF'
import statistics, sys
rounds = {}
for line in open(sys.argv[1]):
    f = line.split()
    rounds.setdefault(f[1], {})[f[2]] = dict(x.split("=", 1) for x in f[3:] if "=" in x)
pairs = [v for v in rounds.values() if "A" in v and "B" in v]
for key in ["tps", "marvane_us", "marvane_cs", "marvane_syscalls", "devrelay_us", "devrelay_cs",
            "devrelay_syscalls", "ttfb_p50_ms", "ttfb_p99_ms"]:
    try:
        a = [float(p["A"][key]) for p in pairs]
        b = [float(p["B"][key]) for p in pairs]
    except (KeyError, ValueError):
        continue
    ratios = [y / x for x, y in zip(a, b) if x > 0]
    lower = sum(y < x for x, y in zip(a, b))
    print(f"{key} A={statistics.median(a):.3f} B={statistics.median(b):.3f} "
          f"ratio_B/A={statistics.median(ratios):.3f} B_lower_in={lower}/{len(a)}")
EOF
