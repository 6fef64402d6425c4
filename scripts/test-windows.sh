#!/usr/bin/env bash
# Runs marvane.exe under Wine against a Linux devrelay and testorigin, in a fresh Wine prefix
# made in a temporary directory and removed at the end:
#   exit codes for bad flags; a relay whose CA is not in the Windows ROOT store is refused;
#   with the test CA in the ROOT store: a 10 MB CONNECT download (SHA-256 checked), a plain
#   HTTP request, the status endpoint, refused ports, a listen port already in use, and the
#   proxy credentials; with -h3: a 10 MB download over the relay's HTTP/3 side (UDP, same
#   port), and the fallback to HTTP/2 when the relay has no HTTP/3 side.
# Builds what it needs first (scripts/build-windows.sh; the libraries come from its cache);
# --no-build runs the checks against the programs already built.
# Exits non-zero when any check fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ "${1:-}" != --no-build ]; then
  scripts/build-windows.sh
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
  nice cmake --build --preset mingw-marvane -j2 --target marvane_loopback_table >/dev/null
  cmake --preset default >/dev/null
  nice cmake --build --preset default -j2 --target devrelay testorigin >/dev/null
fi

bin=$root/build/default/bin
winbin=$root/build/mingw-marvane/bin
WINE=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver)
[ -x "$WINE" ] || { echo "test-windows: no wine found" >&2; exit 1; }

T=$(mktemp -d /tmp/marvane-wine.XXXXXX)
export WINEPREFIX=$T/prefix WINEDEBUG=-all
# Wine hands these to Windows programs, and OpenSSL would then trust the host's bundle.
unset DISPLAY WAYLAND_DISPLAY SSL_CERT_FILE SSL_CERT_DIR
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$WINESERVER" -k >/dev/null 2>&1 || true
  "$WINESERVER" -w >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT

failures=0
pass() { echo "ok    $1"; }
fail() { echo "FAIL  $1" >&2; failures=$((failures + 1)); }
expect_eq() {  # name got want
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: got '$2', want '$3'"; fi
}
free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
wait_line() {  # file pattern -> the matching line
  for _ in $(seq 1 600); do
    if grep -q "$2" "$1" 2>/dev/null; then grep -m1 "$2" "$1"; return 0; fi
    sleep 0.1
  done
  echo "test-windows: timed out waiting for '$2' in $1" >&2
  return 1
}
# Sends a raw request to a port and prints everything read until the peer closes.
raw() {  # port request
  python3 - "$1" "$2" <<'EOF'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
s.sendall(sys.argv[2].encode())
out = b""
while True:
    try:
        b = s.recv(65536)
    except socket.timeout:
        break
    if not b:
        break
    out += b
sys.stdout.write(out.decode(errors="replace").replace("\r", "\\r").replace("\n", "\\n"))
EOF
}
# Starts a marvane under Wine in the background; waits until its status port answers.
start_marvane() {  # log exe args...
  local log=$1 exe=$2 sp="" a prev=""
  shift 2
  for a in "$@"; do
    [ "$prev" = -proxyStatusPort ] && sp=$a
    prev=$a
  done
  "$WINE" "$exe" "$@" 2>"$log" &
  pids+=($!)
  for _ in $(seq 1 600); do
    curl -s -o /dev/null "http://127.0.0.1:$sp/" && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "test-windows: marvane did not come up; its log:" >&2
  cat "$log" >&2
  return 1
}

echo "== Wine prefix $WINEPREFIX"
mkdir -p "$WINEPREFIX"
"$WINESERVER" -p  # one server for the whole run, so each program starts fast
"$WINE" wineboot -i >"$T/wineboot.log" 2>&1

"$bin/devrelay" --make-test-certs "$T/certs" >/dev/null
token=wine-token-$RANDOM$RANDOM
"$bin/devrelay" --listen 127.0.0.1:0 --cert "$T/certs/cert.pem" --key "$T/certs/key.pem" \
  --token "$token" >"$T/relay.out" 2>"$T/relay.log" &
pids+=($!)
relay_port=$(wait_line "$T/relay.out" "listening on" | sed 's/.*://')
"$bin/testorigin" --listen 127.0.0.1:0 >"$T/origin.out" 2>"$T/origin.log" &
pids+=($!)
origin_port=$(wait_line "$T/origin.out" "^listening on" | sed 's/.*://')

