#!/usr/bin/env bash
# A short run through an emulated link (profile wifi, but 10 ms RTT: 50 Mbit/s, 1 % loss): one
# 1 MB download and one 1 MB upload directly, through marvane over HTTP/2 and through marvane
# -h3, each checked by SHA-256. Exits 77 (skipped) without root or /dev/net/tun.
#
#   bench/link/smoke.sh BIN_DIR
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${1:?usage: smoke.sh BIN_DIR}
source bench/link/lib.sh

if ! why=$(link_check); then
  echo "SKIP: the emulated-link smoke test $why"
  exit 77
fi
for p in linkemu marvane devrelay testorigin; do
  [[ -x $bin/$p ]] || { echo "smoke.sh: $bin/$p is missing" >&2; exit 1; }
done

LK_WORK=$(mktemp -d /tmp/lk-smoke.XXXXXX)
LINKEMU=$bin/linkemu
cleanup() {
  local rc=$?
  stack_down
  link_down
  if [[ $rc != 0 ]]; then
    echo "--- logs" >&2
    tail -n 20 "$LK_WORK"/*.log >&2 || true
  fi
  rm -rf "$LK_WORK"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

link_up wifi --link delay=5ms --seed 7
stack_up "$bin"
marvane_up h2
h2=$MARVANE_PORT
marvane_up h3 -h3
h3=$MARVANE_PORT

size=1000000
want=$("$bin/testorigin" --print-sha256 $size | cut -c1-64)
head -c $size /dev/urandom >"$LK_WORK/up.bin"
want_up="$size $(sha256sum "$LK_WORK/up.bin" | cut -c1-64)"
fail=0
for path in direct h2 h3; do
  via=()
  [[ $path == h2 ]] && via=(-p -x "http://127.0.0.1:$h2")
  [[ $path == h3 ]] && via=(-p -x "http://127.0.0.1:$h3")
  got=$(on_cli curl -sS --fail --max-time 30 "${via[@]}" "http://$ORIGIN/bytes/$size" | sha256sum | cut -c1-64)
  up=$(on_cli curl -sS --fail --max-time 30 "${via[@]}" -T "$LK_WORK/up.bin" "http://$ORIGIN/sink")
  echo "$path: download $([[ $got == "$want" ]] && echo intact || echo WRONG), upload $([[ $up == "$want_up" ]] && echo intact || echo "WRONG ($up)")"
  [[ $got == "$want" && $up == "$want_up" ]] || fail=1
done
if grep -q "falling back" "$LK_WORK/marvane-h3.log"; then
  echo "marvane -h3 fell back to HTTP/2:" >&2
  grep -m3 "falling back" "$LK_WORK/marvane-h3.log" >&2
  fail=1
fi
link_stats
exit $fail
