#!/usr/bin/env bash
# Builds everything, starts a local relay (devrelay), a local origin and marvane, fetches a
# page through the proxy as a CONNECT tunnel and as a plain HTTP request, prints the status
# document and stops what it started. With --keep it stays up and tells how to browse
# through it (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."

keep=0
case "${1:-}" in
  --keep) keep=1 ;;
  -h|--help) sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "") ;;
  *) echo "demo.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
esac

scripts/install-deps.sh
echo "== building"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target marvane devrelay testorigin >/dev/null
bin=build/default/bin

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

wait_line() {  # file pattern -> the matching line
  for _ in $(seq 1 200); do
    if grep -q "$2" "$1" 2>/dev/null; then grep -m1 "$2" "$1"; return 0; fi
    sleep 0.05
  done
  echo "demo.sh: timed out waiting for '$2' in $1" >&2
  cat "$1" >&2 || true
  return 1
}
free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

echo "== test certificates"
"$bin/devrelay" --make-test-certs "$work/certs" >/dev/null

token=demo-token-$RANDOM
"$bin/devrelay" --listen 127.0.0.1:0 --cert "$work/certs/cert.pem" --key "$work/certs/key.pem" --token "$token" \
  >"$work/relay.out" 2>"$work/relay.log" &
pids+=($!)
relay_port=$(wait_line "$work/relay.out" "listening on" | sed 's/.*://')
"$bin/testorigin" --listen 127.0.0.1:0 --tls-listen 127.0.0.1:0 --cert "$work/certs/cert.pem" \
  --key "$work/certs/key.pem" >"$work/origin.out" 2>"$work/origin.log" &
pids+=($!)
origin_port=$(wait_line "$work/origin.out" "^listening on" | sed 's/.*://')
origin_tls_port=$(wait_line "$work/origin.out" "tls listening on" | sed 's/.*://')
echo "== devrelay on 127.0.0.1:$relay_port, origin on :$origin_port (http) and :$origin_tls_port (https)"

listen_port=$(free_port)
status_port=$(free_port)
SSL_CERT_FILE="$work/certs/ca.pem" "$bin/marvane" -token "$token" -orluneRelay 127.0.0.1 \
  -orluneRelayPort "$relay_port" -listenPort "$listen_port" -proxyStatusPort "$status_port" \
  2>"$work/marvane.log" &
pids+=($!)
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$status_port/" && break
  sleep 0.05
done
echo "== marvane listening on 127.0.0.1:$listen_port, status on :$status_port"

echo "== CONNECT tunnel: curl -p -x http://127.0.0.1:$listen_port https://127.0.0.1:$origin_tls_port/page.html"
curl -sS --fail -p -x "http://127.0.0.1:$listen_port" --cacert "$work/certs/ca.pem" \
  "https://127.0.0.1:$origin_tls_port/page.html"
echo "== plain request: curl -x http://127.0.0.1:$listen_port http://127.0.0.1:$origin_port/hello"
curl -sS --fail -x "http://127.0.0.1:$listen_port" "http://127.0.0.1:$origin_port/hello"
echo "== status document"
curl -sS --fail "http://127.0.0.1:$status_port/"
echo

if [ $keep -eq 1 ]; then
  cat <<EOM

Running. Point a browser at the proxy:
  chromium --proxy-server=http://127.0.0.1:$listen_port --proxy-bypass-list='<-loopback>' \\
           --ignore-certificate-errors http://127.0.0.1:$origin_port/page.html
The relay only connects to loopback destinations (devrelay --allow-any lifts that).
Logs: $work/{marvane,relay,origin}.log. Press Ctrl-C to stop.
EOM
  wait
fi
echo "== demo finished"
