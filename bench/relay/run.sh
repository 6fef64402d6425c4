#!/usr/bin/env bash
# End-to-end benchmarks of the relay client and marvane on loopback, against squid as a plain
# CONNECT proxy and against direct connections measured in the same run. Builds what it
# needs, starts devrelay, testorigin, squid and marvane, prints one summary line per figure
# (medians over REPEAT rounds) and stops everything it started.
#
#   bench/relay/run.sh
#
# Environment: BUILD_DIR (default build/bench), REPEAT (rounds per figure, default 5),
# SIZE (bytes per transfer, default 100000000), SKIP_BUILD=1 (use the binaries as built), H3_ONLY=1
# (only the HTTP/3 figures),
# KEEP_LOGS=1 (keep the work directory with every program's log).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build/bench}
REPEAT=${REPEAT:-5}
SIZE=${SIZE:-100000000}
TTFB_COUNT=${TTFB_COUNT:-1000}
HOLD_COUNT=${HOLD_COUNT:-1000}
SHORT_COUNT=${SHORT_COUNT:-10000}
SHORT_CONCURRENCY=${SHORT_CONCURRENCY:-8}
bin=$BUILD_DIR/bin

source bench/relay/lib.sh
build_bench_tools run.sh relay_bench tunnel_probe marvane devrelay testorigin
command -v squid >/dev/null || { echo "run.sh: squid is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/relay-bench.XXXXXX)
pids=()
squid_dir=""
cleanup() {
  local rc=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [[ -n $squid_dir ]]; then tests/fixtures/squid-proxy.sh stop "$squid_dir" || true; fi
  if [[ ${KEEP_LOGS:-0} == 1 ]]; then echo "logs kept in $work" >&2; else rm -rf "$work"; fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

clk_tck=$(getconf CLK_TCK)
# CPU seconds (user + system) used so far by the given processes together.
cpu_of() {
  local t=0 p f
  for p in "$@"; do
    f=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null) || continue
    set -- $f
    t=$((t + ${12} + ${13}))
  done
  awk -v t="$t" -v h="$clk_tck" 'BEGIN { printf "%.3f", t / h }'
}
now() { echo "$EPOCHREALTIME"; }
calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }
median() {  # numbers as arguments
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "nan" }'; }
kv() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }

# --- start the programs -------------------------------------------------------------------

"$bin/devrelay" --make-test-certs "$work/certs" >/dev/null
token=bench-$RANDOM$RANDOM
"$bin/devrelay" --listen 127.0.0.1:0 --cert "$work/certs/cert.pem" --key "$work/certs/key.pem" --token "$token" \
  >"$work/relay.out" 2>"$work/relay.log" &
relay_pid=$!
pids+=($relay_pid)
relay_port=$(wait_line "$work/relay.out" "listening on" | sed 's/.*://')
"$bin/testorigin" --listen 127.0.0.1:0 >"$work/origin.out" 2>"$work/origin.log" &
pids+=($!)
origin_port=$(wait_line "$work/origin.out" "^listening on" | sed 's/.*://')
origin=127.0.0.1:$origin_port

read -r squid_port squid_dir < <(tests/fixtures/squid-proxy.sh start)
squid_pids=$(cat "$squid_dir/launcher.pid")
squid_pids="$squid_pids $(ps -o pid= --ppid "$squid_pids" | tr "\n" " " || true)"

marvane_n=0
start_marvane() {  # sets marvane_pid and marvane_port
  marvane_n=$((marvane_n + 1))
  marvane_port=$(free_port)
  local status_port
  status_port=$(free_port)
  SSL_CERT_FILE="$work/certs/ca.pem" "$bin/marvane" -token "$token" -orluneRelay 127.0.0.1 \
    -orluneRelayPort "$relay_port" -listenPort "$marvane_port" -proxyStatusPort "$status_port" \
    2>"$work/marvane$marvane_n.log" &
  marvane_pid=$!
  pids+=($marvane_pid)
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "http://127.0.0.1:$status_port/" && return 0
    sleep 0.05
  done
  echo "run.sh: marvane did not start" >&2
  cat "$work/marvane$marvane_n.log" >&2
  return 1
}
stop_marvane() {
  kill "$marvane_pid" 2>/dev/null || true
  wait "$marvane_pid" 2>/dev/null || true
}

