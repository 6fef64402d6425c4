#!/usr/bin/env bash
# HTTP/3 download speed of our QUIC stack (h3get) against the ngtcp2 example client
# (gtlsclient), both fetching the same file from the same gtlsserver on loopback, in
# interleaved rounds. Prints one summary line: medians of MB/s and CPU seconds per 100 MB
# of each client, and the ratios. Nothing passes or fails on speed.
#
#   bench/quic/h3get_vs_gtlsclient.sh
#
# Environment: BUILD_DIR (default build/default; it must hold bin/h3get, built with
# tools/h3get configured), REPEAT (rounds, default 5), SIZE (bytes, default 100000000),
# SKIP_BUILD=1 (use h3get as built), KEEP_LOGS=1 (keep the work directory), LOSS (the
# server drops this share of the packets it sends and of those it receives, e.g. 0.01;
# default 0; completion time is SIZE over the MB/s figure).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build/default}
REPEAT=${REPEAT:-5}
SIZE=${SIZE:-100000000}
h3get=$BUILD_DIR/bin/h3get

if [[ ${SKIP_BUILD:-0} != 1 ]]; then
  cmake --build "$BUILD_DIR" -j2 --target h3get >/dev/null
fi
[[ -x $h3get ]] || { echo "h3get_vs_gtlsclient.sh: $h3get is missing" >&2; exit 1; }
server=$(command -v gtlsserver || echo /usr/sbin/gtlsserver)
client=$(command -v gtlsclient || echo /usr/bin/gtlsclient)
[[ -x $server && -x $client ]] || { echo "h3get_vs_gtlsclient.sh: needs gtlsserver and gtlsclient (ngtcp2-server, ngtcp2-client)" >&2; exit 1; }

work=$(mktemp -d /tmp/h3get-bench.XXXXXX)
srv_pid=""
cleanup() {
  [[ -n $srv_pid ]] && kill "$srv_pid" 2>/dev/null && wait "$srv_pid" 2>/dev/null || true
  if [[ ${KEEP_LOGS:-0} == 1 ]]; then echo "logs in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT INT TERM

mkdir -p "$work/htdocs" "$work/dl"
head -c "$SIZE" /dev/urandom >"$work/htdocs/blob"
want=$(sha256sum <"$work/htdocs/blob" | cut -d' ' -f1)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
loss=${LOSS:-0}
"$server" -q -t "$loss" -r "$loss" -d "$work/htdocs" 127.0.0.1 "$port" "$work/key.pem" "$work/cert.pem" >"$work/server.log" 2>&1 &
srv_pid=$!
sleep 0.5
url="https://127.0.0.1:$port/blob"

# Runs one client under /usr/bin/time; prints "MBps cpu_s_per_100MB".
measure() {
  local name=$1
  shift
  rm -f "$work/dl/blob" "$work/out"
  /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" >"$work/$name.log" 2>&1 || {
    echo "h3get_vs_gtlsclient.sh: $name failed, see $work/$name.log" >&2
    KEEP_LOGS=1
    exit 1
  }
  local got
  got=$(sha256sum <"${OUT_FILE}" | cut -d' ' -f1)
  [[ $got == "$want" ]] || { echo "h3get_vs_gtlsclient.sh: $name downloaded different bytes" >&2; KEEP_LOGS=1; exit 1; }
  read -r wall user sys <"$work/time"
  awk -v s="$SIZE" -v w="$wall" -v u="$user" -v y="$sys" \
    'BEGIN { printf "%.2f %.3f\n", s / 1e6 / w, (u + y) * 1e8 / s }'
}

ours=()
peer=()
for ((i = 1; i <= REPEAT; i++)); do
  OUT_FILE=$work/out
  r=$(measure h3get "$h3get" --ca "$work/cert.pem" -o "$work/out" "$url")
  ours+=("$r")
  echo "round $i h3get MBps cpu_s_per_100MB: $r" >&2
  OUT_FILE=$work/dl/blob
  r=$(measure gtlsclient "$client" -q --exit-on-all-streams-close --download="$work/dl" 127.0.0.1 "$port" "$url")
  peer+=("$r")
  echo "round $i gtlsclient MBps cpu_s_per_100MB: $r" >&2
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
o_mbps=$(printf '%s\n' "${ours[@]}" | cut -d' ' -f1 | median)
o_cpu=$(printf '%s\n' "${ours[@]}" | cut -d' ' -f2 | median)
p_mbps=$(printf '%s\n' "${peer[@]}" | cut -d' ' -f1 | median)
p_cpu=$(printf '%s\n' "${peer[@]}" | cut -d' ' -f2 | median)
awk -v om="$o_mbps" -v oc="$o_cpu" -v pm="$p_mbps" -v pc="$p_cpu" -v n="$REPEAT" -v s="$SIZE" -v l="$loss" 'BEGIN {
  printf "h3get_vs_gtlsclient_%dB loss=%s rounds=%d h3get_MBps=%.2f gtlsclient_MBps=%.2f ratio_MBps=%.2f ", s, l, n, om, pm, om / pm
  printf "h3get_cpu_s_per_100MB=%.3f gtlsclient_cpu_s_per_100MB=%.3f ratio_cpu=%.2f\n", oc, pc, (pc > 0 ? oc / pc : 0)
}'