marvane=$winbin/marvane.exe
loopback=$winbin/marvane_loopback_table.exe

echo "== command line"
# args | exit code | text expected on standard error
while IFS='|' read -r args want text; do
  set +e
  # shellcheck disable=SC2086
  timeout 120 "$WINE" "$marvane" $args >"$T/flags.out" 2>"$T/flags.err"
  rc=$?
  set -e
  expect_eq "marvane.exe $args: exit code" "$rc" "$want"
  if [ -n "$text" ]; then
    if grep -q -- "$text" "$T/flags.err" "$T/flags.out"; then pass "marvane.exe $args: prints '$text'"
    else fail "marvane.exe $args: no '$text' in its output"; fi
  fi
done <<EOF
-bogus 1|2|Orlune Relay Token
-token|2|
-h|0|Orlune Relay Token
--help|0|
-listenPort 1|1|
EOF

lp=$(free_port)
sp=$(free_port)
relay_args=(-token "$token" -orluneRelay 127.0.0.1 -orluneRelayPort "$relay_port")

echo "== relay CA not in the Windows ROOT store"
set +e
timeout 120 "$WINE" "$marvane" "${relay_args[@]}" -listenPort "$lp" -proxyStatusPort "$sp" 2>"$T/untrusted.log"
rc=$?
set -e
expect_eq "untrusted relay: exit code" "$rc" 1
if grep -q "failed to do TLS to proxy 127.0.0.1:$relay_port" "$T/untrusted.log"; then pass "untrusted relay: fatal line"
else fail "untrusted relay: no 'failed to do TLS to proxy' line"; cat "$T/untrusted.log" >&2; fi

