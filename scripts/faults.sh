#!/usr/bin/env bash
# Breaks marvane's path to its relay the way a real network does and measures how marvane
# copes, for HTTP/2 (default) and -h3: devrelay, testorigin and marvane run in a network
# namespace of their own; the relay path is cut with iptables DROP rules (a blackhole), the
# relay is frozen with SIGSTOP and restarted. Prints one table: how long a new tunnel takes
# to end during the fault, how long a download in flight takes to end (and whether it was
# complete), how long after the fault the next tunnel works, and marvane's descriptors and
# RSS before and after each fault. Needs root; skips (exit 0) without it.
#
#   scripts/faults.sh [--fault-secs N] [--only h2|h3]    (BIN=build/default/bin by default)
set -euo pipefail
cd "$(dirname "$0")/.."

fault_secs=15
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --fault-secs) fault_secs=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "faults.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" != 0 ]; then
  echo "faults.sh: skipped: needs root (a network namespace and iptables rules)"
  exit 0
fi
for tool in ip iptables curl; do
  if ! command -v "$tool" >/dev/null; then
    echo "faults.sh: skipped: '$tool' not found (scripts/install-deps.sh installs it)"
    exit 0
  fi
done
bin=${BIN:-build/default/bin}
for prog in marvane devrelay testorigin; do
  [ -x "$bin/$prog" ] || { echo "faults.sh: $bin/$prog missing: build first" >&2; exit 1; }
done
bin=$(cd "$bin" && pwd)

