#!/usr/bin/env bash
# Builds the Windows installer stub (mingw preset) and runs its tests under Wine:
# the unit tests (installer_test.exe) and the end-to-end cases of tests/installer/cases.sh.
# Every test runs in a fresh clone of one Wine prefix made in a temporary directory, which
# is removed at the end. Exits non-zero when any check fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"

build=$root/build/mingw
cmake --preset mingw -B "$build" -DMARVANE_WERROR=ON >/dev/null
cmake --build "$build" -j2 >/dev/null

WINE=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver)
[ -x "$WINE" ] || { echo "test-installer: no wine found" >&2; exit 1; }
MINGW_CXX=(x86_64-w64-mingw32-g++-posix)
if command -v ccache >/dev/null 2>&1; then MINGW_CXX=(ccache "${MINGW_CXX[@]}"); fi

export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY SSL_CERT_FILE SSL_CERT_DIR
unset OxbrinUpdateIsMachine FAKE_SETUP_LOG FAKE_SETUP_EXIT FAKE_UPDATE_EXIT FAKE_SETUP_HOLD

T=$(mktemp -d /tmp/installer-test.XXXXXX)
held_pid=""
cleanup() {
  local p
  if [ -n "$held_pid" ]; then kill "$held_pid" 2>/dev/null || true; fi
  for p in "$T"/template "$T"/prefix-*; do
    [ -d "$p" ] && { WINEPREFIX=$p "$WINESERVER" -k >/dev/null 2>&1 || true; }
  done
  for p in "$T"/template "$T"/prefix-*; do
    [ -d "$p" ] && { WINEPREFIX=$p "$WINESERVER" -w >/dev/null 2>&1 || true; }
  done
  wait 2>/dev/null || true
  if mountpoint -q "$T/small" 2>/dev/null; then umount "$T/small" || true; fi
  rm -rf "$T"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
RESULTS=$T/results
: > "$RESULTS"
start_time=$SECONDS
phase() { echo "test-installer: $1 (at $((SECONDS - start_time)) s)"; }

# ---- helpers shared with tests/installer/cases.sh ----

# The Windows path of a Unix path (Wine maps Z: to /).
winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

# pass NAME / fail NAME DETAIL: one line per check in the results file.
pass() { echo "PASS $1" >> "$RESULTS"; }
fail() { echo "FAIL $1: $2" >> "$RESULTS"; echo "FAIL $1: $2" >&2; }
check_eq() {  # NAME GOT WANT
  if [ "$2" == "$3" ]; then pass "$1"; else fail "$1" "got [$2], want [$3]"; fi
}
check() {  # NAME COMMAND...
  local name=$1; shift
  if "$@"; then pass "$name"; else fail "$name" "failed: $*"; fi
}

# A fresh clone of the template prefix; its wineserver is stopped at exit.
use_prefix() {
  export WINEPREFIX=$T/prefix-$1
  cp -al "$T/template" "$WINEPREFIX"
  cp --remove-destination -p "$T"/template/*.reg "$WINEPREFIX"/
  # Keep the server up between the programs of a group instead of restarting it each time.
  "$WINESERVER" -p
}
end_prefix() {
  "$WINESERVER" -k >/dev/null 2>&1 || true
  "$WINESERVER" -w >/dev/null 2>&1 || true
}

# run_stub PROGRAM_UNIX_PATH COMMAND_LINE: starts the program through the runner, which
# passes the command line exactly and prints the full 32-bit exit code.
run_stub() {
  local out
  out=$(RUN_PROGRAM=$(winpath "$1") RUN_CMDLINE=$2 "$WINE" "$RUNNER" --run 2>>"$T/wine-stderr.log") || true
  printf '%s' "${out#exit=}" | tr -d '\r'
}

wine_reg() { "$WINE" reg "$@" >/dev/null 2>>"$T/wine-stderr.log"; }

# ---- Wine prefix template: made once in the background, cloned for every group of cases ----
(
  WINEPREFIX=$T/template "$WINE" wineboot --init > "$T/wineboot.log" 2>&1
  WINEPREFIX=$T/template "$WINESERVER" -k >/dev/null 2>&1 || true
  WINEPREFIX=$T/template "$WINESERVER" -w >/dev/null 2>&1 || true
) &
template_pid=$!
wait_template() {
  wait "$template_pid" || { echo "test-installer: wineboot failed, see $T/wineboot.log" >&2; exit 1; }
  phase "Wine prefix template made"
}

# ---- fixtures ----
F=$T/fixtures
mkdir -p "$F"
RUNNER=$F/fake_setup.exe
"${MINGW_CXX[@]}" -std=c++23 -O1 -municode -static -static-libgcc -static-libstdc++ \
  -o "$RUNNER" tests/installer/fake_setup.cpp
# A "bcrypt.dll" that leaves a marker when loaded, and a program importing it statically.
mkdir -p "$F/planted"
"${MINGW_CXX[@]}" -O1 -shared -static -static-libgcc -o "$F/planted/bcrypt.dll" tests/installer/planted_bcrypt.cpp
"${MINGW_CXX[@]}" -O1 -municode -static -static-libgcc -o "$F/bcrypt_importer.exe" tests/installer/bcrypt_importer.cpp -lbcrypt
cabtool() { python3 "$root/tests/installer/cabtool.py" "$@"; }
(
  cd "$F"
  mkdir -p src && cd src
  printf 'setup program one\n' > setup.exe;            gcab -c ../one.cab setup.exe
  printf 'first file, other name\n' > readme.txt;      gcab -c ../othername.cab readme.txt
  printf 'first of three\n' > a.txt; echo b > b.txt; echo c > c.txt
  gcab -c ../three.cab a.txt b.txt c.txt
  cp ../one.cab ../readonly.cab; cabtool attr ../readonly.cab 21 2021-06-15T13:45:20
  # Enough data for several compressed blocks, then cut in the middle of the data.
  python3 -c 'import random; r=random.Random(7); open("setup.exe","wb").write(bytes(r.getrandbits(8) for _ in range(200000)))'
  gcab -z -c ../big.cab setup.exe
  head -c 60000 ../big.cab > ../truncated.cab
  cp ../truncated.cab ../truncated-ro.cab; cabtool attr ../truncated-ro.cab 21
  cabtool spanned ../spanned.cab setup.exe ../three.cab
  echo 'not a cabinet' > ../notacab.cab
  # The fake setup program as a cabinet, as a read-only entry, and cut short.
  cp "$RUNNER" setup.exe
  gcab -z -c ../fake.cab setup.exe
  cp ../fake.cab ../fake-ro.cab; cabtool attr ../fake-ro.cab 21
  head -c $(( $(stat -c %s ../fake.cab) / 2 )) ../fake.cab > ../fake-trunc.cab
  head -c 5000 /dev/urandom > ../archive.7z
  head -c 300 /dev/urandom > ../patch.bin
  : > ../empty.bin
)

phase "fixtures made"

# Unit tests (installer_test.exe) in the current prefix, with the cabinet fixtures.
run_unit_tests() {
  mkdir -p "$T/unit-scratch"
  if INSTALLER_FIXTURES=$(winpath "$F") INSTALLER_TEST_SCRATCH=$(winpath "$T/unit-scratch") \
      "$WINE" "$build/bin/installer_test.exe" > "$T/unit.log" 2>>"$T/wine-stderr.log"; then
    pass "unit tests ($(tail -n 1 "$T/unit.log" | tr -d '\r'))"
  else
    fail "unit tests" "$(grep -a -E 'FAIL|installer_test:' "$T/unit.log" | tr -d '\r' | tr '\n' ';')"
  fi
  phase "unit tests run"
}

# ---- end-to-end cases ----
# shellcheck source=tests/installer/cases.sh
source "$root/tests/installer/cases.sh"

# ---- summary ----
passed=$(grep -c '^PASS' "$RESULTS" || true)
failed=$(grep -c '^FAIL' "$RESULTS" || true)
echo "test-installer: $passed checks passed, $failed failed ($((SECONDS - start_time)) s)"
if [ "$failed" -ne 0 ]; then
  grep '^FAIL' "$RESULTS" >&2
  exit 1
fi