echo "== relay CA in the Windows ROOT store"
# A registry certificate store entry: the serialized certificate property (id 32, the DER
# encoding) under a key named by the certificate's SHA-1 hash.
le32() { printf '%08x' "$1" | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/'; }
der=$(openssl x509 -in "$T/certs/ca.pem" -outform DER | od -An -v -tx1 | tr -d ' \n')
sha1=$(openssl x509 -in "$T/certs/ca.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
"$WINE" reg add "HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\$sha1" \
  /v Blob /t REG_BINARY /d "$(le32 32)$(le32 1)$(le32 $((${#der} / 2)))$der" /f >/dev/null

start_marvane "$T/marvane.log" "$loopback" "${relay_args[@]}" -listenPort "$lp" -proxyStatusPort "$sp"
proxy=http://127.0.0.1:$lp

expect_eq "status endpoint" "$(curl -sS "http://127.0.0.1:$sp/")" '{"currentRelay":1}'
want=$("$bin/testorigin" --print-sha256 10485760)
got=$(curl -sS --fail -p -x "$proxy" "http://127.0.0.1:$origin_port/bytes/10485760" | sha256sum | cut -d' ' -f1)
expect_eq "CONNECT download of 10 MB: SHA-256" "$got" "$want"
expect_eq "plain HTTP request" "$(curl -sS --fail -x "$proxy" "http://127.0.0.1:$origin_port/hello")" \
  "hello from testorigin"
ok='HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n'
unauthorized='HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n'
expect_eq "refused port 25 (CONNECT)" "$(raw "$lp" $'CONNECT 127.0.0.1:25 HTTP/1.1\r\nHost: x\r\n\r\n')" "$ok$unauthorized"
expect_eq "refused port 11211 (plain)" \
  "$(raw "$lp" $'GET http://127.0.0.1:11211/ HTTP/1.1\r\nHost: 127.0.0.1:11211\r\n\r\n')" "$unauthorized"

sp2=$(free_port)
set +e
timeout 120 "$WINE" "$marvane" "${relay_args[@]}" -listenPort "$lp" -proxyStatusPort "$sp2" 2>"$T/inuse.log"
rc=$?
set -e
expect_eq "listen port in use: exit code" "$rc" 1

echo "== proxy credentials"
lp3=$(free_port)
sp3=$(free_port)
start_marvane "$T/marvane-auth.log" "$marvane" "${relay_args[@]}" -listenPort "$lp3" -proxyStatusPort "$sp3" \
  -auth 'user:pa:ss'
expect_eq "status endpoint, relay not in the table" "$(curl -sS "http://127.0.0.1:$sp3/")" '{"currentRelay":0}'
url=http://127.0.0.1:$origin_port/hello
code() { curl -s -o /dev/null -w '%{http_code}' -x "http://127.0.0.1:$lp3" "$@" "$url"; }
expect_eq "credentials missing" "$(code)" 407
expect_eq "credentials wrong" "$(code -U user:wrong)" 401
expect_eq "credentials right" "$(curl -sS --fail -x "http://127.0.0.1:$lp3" -U 'user:pa:ss' "$url")" \
  "hello from testorigin"
if grep -q -e "$token" -e 'dXNlcjpwYTpzcw' "$T"/marvane*.log "$T/relay.log"; then
  fail "a log holds the relay token or a Proxy-Authorization value"
else
  pass "no token or credentials in the logs"
fi

echo "== HTTP/3 (-h3)"
# The relay's HTTP/3 side listens on UDP at its TCP port.
wait_line "$T/relay.out" "h3 listening on" >/dev/null
lp4=$(free_port)
sp4=$(free_port)
start_marvane "$T/marvane-h3.log" "$marvane" "${relay_args[@]}" -listenPort "$lp4" -proxyStatusPort "$sp4" -h3
got=$(curl -sS --fail -p -x "http://127.0.0.1:$lp4" "http://127.0.0.1:$origin_port/bytes/10485760" |
  sha256sum | cut -d' ' -f1)
expect_eq "HTTP/3 CONNECT download of 10 MB: SHA-256" "$got" "$want"
expect_eq "HTTP/3 plain HTTP request" \
  "$(curl -sS --fail -x "http://127.0.0.1:$lp4" "http://127.0.0.1:$origin_port/hello")" "hello from testorigin"
if grep -q "falling back" "$T/marvane-h3.log"; then fail "HTTP/3: marvane fell back to HTTP/2"; cat "$T/marvane-h3.log" >&2
else pass "HTTP/3: no fallback to HTTP/2"; fi
h3tunnels=$(grep -c "h3 tunnel .* open conn" "$T/relay.log" || true)
if [ "$h3tunnels" -ge 2 ]; then pass "HTTP/3: the relay's HTTP/3 side carried the tunnels"
else fail "HTTP/3: the relay logged $h3tunnels HTTP/3 tunnels, want at least 2"; fi

# A relay without its HTTP/3 side: the tunnel opens over HTTP/2 after the fallback line.
"$bin/devrelay" --listen 127.0.0.1:0 --cert "$T/certs/cert.pem" --key "$T/certs/key.pem" \
  --token "$token" --no-h3 >"$T/relay-no-h3.out" 2>"$T/relay-no-h3.log" &
pids+=($!)
relay2_port=$(wait_line "$T/relay-no-h3.out" "listening on" | sed 's/.*://')
lp5=$(free_port)
sp5=$(free_port)
start_marvane "$T/marvane-h3-fallback.log" "$marvane" -token "$token" -orluneRelay 127.0.0.1 \
  -orluneRelayPort "$relay2_port" -listenPort "$lp5" -proxyStatusPort "$sp5" -h3
expect_eq "HTTP/3 off at the relay: CONNECT over HTTP/2" \
  "$(curl -sS --fail -p -x "http://127.0.0.1:$lp5" "http://127.0.0.1:$origin_port/hello")" "hello from testorigin"
if grep -q "Failed to create HTTP3 TCP stream, falling back to HTTP2: " "$T/marvane-h3-fallback.log"; then
  pass "HTTP/3 off at the relay: fallback line"
else
  fail "HTTP/3 off at the relay: no fallback line"; cat "$T/marvane-h3-fallback.log" >&2
fi
if grep -qE "[0-9] tunnel [0-9]+ open conn" "$T/relay-no-h3.log" && ! grep -q "h3 tunnel" "$T/relay-no-h3.log"; then
  pass "HTTP/3 off at the relay: the tunnel ran over HTTP/2"
else
  fail "HTTP/3 off at the relay: no HTTP/2 tunnel in the relay's log"; cat "$T/relay-no-h3.log" >&2
fi
if grep -q -e "$token" "$T"/marvane-h3*.log "$T/relay-no-h3.log"; then
  fail "an HTTP/3 run's log holds the relay token"
else
  pass "no token in the HTTP/3 runs' logs"
fi

if [ $failures -ne 0 ]; then
  echo "test-windows: $failures check(s) failed; logs:" >&2
  for f in "$T"/marvane*.log; do echo "--- $f" >&2; cat "$f" >&2; done
  exit 1
fi
echo "test-windows: all checks passed"
