#!/usr/bin/env bash
# The one test command: installs dependencies, configures, builds with both cores and runs
# every test. PRESET=asan|tsan selects a sanitizer build (default: default).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

preset=${PRESET:-default}
jobs=${JOBS:-$(nproc)}
cmake --preset "$preset" -DMARVANE_WERROR=ON >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs" --output-on-failure ${CTEST_ARGS:-}

# The Windows installer stub: cross build and tests under Wine.
if [ -x scripts/test-installer.sh ] && [ "$preset" = default ]; then
  scripts/test-installer.sh
fi
echo "test.sh: all tests passed ($preset)"
