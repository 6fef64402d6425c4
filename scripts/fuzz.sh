#!/usr/bin/env bash
# Runs each libFuzzer target for a given time, one after another.
#   scripts/fuzz.sh [SECONDS] [TARGET...]      (default: 600 seconds, every target)
# Targets are the fuzz_<name> executables of the `fuzz` preset (clang). New inputs go
# to build/fuzz/corpus/<name>/ (the seeds in fuzz/corpus/<name>/ are only read), crashes
# to build/fuzz/artifacts/<name>/. FUZZ_BUILD_DIR overrides the build directory;
# FUZZ_NO_BUILD=1 skips configure and build.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-600}"
shift || true
build="${FUZZ_BUILD_DIR:-$here/build/fuzz}"
all_targets=(varint header frames transport_parameters)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=("${all_targets[@]}"); fi

if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
  "$here/scripts/install-deps.sh"
  cmake --preset fuzz -B "$build" >/dev/null
  cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"
fi

status=0
for t in "${targets[@]}"; do
  exe="$build/bin/fuzz_$t"
  if [ ! -x "$exe" ]; then
    echo "fuzz_$t: not built" >&2
    status=1
    continue
  fi
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t/"
  mkdir -p "$corpus" "$artifacts"
  log="$build/fuzz_$t.log"
  set +e
  "$exe" -max_total_time="$secs" -print_final_stats=1 -artifact_prefix="$artifacts" \
    "$corpus" "$here/fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  set -e
  runs="$(grep -Eo 'Done [0-9]+ runs' "$log" | grep -Eo '[0-9]+' || echo '?')"
  crashes="$(find "$artifacts" -type f | wc -l)"
  echo "fuzz_$t: exit $rc, $runs runs in ${secs}s, corpus $(find "$corpus" -type f | wc -l) inputs, $crashes crash artifacts (log: $log)"
  if [ "$rc" -ne 0 ]; then status=1; fi
done
exit $status
