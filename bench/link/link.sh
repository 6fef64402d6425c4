#!/usr/bin/env bash
# Starts an emulated link with a named profile and keeps it up until Ctrl-C, or runs one
# command and tears the link down after it. Needs root and /dev/net/tun.
#
#   bench/link/link.sh PROFILE [-- COMMAND ARGS...]
#
# The command runs with LK_CLI and LK_SRV (the two network namespaces: client side 10.77.0.1,
# relay side 10.77.0.2) in its environment; `ip netns exec "$LK_CLI" ...` runs a program on the
# client side. Extra linkemu options (for example --ab loss=5% or --seed 3) go in LINKEMU_ARGS.
# Profiles: `linkemu --list-profiles`. Environment: BUILD_DIR (default build/default).
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/link/lib.sh
profile=${1:-}
[[ -n $profile && $profile != -h && $profile != --help ]] || { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
shift
[[ ${1:-} == -- ]] && shift
if ! why=$(link_check); then echo "link.sh: $why" >&2; exit 1; fi
LINKEMU=${BUILD_DIR:-build/default}/bin/linkemu
[[ -x $LINKEMU ]] || { echo "link.sh: $LINKEMU is missing (cmake --build --preset default --target linkemu)" >&2; exit 1; }
LK_WORK=$(mktemp -d /tmp/lk-link.XXXXXX)
cleanup() {
  local rc=$?
  link_down
  cat "$LK_WORK/linkemu.log" >&2 2>/dev/null || true
  rm -rf "$LK_WORK"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# shellcheck disable=SC2086
link_up "$profile" ${LINKEMU_ARGS:-}
export LK_CLI LK_SRV LK_CLI_IP LK_SRV_IP
if [[ $# -gt 0 ]]; then
  "$@"
else
  echo "link $profile up: client side netns $LK_CLI ($LK_CLI_IP), relay side netns $LK_SRV ($LK_SRV_IP); Ctrl-C ends it" >&2
  while true; do sleep 3600; done
fi