ns=mvfaults-$$
work=$(mktemp -d)
relay_pid="" origin_pid="" marvane_pid="" dl_pid=""
cleanup() {
  for p in $dl_pid $marvane_pid $relay_pid $origin_pid; do
    kill -CONT "$p" 2>/dev/null || true
    kill "$p" 2>/dev/null || true
  done
  ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
  wait 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

ip netns add "$ns"
nsx() { ip netns exec "$ns" "$@"; }
# Starts a program in the namespace in the background; its own pid (not that of the
# "ip netns exec" in front of it) goes into the named variable.
nsx_bg() {  # var out err program args...
  local var=$1 out=$2 err=$3; shift 3
  rm -f "$work/pid"
  nsx sh -c 'echo $$ >"$0"; exec "$@"' "$work/pid" "$@" >"$out" 2>>"$err" &
  for _ in $(seq 1 100); do [ -s "$work/pid" ] && break; sleep 0.02; done
  printf -v "$var" '%s' "$(cat "$work/pid")"
}
nsx ip link set lo up

relay_port=4433 origin_port=8080 listen_port=32190 status_port=32323
token=faults-$RANDOM$RANDOM
"$bin/devrelay" --make-test-certs "$work/certs" >/dev/null

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
secs() { awk -v ms="$1" 'BEGIN { printf "%.1f s", ms / 1000 }'; }

wait_line() {  # file pattern
  for _ in $(seq 1 200); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "faults.sh: timed out waiting for '$2' in $1" >&2
  cat "$1" >&2 || true
  return 1
}

start_relay() {
  nsx_bg relay_pid "$work/relay.out" "$work/relay.log" "$bin/devrelay" --listen "127.0.0.1:$relay_port" \
    --cert "$work/certs/cert.pem" --key "$work/certs/key.pem" --token "$token"
  wait_line "$work/relay.out" "listening on"
}

start_origin() {
  nsx_bg origin_pid "$work/origin.out" "$work/origin.log" "$bin/testorigin" --listen "127.0.0.1:$origin_port"
  wait_line "$work/origin.out" "listening on"
}

start_marvane() {  # extra options
  nsx_bg marvane_pid "$work/marvane.out" "$work/marvane.log" env SSL_CERT_FILE="$work/certs/ca.pem" SSL_CERT_DIR= \
    "$bin/marvane" -token "$token" -orluneRelay 127.0.0.1 -orluneRelayPort "$relay_port" -listenPort "$listen_port" \
    -proxyStatusPort "$status_port" "$@"
  for _ in $(seq 1 100); do
    nsx curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$status_port/" && return 0
    sleep 0.1
  done
  echo "faults.sh: marvane did not start" >&2
  cat "$work/marvane.log" >&2
  return 1
}

stop_marvane() {
  kill "$marvane_pid" 2>/dev/null || true
  while kill -0 "$marvane_pid" 2>/dev/null; do sleep 0.05; done
  marvane_pid=""
}

cut_path() {
  for proto in tcp udp; do
    nsx iptables -A INPUT -p "$proto" --dport "$relay_port" -j DROP
    nsx iptables -A INPUT -p "$proto" --sport "$relay_port" -j DROP
  done
}
restore_path() { nsx iptables -F INPUT; }

fds() { ls "/proc/$marvane_pid/fd" 2>/dev/null | wc -l; }
rss() { awk '/VmRSS/ { print $2 }' "/proc/$marvane_pid/status" 2>/dev/null || echo "?"; }

# One CONNECT tunnel with a small request through it: prints the milliseconds it took and
# whether it worked.
tunnel() {  # max seconds
  local t0 code
  t0=$(now_ms)
  code=$(nsx curl -s -o /dev/null -w '%{http_code}' --max-time "$1" -p -x "http://127.0.0.1:$listen_port" \
    "http://127.0.0.1:$origin_port/hello" 2>/dev/null || true)
  local took=$(( $(now_ms) - t0 ))
  if [ "$code" = 200 ]; then echo "$took ok"; else echo "$took failed"; fi
}

# Milliseconds until a tunnel works again (tries every 200 ms, gives up after 180 s).
recovery() {
  local t0 r
  t0=$(now_ms)
  while [ $(( $(now_ms) - t0 )) -lt 180000 ]; do
    r=$(tunnel 10)
    if [ "${r#* }" = ok ]; then echo "$(secs $(( $(now_ms) - t0 )))"; return; fi
    sleep 0.2
  done
  echo "> 180 s"
}

# A large download through a tunnel, read at 4 MB/s so that it stays in flight. What the
# buffers between relay and reader hold when the path dies (up to a stream window in
# marvane, and the socket buffers) is still delivered first, at that rate.
dl_size=2000000000
start_download() {
  nsx_bg dl_pid "$work/dl.out" /dev/null curl -s -o /dev/null -w '%{size_download}' --limit-rate 4M --max-time 600 \
    -p -x "http://127.0.0.1:$listen_port" "http://127.0.0.1:$origin_port/bytes/$dl_size"
  sleep 2
}

# Waits for the download to end (at most 180 s after t0); prints how it ended.
download_end() {  # t0
  while kill -0 "$dl_pid" 2>/dev/null && [ $(( $(now_ms) - $1 )) -lt 180000 ]; do sleep 0.1; done
  if kill -0 "$dl_pid" 2>/dev/null; then
    # Still running: carrying on (the path came back) or hanging.
    local r1 r2
    r1=$(awk '/^rchar/ { print $2 }' "/proc/$dl_pid/io" 2>/dev/null || echo 0)
    sleep 2
    r2=$(awk '/^rchar/ { print $2 }' "/proc/$dl_pid/io" 2>/dev/null || echo 0)
    kill "$dl_pid" 2>/dev/null || true
    dl_pid=""
    if [ "${r2:-0}" -gt "${r1:-0}" ]; then echo "still flowing after 180 s"; else echo "hanging after 180 s"; fi
    return
  fi
  dl_pid=""
  local got
  got=$(cat "$work/dl.out" 2>/dev/null || echo 0)
  if [ "${got:-0}" -ge "$dl_size" ]; then
    echo "$(secs $(( $(now_ms) - $1 ))), complete"
  else
    echo "ended after $(secs $(( $(now_ms) - $1 ))), incomplete"
  fi
}

rows=()
row() {
  rows+=("| $1 | $2 | $3 | $4 | $5 | $6 | $7 |")
  echo "faults.sh: ${rows[-1]}" >&2
}

warm() { tunnel 10 >/dev/null; sleep 1; }

run_transport() {  # name, marvane options...
  local name=$1; shift
  start_marvane "$@"
  local f0 r0 t0 during inflight back

  # 1. The relay path blackholed with an idle pool; new tunnels during the fault; restored
  #    after fault_secs.
  warm; f0=$(fds); r0=$(rss)
  cut_path; t0=$(now_ms)
  read -r ms res < <(tunnel 60)
  during="$(secs "$ms") ($res)"
  sleep $(( fault_secs - ($(now_ms) - t0) / 1000 > 0 ? fault_secs - ($(now_ms) - t0) / 1000 : 0 ))
  restore_path
  back=$(recovery); sleep 2
  row "path blackholed ${fault_secs} s, idle pool" "$name" "$during" "-" "$back" "$f0 → $(fds)" "$r0 → $(rss)"

  # 2. The blackhole never lifts while a download is in flight (lifted once it has ended).
  warm; f0=$(fds); r0=$(rss)
  start_download
  cut_path; t0=$(now_ms)
  inflight=$(download_end "$t0")
  read -r ms res < <(tunnel 60)
  during="$(secs "$ms") ($res)"
  restore_path
  back=$(recovery); sleep 2
  row "path blackholed, download in flight" "$name" "$during" "$inflight" "$back" "$f0 → $(fds)" "$r0 → $(rss)"

  # 3. The relay frozen (SIGSTOP) for fault_secs with a download in flight.
  warm; f0=$(fds); r0=$(rss)
  start_download
  kill -STOP "$relay_pid"; t0=$(now_ms)
  read -r ms res < <(tunnel 60)
  during="$(secs "$ms") ($res)"
  sleep $(( fault_secs - ($(now_ms) - t0) / 1000 > 0 ? fault_secs - ($(now_ms) - t0) / 1000 : 0 ))
  kill -CONT "$relay_pid"
  inflight=$(download_end "$t0")
  back=$(recovery); sleep 2
  row "relay frozen ${fault_secs} s (SIGSTOP), download in flight" "$name" "$during" "$inflight" "$back" "$f0 → $(fds)" "$r0 → $(rss)"

  # 4. The relay restarted (new process, same port) with a download in flight.
  warm; f0=$(fds); r0=$(rss)
  start_download
  kill -KILL "$relay_pid"
  while kill -0 "$relay_pid" 2>/dev/null; do sleep 0.01; done
  t0=$(now_ms)
  start_relay
  inflight=$(download_end "$t0")
  back=$(recovery); sleep 2
  row "relay restarted, download in flight" "$name" "-" "$inflight" "$back" "$f0 → $(fds)" "$r0 → $(rss)"

  stop_marvane
}

start_origin
start_relay
echo "faults.sh: devrelay, testorigin and marvane in namespace $ns; faults of ${fault_secs} s" >&2
[ "$only" = h3 ] || run_transport "HTTP/2"
[ "$only" = h2 ] || run_transport "-h3" -h3

echo "| Fault | Transport | New tunnel during the fault | Download in flight | Next tunnel works after the fault | fds before → after | RSS kB before → after |"
echo "|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
