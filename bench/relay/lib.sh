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

# Builds the named targets in BUILD_DIR (only the folders the relay benchmarks need) unless
# SKIP_BUILD=1, and checks that each program is there. $1: the calling script's name.
build_bench_tools() {
  local who=$1; shift
  if [[ ${SKIP_BUILD:-0} != 1 ]]; then
    echo "== building in $BUILD_DIR" >&2
    if [[ ! -f $BUILD_DIR/build.ninja ]]; then
      cmake --preset default -B "$BUILD_DIR" -DMARVANE_WERROR=ON \
        "-DMARVANE_ONLY_DIRS=net;quic/quicvarint;quic/internal/utils;quic/internal/protocol;quic/internal/qerr;quic/internal/logutils;quic/internal/wire;quic/internal/congestion;quic/internal/handshake;quic/internal/ackhandler;quic/internal/flowcontrol;quic;quic/http3;relayclient;proxy;tools/devrelay;bench" >/dev/null
    fi
    cmake --build "$BUILD_DIR" -j2 --target "$@" >/dev/null
  fi
  local p
  for p in "$@"; do
    [[ -x $BUILD_DIR/bin/$p ]] || { echo "$who: $BUILD_DIR/bin/$p is missing" >&2; exit 1; }
  done
}