start_marvane
echo "== devrelay :$relay_port (pid $relay_pid), origin :$origin_port, squid :$squid_port (pids $squid_pids), marvane :$marvane_port (pid $marvane_pid)" >&2

url=http://$origin/bytes/$SIZE
want_sha=$("$bin/testorigin" --print-sha256 "$SIZE" | cut -c1-64)
# The transfer is checked once per path; the timed ones only check the length.
for via in "" "-p -x http://127.0.0.1:$squid_port" "-p -x http://127.0.0.1:$marvane_port"; do
  got=$(curl -sS --fail $via "$url" | sha256sum | cut -c1-64)
  [[ $got == "$want_sha" ]] || { echo "run.sh: wrong body through '${via:-direct}'" >&2; exit 1; }
done

# curl_mbps [curl proxy options...] -> MB/s of one download of $url
curl_mbps() {
  local out
  out=$(curl -sS --fail --max-time 120 -o /dev/null -w '%{size_download} %{time_total}' "$@" "$url")
  set -- $out
  [[ $1 == "$SIZE" ]] || { echo "run.sh: short download ($1 of $SIZE bytes)" >&2; return 1; }
  calc "$1 / 1e6 / $2" 1
}

per100=$(calc "1e8 / $SIZE" 6)
mb=$(calc "$SIZE / 1e6" 0)
# H3_ONLY=1 skips everything up to the HTTP/3 part.
if [[ ${H3_ONLY:-0} != 1 ]]; then

# --- throughput: curl direct, through squid, through marvane; relay_bench; 8 in parallel -----

