# An emulated link between two network namespaces (sourced, not run; needs root).
#
#   link_up PROFILE [linkemu options...]   starts it; sets LK_CLI and LK_SRV (namespace names),
#                                          LK_CLI_IP and LK_SRV_IP, LK_EMU_PID
#   link_down                              stops linkemu (its TUN devices go with it) and
#                                          deletes the namespaces; safe to call twice
#   link_stats                             linkemu's per-direction counters so far (stderr log)
#
# The client side (LK_CLI, 10.77.0.1) and the relay side (LK_SRV, 10.77.0.2) each have their
# own loopback; everything between them crosses linkemu. Set LINKEMU to the linkemu binary
# and LK_WORK to a directory for its log before calling link_up.

LK_CLI_IP=10.77.0.1
LK_SRV_IP=10.77.0.2
LK_CLI="" LK_SRV="" LK_EMU_PID=""

link_check() {  # prints why the link cannot run here, returns 1; or returns 0
  if [[ $(id -u) != 0 ]]; then echo "needs root (network namespaces and TUN devices)"; return 1; fi
  if [[ ! -c /dev/net/tun ]]; then echo "/dev/net/tun is missing"; return 1; fi
  if ! command -v ip >/dev/null; then echo "the ip command (iproute2) is missing"; return 1; fi
  return 0
}

link_up() {
  local profile=$1
  shift
  LK_CLI=lkc$$ LK_SRV=lks$$
  ip netns add "$LK_CLI"
  ip netns add "$LK_SRV"
  "$LINKEMU" --dev-a lkc0 --netns-a "$LK_CLI" --dev-b lks0 --netns-b "$LK_SRV" --profile "$profile" "$@" \
    >"$LK_WORK/linkemu.out" 2>"$LK_WORK/linkemu.log" &
  LK_EMU_PID=$!
  local i
  for i in $(seq 1 100); do
    grep -q '^ready' "$LK_WORK/linkemu.out" 2>/dev/null && break
    if ! kill -0 "$LK_EMU_PID" 2>/dev/null; then
      echo "linkemu did not start:" >&2
      cat "$LK_WORK/linkemu.log" >&2
      return 1
    fi
    sleep 0.05
  done
  grep -q '^ready' "$LK_WORK/linkemu.out" || { echo "linkemu did not get ready" >&2; return 1; }
  # Queues of 10,000 packets in the devices, so that the emulated queue is the one that fills.
  ip -n "$LK_CLI" link set lo up
  ip -n "$LK_CLI" addr add "$LK_CLI_IP" peer "$LK_SRV_IP" dev lkc0
  ip -n "$LK_CLI" link set lkc0 mtu 1500 txqueuelen 10000 up
  ip -n "$LK_SRV" link set lo up
  ip -n "$LK_SRV" addr add "$LK_SRV_IP" peer "$LK_CLI_IP" dev lks0
  ip -n "$LK_SRV" link set lks0 mtu 1500 txqueuelen 10000 up
}

link_stats() {
  [[ -n $LK_EMU_PID ]] && kill -USR1 "$LK_EMU_PID" 2>/dev/null && sleep 0.2
  grep '^linkemu lk' "$LK_WORK/linkemu.log" | tail -2
}

link_down() {
  if [[ -n $LK_EMU_PID ]]; then
    kill "$LK_EMU_PID" 2>/dev/null || true
    wait "$LK_EMU_PID" 2>/dev/null || true
    LK_EMU_PID=""
  fi
  if [[ -n $LK_CLI ]]; then ip netns del "$LK_CLI" 2>/dev/null || true; fi
  if [[ -n $LK_SRV ]]; then ip netns del "$LK_SRV" 2>/dev/null || true; fi
  LK_CLI="" LK_SRV=""
}

# Runs a command in the client or relay side's namespace.
on_cli() { ip netns exec "$LK_CLI" "$@"; }
on_srv() { ip netns exec "$LK_SRV" "$@"; }

