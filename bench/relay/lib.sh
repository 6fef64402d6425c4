# Helpers shared by the scripts in bench/relay (sourced, not run).

wait_line() {  # file pattern -> the first matching line
  for _ in $(seq 1 200); do
    if grep -q "$2" "$1" 2>/dev/null; then grep -m1 "$2" "$1"; return 0; fi
    sleep 0.05
  done
  echo "$(basename "$0"): timed out waiting for '$2' in $1" >&2
  cat "$1" >&2 || true
  return 1
}

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
