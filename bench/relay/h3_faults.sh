#!/usr/bin/env bash
# marvane -h3 against a relay path that dies: how long a new tunnel takes (curl through the
# proxy, connect to end of a small download) when the relay's UDP path is blackholed after
# HTTP/3 is up, when the relay restarts on the same port, and when UDP is dropped from the
# start. No root needed: udpfwd stands between marvane and the relay's HTTP/3 side (on the
# relay's port number, so HTTP/2 goes straight to the relay) and blackholes on SIGUSR1.
#
#   bench/relay/h3_faults.sh [BIN_DIR]     (default: build/default/bin; builds what it needs)
#
# Each figure is one line "<case>: <seconds>"; a tunnel that is still waiting after LIMIT
# seconds (default 40) is printed as ">LIMIT" and counts as failed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/lib.sh"
bin=${1:-$root/build/default/bin}
LIMIT=${LIMIT:-40}
if [[ $# -eq 0 ]]; then
  cmake --build "$root/build/default" -j2 --target marvane devrelay testorigin udpfwd >/dev/null
fi
for p in marvane devrelay testorigin udpfwd; do
  [[ -x $bin/$p || -x $root/build/default/bin/$p ]] || { echo "h3_faults.sh: $p missing" >&2; exit 1; }
done
# marvane from BIN_DIR (to compare builds); the other programs from there when present, except
# udpfwd, whose blackhole switch only this tree's build has.
tool() { [[ $1 != udpfwd && -x $bin/$1 ]] && echo "$bin/$1" || echo "$root/build/default/bin/$1"; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$(tool devrelay)" --make-test-certs "$work/certs" >/dev/null
"$(tool testorigin)" --listen 127.0.0.1:0 >"$work/origin.out" 2>&1 &
pids+=($!)
origin_port=$(wait_line "$work/origin.out" "listening on" | sed 's/.*://')

relay_port=$(free_port)
h3_port=$(free_port)
start_relay() {
  "$(tool devrelay)" --listen "127.0.0.1:$relay_port" --h3-listen "127.0.0.1:$h3_port" --cert "$work/certs/cert.pem" \
    --key "$work/certs/key.pem" --token tok >"$work/relay.out" 2>"$work/relay.err" &
  relay_pid=$!
  pids+=($relay_pid)
  wait_line "$work/relay.out" "h3 listening on" >/dev/null
}

start_fwd() {  # extra udpfwd options
  "$(tool udpfwd)" --listen "$relay_port" --to "127.0.0.1:$h3_port" "$@" >"$work/fwd.out" 2>&1 &
  fwd_pid=$!
  pids+=($fwd_pid)
  wait_line "$work/fwd.out" "listening on" >/dev/null
}

start_marvane() {
  proxy_port=$(free_port)
  status_port=$(free_port)
  SSL_CERT_FILE="$work/certs/ca.pem" "$bin/marvane" -token tok -orluneRelay 127.0.0.1 -orluneRelayPort "$relay_port" \
    -listenPort "$proxy_port" -proxyStatusPort "$status_port" -h3 2>>"$work/marvane.log" &
  marvane_pid=$!
  pids+=($marvane_pid)
  for _ in $(seq 1 200); do curl -s -o /dev/null "http://127.0.0.1:$status_port/" && return; sleep 0.05; done
  echo "h3_faults.sh: marvane did not start" >&2
  exit 1
}

stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# Seconds for one tunnel: CONNECT through marvane, GET /hello, end. ">LIMIT" when it hangs.
tunnel() {
  local t0 t1 body
  t0=$(date +%s.%N)
  body=$(curl -s -p -x "http://127.0.0.1:$proxy_port" --max-time "$LIMIT" "http://127.0.0.1:$origin_port/hello" || true)
  t1=$(date +%s.%N)
  if [[ $body == "hello from testorigin" ]]; then
    python3 -c "print(f'{$t1-$t0:.2f}')"
  else
    echo ">$LIMIT"
  fi
}

# Which transport marvane used last, from the relay's log.
via() { grep -c "h3 tunnel" "$work/relay.err" || true; }

start_relay
start_fwd
start_marvane
echo "healthy path, first tunnel: $(tunnel)"
echo "healthy path, next tunnel: $(tunnel)"

# UDP blackholed after HTTP/3 is up: a download in flight (read at 2 MB/s, 200 MB), then new
# tunnels. curl exit 18 or 56 means the download was cut short and reported as such.
t0=$(date +%s.%N)
curl -s -p -x "http://127.0.0.1:$proxy_port" --limit-rate 2M --max-time "$LIMIT" -o /dev/null \
  "http://127.0.0.1:$origin_port/bytes/200000000" &
curl_pid=$!
sleep 1
kill -USR1 "$fwd_pid"
t1=$(date +%s.%N)
rc=0
wait "$curl_pid" || rc=$?
t2=$(date +%s.%N)
echo "UDP blackholed after setup, download in flight: ended $(python3 -c "print(f'{$t2-$t1:.2f}')") s after the cut (curl exit $rc)"
for i in 1 2 3; do echo "UDP blackholed after setup, tunnel $i: $(tunnel)"; done
sleep 10
echo "UDP blackholed after setup, tunnel 4 (10 s later): $(tunnel)"
kill -USR2 "$fwd_pid"
stop_pid "$marvane_pid"

# Relay restart: a new process on the same ports.
start_marvane
tunnel >/dev/null
stop_pid "$relay_pid"
start_relay
echo "relay restarted, next tunnel: $(tunnel)"
echo "relay restarted, the one after: $(tunnel)"
h3_before=$(via)
sleep 5
echo "relay restarted, 5 s later: $(tunnel) (over HTTP/3: $(( $(via) - h3_before )))"
stop_pid "$marvane_pid"

# UDP dropped from the start.
stop_pid "$fwd_pid"
start_fwd --blackhole
start_marvane
for i in 1 2 3; do echo "UDP dropped from the start, tunnel $i: $(tunnel)"; done