# --- the programs on both sides ---------------------------------------------------------------
#
#   stack_up BIN_DIR [devrelay options...]   certificates for the relay's link address,
#       testorigin and devrelay on the relay side; sets ORIGIN (HOST:PORT as seen from the
#       client side), RELAY_PORT, RELAY_PID, ORIGIN_PID, STACK_TOKEN, STACK_PIDS
#   marvane_up NAME [marvane options...]     a marvane on the client side; sets
#       MARVANE_PORT and MARVANE_PID (log in $LK_WORK/marvane-NAME.log)
#   relay_restart [devrelay options...]      a fresh devrelay with other options, same port
#   stack_down                               stops every program these started

STACK_PIDS=()

lk_wait_line() {  # file pattern -> first matching line
  local i
  for i in $(seq 1 200); do
    if grep -q "$2" "$1" 2>/dev/null; then grep -m1 "$2" "$1"; return 0; fi
    sleep 0.05
  done
  echo "timed out waiting for '$2' in $1" >&2
  cat "$1" "${1%.out}.log" >&2 2>/dev/null || true
  return 1
}

lk_make_certs() {  # dir: a throwaway CA and a relay certificate for LK_SRV_IP
  local d=$1
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$d/ca.key" \
    -out "$d/ca.pem" -days 2 -subj /CN=linkbench-test-ca \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$d/key.pem" \
    -out "$d/relay.csr" -subj /CN=linkbench-relay 2>/dev/null
  printf 'subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$LK_SRV_IP" >"$d/ext.cnf"
  openssl x509 -req -in "$d/relay.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -out "$d/cert.pem" -days 2 -extfile "$d/ext.cnf" 2>/dev/null
}

relay_start() {  # devrelay options...
  ip netns exec "$LK_SRV" "$STACK_BIN/devrelay" --listen "$LK_SRV_IP:${RELAY_PORT:-0}" --cert "$LK_WORK/certs/cert.pem" \
    --key "$LK_WORK/certs/key.pem" --token "$STACK_TOKEN" --allow-any "$@" \
    >"$LK_WORK/relay.out" 2>>"$LK_WORK/relay.log" &
  RELAY_PID=$!
  STACK_PIDS+=("$RELAY_PID")
  RELAY_PORT=$(lk_wait_line "$LK_WORK/relay.out" "^listening on" | sed 's/.*://')
  lk_wait_line "$LK_WORK/relay.out" "h3 listening on" >/dev/null
}

relay_restart() {
  kill "$RELAY_PID" 2>/dev/null || true
  wait "$RELAY_PID" 2>/dev/null || true
  : >"$LK_WORK/relay.out"
  relay_start "$@"
}

stack_up() {
  STACK_BIN=$1
  shift
  STACK_TOKEN=lk-$RANDOM$RANDOM$RANDOM
  lk_make_certs "$LK_WORK/certs"
  ip netns exec "$LK_SRV" "$STACK_BIN/testorigin" --listen 0.0.0.0:0 >"$LK_WORK/origin.out" 2>"$LK_WORK/origin.log" &
  ORIGIN_PID=$!
  STACK_PIDS+=("$ORIGIN_PID")
  ORIGIN=$LK_SRV_IP:$(lk_wait_line "$LK_WORK/origin.out" "^listening on" | sed 's/.*://')
  RELAY_PORT=0
  relay_start "$@"
}

marvane_up() {
  local name=$1
  shift
  local status
  MARVANE_PORT=$(on_cli python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
  status=$((MARVANE_PORT + 1))
  SSL_CERT_FILE="$LK_WORK/certs/ca.pem" SSL_CERT_DIR=/nonexistent ip netns exec "$LK_CLI" "$STACK_BIN/marvane" -token "$STACK_TOKEN" \
    -orluneRelay "$LK_SRV_IP" -orluneRelayPort "$RELAY_PORT" -listenPort "$MARVANE_PORT" -proxyStatusPort "$status" "$@" \
    2>"$LK_WORK/marvane-$name.log" &
  MARVANE_PID=$!
  STACK_PIDS+=("$MARVANE_PID")
  local i
  for i in $(seq 1 200); do
    on_cli curl -s -o /dev/null "http://127.0.0.1:$status/" && return 0
    sleep 0.05
  done
  echo "marvane ($name) did not start:" >&2
  cat "$LK_WORK/marvane-$name.log" >&2
  return 1
}

stack_down() {
  local p
  for p in "${STACK_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${STACK_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  STACK_PIDS=()
}