direct=() squid=() marv=() rb1=() rb8=() squid8=()
rb_failures=0
cpu_m=() cpu_r=() cpu_s=() cpu_rb1=() cpu_rb1r=() cpu_rb8=() cpu_rb8r=() cpu_s8=()
per100=$(calc "1e8 / $SIZE" 6)
for round in $(seq 1 "$REPEAT"); do
  direct+=("$(curl_mbps)")

  c0=$(cpu_of $squid_pids)
  squid+=("$(curl_mbps -p -x "http://127.0.0.1:$squid_port")")
  cpu_s+=("$(calc "($(cpu_of $squid_pids) - $c0) * $per100")")

  m0=$(cpu_of "$marvane_pid") r0=$(cpu_of "$relay_pid")
  marv+=("$(curl_mbps -p -x "http://127.0.0.1:$marvane_port")")
  cpu_m+=("$(calc "($(cpu_of "$marvane_pid") - $m0) * $per100")")
  cpu_r+=("$(calc "($(cpu_of "$relay_pid") - $r0) * $per100")")

  rb=$(timeout 300 "$bin/relay_bench" --relay "127.0.0.1:$relay_port" --origin "$origin" --ca "$work/certs/ca.pem" \
    --token "$token" --bytes "$SIZE" --tunnels 1,8 --repeat 1 --relay-pid "$relay_pid") ||
    { echo "run.sh: relay_bench failed or timed out in round $round" >&2; rb_failures=$((rb_failures + 1)); }
  l1=$(grep '^relay_bench_1tunnel_MBps=' <<<"$rb" || true) l8=$(grep '^relay_bench_8tunnels_MBps=' <<<"$rb" || true)
  if [[ -n $l1 ]]; then
    rb1+=("$(kv relay_bench_1tunnel_MBps "$l1")")
    cpu_rb1+=("$(kv bench_cpu_s_per_100MB "$l1")") cpu_rb1r+=("$(kv devrelay_cpu_s_per_100MB "$l1")")
  fi
  if [[ -n $l8 ]]; then
    rb8+=("$(kv relay_bench_8tunnels_MBps "$l8")")
    cpu_rb8+=("$(kv bench_cpu_s_per_100MB "$l8")") cpu_rb8r+=("$(kv devrelay_cpu_s_per_100MB "$l8")")
  fi

  # Eight curls at once through squid, the peer of relay_bench's eight tunnels.
  c0=$(cpu_of $squid_pids)
  t0=$(now)
  cpids=()
  for i in 1 2 3 4 5 6 7 8; do
    curl -sS --fail --max-time 120 -o /dev/null -w '%{size_download}\n' -p -x "http://127.0.0.1:$squid_port" "$url" >"$work/par$i" &
    cpids+=($!)
  done
  for p in "${cpids[@]}"; do wait "$p"; done
  t1=$(now)
  for i in 1 2 3 4 5 6 7 8; do
    [[ $(cat "$work/par$i") == "$SIZE" ]] || { echo "run.sh: short parallel download through squid" >&2; exit 1; }
  done
  squid8+=("$(calc "8 * $SIZE / 1e6 / ($t1 - $t0)" 1)")
  cpu_s8+=("$(calc "($(cpu_of $squid_pids) - $c0) * $per100 / 8")")

  echo "   round $round: direct=${direct[-1]} squid=${squid[-1]} marvane=${marv[-1]} relay_bench_1=${rb1[-1]:-} relay_bench_8=${rb8[-1]:-} squid_8=${squid8[-1]} MB/s" >&2
done

mb=$(calc "$SIZE / 1e6" 0)
D=$(median "${direct[@]}") S=$(median "${squid[@]}") M=$(median "${marv[@]}")
R1=$(median "${rb1[@]}") R8=$(median "${rb8[@]}") S8=$(median "${squid8[@]}")
echo "relay_bench_1tunnel_${mb}MB_MBps=$R1 squid=$S direct=$D ratio_squid=$(ratio "$R1" "$S") ratio_direct=$(ratio "$R1" "$D") cpu_s_per_100MB: bench=$(median "${cpu_rb1[@]}") devrelay=$(median "${cpu_rb1r[@]}") squid=$(median "${cpu_s[@]}") relay_bench_failed_rounds=$rb_failures"
echo "relay_bench_8tunnels_$((8 * mb))MB_MBps=$R8 squid_8curls=$S8 ratio_squid=$(ratio "$R8" "$S8") cpu_s_per_100MB: bench=$(median "${cpu_rb8[@]}") devrelay=$(median "${cpu_rb8r[@]}") squid=$(median "${cpu_s8[@]}")"
echo "marvane_${mb}MB_MBps=$M squid=$S direct=$D ratio_squid=$(ratio "$M" "$S") ratio_direct=$(ratio "$M" "$D")"
echo "cpu_s_per_100MB marvane=$(median "${cpu_m[@]}") devrelay=$(median "${cpu_r[@]}") marvane+devrelay=$(median $(for i in "${!cpu_m[@]}"; do calc "${cpu_m[$i]} + ${cpu_r[$i]}"; echo; done)) squid=$(median "${cpu_s[@]}")"

# --- time to first byte of short tunnels on a warm pool -------------------------------------

# The same probe through squid gives the cost of one plain CONNECT hop for comparison.
p50=() p99=() d50=() d99=() s50=() s99=()
tf=0 tst=0
for round in $(seq 1 "$REPEAT"); do
  l=$(timeout 600 "$bin/tunnel_probe" ttfb --proxy "127.0.0.1:$marvane_port" --origin "$origin" --count "$TTFB_COUNT")
  p50+=("$(kv proxy_p50_ms "$l")") p99+=("$(kv proxy_p99_ms "$l")")
  d50+=("$(kv direct_p50_ms "$l")") d99+=("$(kv direct_p99_ms "$l")")
  tf=$((tf + $(kv failures "$l"))) tst=$((tst + $(kv stalled "$l")))
  echo "   round $round marvane: $l" >&2
  l=$(timeout 600 "$bin/tunnel_probe" ttfb --proxy "127.0.0.1:$squid_port" --origin "$origin" --count "$TTFB_COUNT")
  s50+=("$(kv proxy_p50_ms "$l")") s99+=("$(kv proxy_p99_ms "$l")")
  echo "   round $round squid:   $l" >&2
done
P50=$(median "${p50[@]}") D50=$(median "${d50[@]}") S50=$(median "${s50[@]}")
echo "ttfb_${TTFB_COUNT}_sequential_ms p50=$P50 p99=$(median "${p99[@]}") direct_p50=$D50 direct_p99=$(median "${d99[@]}") p50_minus_direct=$(calc "$P50 - $D50") squid_p50=$S50 squid_p99=$(median "${s99[@]}") squid_p50_minus_direct=$(calc "$S50 - $D50") marvane_failures=$tf marvane_stalled=$tst"

# --- short tunnels per second and TLS handshakes --------------------------------------------

# devrelay logs "conn N from PEER alpn ..." once per TLS connection it completed, and "conn N
# from PEER TLS handshake failed" for the others.
handshakes() { grep -cE '^[0-9/]+ [0-9:]+ conn [0-9]+ from .* (alpn|TLS handshake failed)' "$work/relay.log" || true; }
refusals() { cat "$work"/marvane*.log | grep -c 'h2Conn.RoundTrip err' || true; }
tps=() stps=() hs=() errs=()
sf=0 sst=0
for round in $(seq 1 "$REPEAT"); do
  h0=$(handshakes) e0=$(refusals)
  l=$(timeout 600 "$bin/tunnel_probe" short --proxy "127.0.0.1:$marvane_port" --origin "$origin" --count "$SHORT_COUNT" \
    --concurrency "$SHORT_CONCURRENCY")
  tps+=("$(kv tunnels_per_s "$l")")
  hs+=($(($(handshakes) - h0)))
  errs+=($(($(refusals) - e0)))
  sf=$((sf + $(kv failures "$l"))) sst=$((sst + $(kv stalled "$l")))
  echo "   round $round marvane: $l tls_handshakes=${hs[-1]} marvane_roundtrip_errors=${errs[-1]}" >&2
  l=$(timeout 600 "$bin/tunnel_probe" short --proxy "127.0.0.1:$squid_port" --origin "$origin" --count "$SHORT_COUNT" \
    --concurrency "$SHORT_CONCURRENCY")
  stps+=("$(kv tunnels_per_s "$l")")
  echo "   round $round squid:   $l" >&2
done
T=$(median "${tps[@]}") ST=$(median "${stps[@]}")
echo "short_tunnels_${SHORT_COUNT}_c${SHORT_CONCURRENCY} tunnels_per_s=$T squid=$ST ratio_squid=$(ratio "$T" "$ST") tls_handshakes=$(median "${hs[@]}") (per round: ${hs[*]}) marvane_roundtrip_errors=$(median "${errs[@]}") marvane_failures=$sf marvane_stalled=$sst"

# --- memory of idle tunnels (a fresh marvane each round: freed memory would be reused) ------

rss=()
hf=0
for round in $(seq 1 "$REPEAT"); do
  stop_marvane
  start_marvane
  l=$(timeout 600 "$bin/tunnel_probe" hold --proxy "127.0.0.1:$marvane_port" --origin "$origin" --count "$HOLD_COUNT" \
    --pid "$marvane_pid")
  rss+=("$(kv rss_per_tunnel_KiB "$l")")
  hf=$((hf + $(kv failures "$l")))
  echo "   round $round: $l" >&2
done
echo "idle_tunnels_${HOLD_COUNT} marvane_rss_per_tunnel_KiB=$(median "${rss[@]}") failures=$hf"
fi  # H3_ONLY

# --- HTTP/3: marvane -h3 against marvane over HTTP/2 and squid ------------------------------

# H3=0 skips this part. A second marvane runs with -h3 against the same devrelay (its HTTP/3
# side listens on the same port number); the HTTP/2 marvane above is measured again in the
# same rounds so that the ratios compare like with like.
if [[ ${H3:-1} == 1 ]]; then
  h3_port=$(free_port)
  h3_status=$(free_port)
  SSL_CERT_FILE="$work/certs/ca.pem" "$bin/marvane" -token "$token" -orluneRelay 127.0.0.1 \
    -orluneRelayPort "$relay_port" -listenPort "$h3_port" -proxyStatusPort "$h3_status" -h3 \
    2>"$work/marvane-h3.log" &
  h3_pid=$!
  pids+=($h3_pid)
  for _ in $(seq 1 200); do curl -s -o /dev/null "http://127.0.0.1:$h3_status/" && break; sleep 0.05; done
  got=$(curl -sS --fail -p -x "http://127.0.0.1:$h3_port" "$url" | sha256sum | cut -c1-64)
  [[ $got == "$want_sha" ]] || { echo "run.sh: wrong body through marvane -h3" >&2; exit 1; }
  if grep -q "falling back" "$work/marvane-h3.log"; then
    echo "run.sh: marvane -h3 fell back to HTTP/2:" >&2
    grep -m3 "falling back" "$work/marvane-h3.log" >&2
    exit 1
  fi

  par8() {  # proxy port -> MB/s of eight simultaneous downloads of $url
    local t0 t1 i cp=()
    t0=$(now)
    for i in 1 2 3 4 5 6 7 8; do
      curl -sS --fail --max-time 300 -o /dev/null -w '%{size_download}\n' -p -x "http://127.0.0.1:$1" "$url" >"$work/h3par$i" &
      cp+=($!)
    done
    for i in "${cp[@]}"; do wait "$i"; done
    t1=$(now)
    for i in 1 2 3 4 5 6 7 8; do
      [[ $(cat "$work/h3par$i") == "$SIZE" ]] || { echo "run.sh: short parallel download through :$1" >&2; return 1; }
    done
    calc "8 * $SIZE / 1e6 / ($t1 - $t0)" 1
  }

  h3one=() h2one=() sqone=() h3eight=() h2eight=() sqeight=() cpu_h3=() cpu_r3=() cpu_h2=() cpu_r2=()
  for round in $(seq 1 "$REPEAT"); do
    # CPU of each side of the path, to show which one limits.
    m0=$(cpu_of "$h3_pid") r0=$(cpu_of "$relay_pid")
    h3one+=("$(curl_mbps -p -x "http://127.0.0.1:$h3_port")")
    cpu_h3+=("$(calc "($(cpu_of "$h3_pid") - $m0) * $per100")")
    cpu_r3+=("$(calc "($(cpu_of "$relay_pid") - $r0) * $per100")")
    m0=$(cpu_of "$marvane_pid") r0=$(cpu_of "$relay_pid")
    h2one+=("$(curl_mbps -p -x "http://127.0.0.1:$marvane_port")")
    cpu_h2+=("$(calc "($(cpu_of "$marvane_pid") - $m0) * $per100")")
    cpu_r2+=("$(calc "($(cpu_of "$relay_pid") - $r0) * $per100")")
    sqone+=("$(curl_mbps -p -x "http://127.0.0.1:$squid_port")")
    h3eight+=("$(par8 "$h3_port")")
    h2eight+=("$(par8 "$marvane_port")")
    sqeight+=("$(par8 "$squid_port")")
    echo "   round $round: h3=${h3one[-1]} h2=${h2one[-1]} squid=${sqone[-1]} h3_8=${h3eight[-1]} h2_8=${h2eight[-1]} squid_8=${sqeight[-1]} MB/s" >&2
  done
  H31=$(median "${h3one[@]}") H21=$(median "${h2one[@]}") SQ1=$(median "${sqone[@]}")
  H38=$(median "${h3eight[@]}") H28=$(median "${h2eight[@]}") SQ8=$(median "${sqeight[@]}")
  echo "h3_marvane_1tunnel_${mb}MB_MBps=$H31 h2_marvane=$H21 squid=$SQ1 ratio_h2=$(ratio "$H31" "$H21") ratio_squid=$(ratio "$H31" "$SQ1") marvane_h3_cpu_s_per_100MB=$(median "${cpu_h3[@]}") devrelay_h3_cpu_s_per_100MB=$(median "${cpu_r3[@]}") marvane_h2_cpu_s_per_100MB=$(median "${cpu_h2[@]}") devrelay_h2_cpu_s_per_100MB=$(median "${cpu_r2[@]}")"
  echo "h3_marvane_8tunnels_$((8 * mb))MB_MBps=$H38 h2_marvane=$H28 squid=$SQ8 ratio_h2=$(ratio "$H38" "$H28") ratio_squid=$(ratio "$H38" "$SQ8")"

  # Time to first byte on a warm relay connection, HTTP/3 against HTTP/2.
  q50=() q99=() w50=() w99=()
  for round in $(seq 1 "$REPEAT"); do
    l=$(timeout 600 "$bin/tunnel_probe" ttfb --proxy "127.0.0.1:$h3_port" --origin "$origin" --count "$TTFB_COUNT")
    q50+=("$(kv proxy_p50_ms "$l")") q99+=("$(kv proxy_p99_ms "$l")")
    echo "   round $round marvane -h3: $l" >&2
    l=$(timeout 600 "$bin/tunnel_probe" ttfb --proxy "127.0.0.1:$marvane_port" --origin "$origin" --count "$TTFB_COUNT")
    w50+=("$(kv proxy_p50_ms "$l")") w99+=("$(kv proxy_p99_ms "$l")")
    echo "   round $round marvane:     $l" >&2
  done
  Q50=$(median "${q50[@]}") W50=$(median "${w50[@]}")
  echo "h3_ttfb_${TTFB_COUNT}_sequential_ms p50=$Q50 p99=$(median "${q99[@]}") h2_p50=$W50 h2_p99=$(median "${w99[@]}") ratio_p50_h2=$(ratio "$Q50" "$W50") fallbacks=$(grep -c 'falling back' "$work/marvane-h3.log" || true)"
fi
