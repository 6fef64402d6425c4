#!/usr/bin/env bash
# Tunnels under load through marvane, over HTTP/2 and over HTTP/3 (-h3) in the same run, against
# one devrelay and testorigin on loopback:
#   - COUNT (1000) tunnels open at once, each downloading 100 kB (SHA-256 checked), then all
#     closed: descriptors back to their idle count, and the time of the next tunnel;
#   - SLOW (10) tunnels read at 2 MB/s each beside one read at full speed (its speed alone
#     measured first), and a short tunnel opened meanwhile;
#   - 20 tunnels at once through a relay allowing one stream per connection (--max-streams 1);
#   - resident memory per idle tunnel (tunnel_probe hold, a fresh marvane each).
# Prints one summary line per figure and transport, then the HTTP/3 figure over HTTP/2's.
#
#   bench/relay/load.sh
#
# Environment: BUILD_DIR (default build/bench), SKIP_BUILD=1, COUNT, SLOW, RATE (bytes/s),
# SECONDS_SLOW, HOLD_COUNT (idle tunnels, default 1000), KEEP_LOGS=1.
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build/bench}
COUNT=${COUNT:-1000}
SLOW=${SLOW:-10}
RATE=${RATE:-2000000}
SECONDS_SLOW=${SECONDS_SLOW:-4}
HOLD_COUNT=${HOLD_COUNT:-1000}
bin=$BUILD_DIR/bin

source bench/relay/lib.sh
build_bench_tools load.sh tunnel_probe marvane devrelay testorigin
ulimit -n 20000

work=$(mktemp -d /tmp/relay-load.XXXXXX)
pids=()
cleanup() {
  local rc=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [[ ${KEEP_LOGS:-0} == 1 ]]; then echo "logs kept in $work" >&2; else rm -rf "$work"; fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

probe() { python3 bench/relay/load_probe.py "$@"; }
kv() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "nan" }'; }

"$bin/devrelay" --make-test-certs "$work/certs" >/dev/null
token=load-$RANDOM$RANDOM
start_relay() {  # name extra-args... -> sets relay_port
  local name=$1
  shift
  "$bin/devrelay" --listen 127.0.0.1:0 --cert "$work/certs/cert.pem" --key "$work/certs/key.pem" --token "$token" \
    "$@" >"$work/$name.out" 2>"$work/$name.log" &
  pids+=($!)
  relay_port=$(wait_line "$work/$name.out" "h3 listening on" | sed 's/.*://')
}
start_relay relay
relay=$relay_port
start_relay relay1 --max-streams 1
relay1=$relay_port
"$bin/testorigin" --listen 127.0.0.1:0 >"$work/origin.out" 2>"$work/origin.log" &
pids+=($!)
origin=127.0.0.1:$(wait_line "$work/origin.out" "^listening on" | sed 's/.*://')

n=0
start_marvane() {  # relay-port [-h3] -> sets mpid and mport
  n=$((n + 1))
  mport=$(free_port)
  local status
  status=$(free_port)
  SSL_CERT_FILE="$work/certs/ca.pem" "$bin/marvane" -token "$token" -orluneRelay 127.0.0.1 -orluneRelayPort "$1" \
    -listenPort "$mport" -proxyStatusPort "$status" ${2:-} 2>"$work/marvane$n.log" &
  mpid=$!
  pids+=($mpid)
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "http://127.0.0.1:$status/" && return 0
    sleep 0.05
  done
  echo "load.sh: marvane did not start" >&2
  cat "$work/marvane$n.log" >&2
  return 1
}
stop_marvane() {
  kill "$mpid" 2>/dev/null || true
  wait "$mpid" 2>/dev/null || true
}
fallbacks() { grep -c "falling back" "$work/marvane$n.log" || true; }

sha=$("$bin/testorigin" --print-sha256 100000 | cut -c1-64)
declare -A M S P R
for t in h2 h3; do
  flag=""
  [[ $t == h3 ]] && flag=-h3
  echo "== $t" >&2

  start_marvane "$relay" $flag
  M[$t]=$(probe many --proxy "127.0.0.1:$mport" --origin "$origin" --count "$COUNT" --size 100000 --sha "$sha" --pid "$mpid")
  echo "load_${COUNT}_tunnels_$t ${M[$t]} fallbacks=$(fallbacks)"
  stop_marvane

  start_marvane "$relay" $flag
  S[$t]=$(probe slow --proxy "127.0.0.1:$mport" --origin "$origin" --slow "$SLOW" --rate "$RATE" --seconds "$SECONDS_SLOW" \
    --tunnel-probe "$bin/tunnel_probe")
  echo "load_${SLOW}_slow_readers_$t ${S[$t]} fallbacks=$(fallbacks)"
  stop_marvane

  start_marvane "$relay1" $flag
  P[$t]=$(probe par --proxy "127.0.0.1:$mport" --origin "$origin" --count 20)
  echo "load_max_streams_1_parallel_$t ${P[$t]} fallbacks=$(fallbacks) roundtrip_errors=$(grep -c 'RoundTrip err' "$work/marvane$n.log" || true)"
  stop_marvane

  start_marvane "$relay" $flag
  l=$(timeout 600 "$bin/tunnel_probe" hold --proxy "127.0.0.1:$mport" --origin "$origin" --count "$HOLD_COUNT" --pid "$mpid")
  R[$t]=$(kv rss_per_tunnel_KiB "$l")
  echo "load_idle_tunnels_${HOLD_COUNT}_$t $l fallbacks=$(fallbacks)"
  stop_marvane
done

echo "load_h3_over_h2 rss_per_idle_tunnel=$(ratio "${R[h3]}" "${R[h2]}") fast_share=$(ratio "$(kv fast_share "${S[h3]}")" "$(kv fast_share "${S[h2]}")") short_tunnel_ms=$(ratio "$(kv short_tunnel_p50_ms "${S[h3]}")" "$(kv short_tunnel_p50_ms "${S[h2]}")") next_tunnel_ms=$(ratio "$(kv next_tunnel_ms "${M[h3]}")" "$(kv next_tunnel_ms "${M[h2]}")")"
