# End-to-end cases of the installer stub under Wine; sourced by scripts/test-installer.sh,
# which provides T, F, RUNNER, WINE, the check helpers, use_prefix/end_prefix, run_stub,
# wait_template and run_unit_tests.
#
# Each case copies a stub made with scripts/make-installer.sh into its own directory and
# starts it with an exact command line. The fake setup program appends what it saw to a log.

make_stub() {  # OUT ARGS...: a stub with the given payloads
  local out=$1; shift
  "$root/scripts/make-installer.sh" -o "$out" --build-dir "$build" "$@"
}

S=$T/stubs
mkdir -p "$S"
# Two link jobs at a time.
(
  make_stub "$S/std.exe" --archive QUORLIN.PACKED.7Z="$F/archive.7z" --setup-cab SETUP.EX_="$F/fake.cab" --previous-version 1.2.3
  make_stub "$S/nover.exe" --archive Quorlin.Packed.7z="$F/archive.7z" --setup-cab setup.ex_="$F/fake.cab"
  make_stub "$S/ro.exe" --archive QUORLIN.PACKED.7Z="$F/archive.7z" --setup-cab SETUP.EX_="$F/fake-ro.cab"
  make_stub "$S/trunc.exe" --archive QUORLIN.PACKED.7Z="$F/archive.7z" --setup-cab SETUP.EX_="$F/fake-trunc.cab"
  make_stub "$S/nosetup.exe" --archive QUORLIN.PACKED.7Z="$F/archive.7z"
  make_stub "$S/noarchive.exe" --setup-cab SETUP.EX_="$F/fake.cab"
) &
stubs_pid=$!
make_stub "$S/unknown.exe" --archive QUORLIN.PACKED.7Z="$F/archive.7z" --setup-cab SETUP.EX_="$F/fake.cab" --b7 OTHER.BIN="$F/patch.bin"
make_stub "$S/dup.exe" --archive QUORLIN.PACKED.7Z="$F/archive.7z" --setup-cab SETUP.EX_="$F/fake.cab" --b7 QUORLIN.SECOND="$F/patch.bin"
make_stub "$S/numeric.exe" --archive QUORLIN.PACKED.7Z="$F/archive.7z" --setup-cab SETUP.EX_="$F/fake.cab" --b7 5="$F/patch.bin"
make_stub "$S/empty.exe" --b7 QUORLIN.PACKED.7Z="$F/empty.bin" --setup-cab SETUP.EX_="$F/fake.cab"
make_stub "$S/patch.exe" --archive QUORLIN.PACKED.7Z="$F/archive.7z" --setup-patch SETUP.PATCH="$F/patch.bin" --previous-version 1.2.3
make_stub "$S/patch-other.exe" --archive QUORLIN.PACKED.7Z="$F/archive.7z" --setup-patch SETUP.PATCH="$F/patch.bin" --previous-version 9.9.9
wait "$stubs_pid"

# Size and FNV-1a hash of a file, as the fake setup program reports them.
describe() {
  python3 -c '
import sys
d = open(sys.argv[1], "rb").read()
h = 2166136261
for b in d:
    h = ((h ^ b) * 16777619) & 0xffffffff
print("%d:%08x" % (len(d), h))' "$1"
}
ARCHIVE_DESC=$(describe "$F/archive.7z")
PATCH_DESC=$(describe "$F/patch.bin")
phase "test stubs made"
wait_template

# new_case NAME STUB: a directory holding only the stub; sets C (dir), P (stub), LOG.
new_case() {
  C=$T/cases/$1
  mkdir -p "$C"
  P=$C/stub.exe
  cp "$S/$2.exe" "$P"
  LOG=$T/logs/$1.log
  mkdir -p "$T/logs"
  export FAKE_SETUP_LOG
  FAKE_SETUP_LOG=$(winpath "$LOG")
}
listing() { (cd "$1" && find . -mindepth 1 | sed 's|^\./||' | sort | tr '\n' ' ' | sed 's/ $//'); }
log_field() {  # FIELD [N]: the Nth (default 1st) value of FIELD in the case log
  grep -a "^$1=" "$LOG" 2>/dev/null | sed -n "${2:-1}p" | cut -d= -f2- | tr -d '\r'
}
no_log() { [ ! -e "$LOG" ]; }
work_dir_ok() {  # the setup ran inside CASE/GL_xxxxx.tmp\ 
  [[ $(log_field program) =~ ^$(printf '%s' "$(winpath "$C")" | sed 's/\\/\\\\/g')\\GL_[0-9A-F]{5}\.tmp\\$ ]]
}

# ---------------------------------------------------------------------------------------
# The held-file case sleeps through ten seconds of retries: it runs in its own prefix in the
# background while the others go on.
(
  use_prefix held
  new_case held-give-up std
  code=$(FAKE_HOLDER=$(winpath "$RUNNER") FAKE_SETUP_HOLD=held.txt:20000 FAKE_SETUP_EXIT=7 \
         run_stub "$P" "\"$(winpath "$P")\"")
  check_eq "held file: gives up, exit code unchanged" "$code" 7
  work=$(ls -d "$C"/GL_*.tmp 2>/dev/null | head -n 1)
  check "held file: work directory left behind" test -n "$work"
  check_eq "held file: only the held file remains" "$(listing "$C" | sed 's/GL_[0-9A-F]*\.tmp/GL/g')" "GL GL/held.txt stub.exe"
  end_prefix
) &
held_pid=$!

# ---------------------------------------------------------------------------------------
# Cases without registry values, after the unit tests in the same prefix.
use_prefix plain
run_unit_tests

new_case normal std
code=$(run_stub "$P" "\"$(winpath "$P")\"")
check_eq "normal: exit code" "$code" 0
check "normal: setup ran in a GL_xxxxx.tmp work directory" work_dir_ok
W=$(log_field program)
check_eq "normal: setup command line" "$(log_field cmd)" \
  "\"${W}setup.exe\" --install-archive=\"${W}QUORLIN.PACKED.7Z\" --previous-version=\"1.2.3\" --quorlin-mini"
check_eq "normal: work directory while setup runs" "$(log_field files)" "QUORLIN.PACKED.7Z,setup.exe"
check_eq "normal: archive written unchanged" "$(log_field archive)" "$ARCHIVE_DESC"
check_eq "normal: not silent" "$(log_field startup)" "0x0/0"
check_eq "normal: everything removed" "$(listing "$C")" "stub.exe"

new_case "quoted path 3010" nover
code=$(FAKE_SETUP_EXIT=3010 run_stub "$P" "\"$(winpath "$P")\" --system-level --quorlin-silent")
check_eq "3010: exit code passed through" "$code" 3010
W=$(log_field program)
check_eq "3010: command line, no version, switches passed on" "$(log_field cmd)" \
  "\"${W}setup.exe\" --install-archive=\"${W}QUORLIN.PACKED.7Z\" --quorlin-mini --system-level --quorlin-silent"
check_eq "3010: silent start-up record" "$(log_field startup)" "0x81/0"
check_eq "3010: everything removed" "$(listing "$C")" "stub.exe"

new_case tabs std
code=$(FAKE_SETUP_EXIT=4294967295 run_stub "$P" "$(winpath "$P")"$'\t--a\t"b c"')
check_eq "tabs: 32-bit exit code passed through" "$code" 4294967295
W=$(log_field program)
check_eq "tabs: arguments passed on unchanged" "$(log_field cmd)" \
  "\"${W}setup.exe\" --install-archive=\"${W}QUORLIN.PACKED.7Z\" --previous-version=\"1.2.3\" --quorlin-mini"$'\t--a\t"b c"'

new_case cleanup std
code=$(run_stub "$P" "\"$(winpath "$P")\" --CLEANUP --quorlin-unpack")
check_eq "--CLEANUP: exit code 118" "$code" 118
check_eq "--CLEANUP: nothing made" "$(listing "$C")" "stub.exe"
check "--CLEANUP: nothing started" no_log

new_case unpack nover
code=$(run_stub "$P" "\"$(winpath "$P")\" --Quorlin-Unpack")
check_eq "unpack: exit code" "$code" 0
check_eq "unpack: archive and setup.exe next to the stub" "$(listing "$C")" "QUORLIN.PACKED.7Z setup.exe stub.exe"
check "unpack: setup.exe expanded" cmp -s "$C/setup.exe" "$RUNNER"
check "unpack: archive written" cmp -s "$C/QUORLIN.PACKED.7Z" "$F/archive.7z"
check "unpack: nothing started" no_log

new_case unpack-readonly ro
code=$(run_stub "$P" "\"$(winpath "$P")\" --quorlin-unpack")
check_eq "read-only entry: unpack exit code" "$code" 0
check "read-only entry: setup.exe is read-only" test -z "$(find "$C/setup.exe" -perm /222)"

new_case readonly ro
code=$(run_stub "$P" "\"$(winpath "$P")\"")
check_eq "read-only entry: exit code" "$code" 0
check_eq "read-only entry: cleared and deleted" "$(listing "$C")" "stub.exe"

for variant in unknown dup numeric empty noarchive; do
  new_case "b7-$variant" "$variant"
  code=$(run_stub "$P" "\"$(winpath "$P")\"")
  check_eq "B7 $variant: exit code 112" "$code" 112
  check_eq "B7 $variant: nothing left" "$(listing "$C")" "stub.exe"
  check "B7 $variant: nothing started" no_log
done

new_case nosetup nosetup
check_eq "no setup resource: exit code 116" "$(run_stub "$P" "\"$(winpath "$P")\"")" 116
check_eq "no setup resource: nothing left" "$(listing "$C")" "stub.exe"

new_case truncated trunc
check_eq "truncated cabinet: exit code 115" "$(run_stub "$P" "\"$(winpath "$P")\"")" 115
check "truncated cabinet: nothing started" no_log
check_eq "truncated cabinet: nothing left" "$(listing "$C")" "stub.exe"
new_case truncated-unpack trunc
check_eq "truncated cabinet, unpack: exit code 115" "$(run_stub "$P" "\"$(winpath "$P")\" --quorlin-unpack")" 115
check_eq "truncated cabinet, unpack: no setup.exe" "$(listing "$C")" "QUORLIN.PACKED.7Z stub.exe"

new_case held-delay std
code=$(FAKE_HOLDER=$(winpath "$RUNNER") FAKE_SETUP_HOLD=QUORLIN.PACKED.7Z:1500 FAKE_SETUP_EXIT=9 \
       run_stub "$P" "\"$(winpath "$P")\"")
check_eq "held archive: exit code unchanged" "$code" 9
check_eq "held archive: removed once released" "$(listing "$C")" "stub.exe"

# A stub whose directory leaves fewer than 11 free units after "GL_": 247 + 3 = 250.
long_unix=$T/cases/long
long_win=$(winpath "$long_unix")
long_unix=$long_unix/$(printf 'd%.0s' $(seq 1 $((246 - ${#long_win}))))
mkdir -p "$long_unix"
cp "$S/std.exe" "$long_unix/s.exe"
LOG=$T/logs/long.log
FAKE_SETUP_LOG=$(winpath "$LOG")
check_eq "stub directory too long: exit code 108" "$(run_stub "$long_unix/s.exe" "\"$(winpath "$long_unix/s.exe")\"")" 108
check_eq "stub directory too long: nothing made" "$(listing "$long_unix")" "s.exe"

# A bcrypt.dll planted next to the stub, with Wine told to prefer a DLL from the program's
# folder, as Windows does for a DLL that is not a known DLL. The control program imports it
# statically and does load it; the stub must not.
new_case planted-control std
cp "$F/planted/bcrypt.dll" "$F/bcrypt_importer.exe" "$C/"
WINEDLLOVERRIDES=bcrypt=n,b "$WINE" "$C/bcrypt_importer.exe" >/dev/null 2>>"$T/wine-stderr.log" || true
check "planted bcrypt.dll: loaded by a program that imports it" test -e "$C/bcrypt.dll.loaded"
new_case planted std
cp "$F/planted/bcrypt.dll" "$C/"
code=$(WINEDLLOVERRIDES=bcrypt=n,b run_stub "$P" "\"$(winpath "$P")\"")
check_eq "planted bcrypt.dll: exit code" "$code" 0
check "planted bcrypt.dll: setup ran in a GL_xxxxx.tmp work directory" work_dir_ok
check "planted bcrypt.dll: never loaded" test ! -e "$C/bcrypt.dll.loaded"
check_eq "planted bcrypt.dll: everything removed" "$(listing "$C")" "bcrypt.dll stub.exe"
imports=$(x86_64-w64-mingw32-objdump -p "$P" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
check "stub imports no bcrypt.dll ($imports)" test "${imports/bcrypt.dll/}" == "$imports"

# A drive too small for the expanded setup program: the archive and the cabinet fit, about
# half of setup.exe does not. Every short write must fail the expansion.
small=$T/small
mkdir -p "$small"
need=$(( $(stat -c %s "$S/std.exe") + $(stat -c %s "$F/archive.7z") + $(stat -c %s "$F/fake.cab") ))
small_kb=$(( (need + $(stat -c %s "$RUNNER") / 2) / 4096 * 4 + 16 ))
if mount -t tmpfs -o "size=${small_kb}k" tmpfs "$small" 2>/dev/null; then
  C=$small
  P=$C/stub.exe
  cp "$S/std.exe" "$P"
  LOG=$T/logs/disk-full.log
  FAKE_SETUP_LOG=$(winpath "$LOG")
  check_eq "disk full during expansion: exit code 115" "$(run_stub "$P" "\"$(winpath "$P")\"")" 115
  check "disk full during expansion: nothing started" no_log
  check_eq "disk full during expansion: work directory removed" "$(listing "$C")" "stub.exe"
  umount "$small"
else
  echo "test-installer: disk-full case skipped: cannot mount a small tmpfs here" >&2
fi

end_prefix
phase "plain cases run"

# ---------------------------------------------------------------------------------------
# Registry cases: the update path, then the value that keeps the temporary files.
use_prefix registry
STATE_KEY='Software\Quorlin\Update\ClientState'

new_case update-no-key patch
check_eq "update, no registry value: exit code 110" "$(run_stub "$P" "\"$(winpath "$P")\"")" 110
check_eq "update, no registry value: patch removed" "$(listing "$C")" "stub.exe"

# The previous setup programs: per user (value quoted), machine-wide in the 32-bit view, and
# a decoy in the 64-bit view that must never be used.
for who in user machine; do
  mkdir -p "$T/prev-$who/1.2.3"
  cp "$RUNNER" "$T/prev-$who/1.2.3/setup.exe"
done
PREV_USER=$(winpath "$T/prev-user/1.2.3/setup.exe")
PREV_MACHINE=$(winpath "$T/prev-machine/1.2.3/setup.exe")
wine_reg add "HKCU\\$STATE_KEY" /v UninstallString /t REG_SZ /d "\"$PREV_USER\"" /reg:32 /f
wine_reg add "HKLM\\$STATE_KEY" /v UninstallString /t REG_SZ /d "$PREV_MACHINE" /reg:32 /f
wine_reg add "HKLM\\$STATE_KEY" /v UninstallString /t REG_SZ /d "$(winpath "$T/decoy-64/1.2.3/setup.exe")" /f

new_case update patch
code=$(run_stub "$P" "\"$(winpath "$P")\" --quorlin-silent")
check_eq "update: exit code" "$code" 0
W=$(log_field program 2)
check_eq "update: previous setup (user root, quotes stripped) ran first" "$(log_field program 1)" "$(winpath "$T/prev-user/1.2.3")\\"
check_eq "update: previous setup command line" "$(log_field cmd 1)" \
  "\"$PREV_USER\" --update-setup-exe=\"${W}SETUP.PATCH\" --new-setup-exe=\"${W}setup.exe\" --quorlin-silent"
check_eq "update: patch written" "$(log_field patch)" "$PATCH_DESC"
check_eq "update: new setup command line" "$(log_field cmd 2)" \
  "\"${W}setup.exe\" --install-archive=\"${W}QUORLIN.PACKED.7Z\" --previous-version=\"1.2.3\" --quorlin-mini --quorlin-silent"
check_eq "update: patch gone before setup runs" "$(log_field files 2)" "QUORLIN.PACKED.7Z,setup.exe"
check_eq "update: everything removed" "$(listing "$C")" "stub.exe"

for run in "--system-level||machine" "|1|machine" "|11|user" "|true|user"; do
  IFS='|' read -r switch env want <<< "$run"
  new_case "update-root-$switch-$env" patch
  if [ -n "$env" ]; then export OxbrinUpdateIsMachine=$env; fi
  code=$(run_stub "$P" "\"$(winpath "$P")\"${switch:+ $switch}")
  unset OxbrinUpdateIsMachine
  check_eq "update root (switch '$switch', env '$env'): exit code" "$code" 0
  check_eq "update root (switch '$switch', env '$env'): $want setup used" "$(log_field program 1)" "$(winpath "$T/prev-$want/1.2.3")\\"
done

new_case update-version-mismatch patch-other
check_eq "update, version not in path: exit code 111" "$(run_stub "$P" "\"$(winpath "$P")\"")" 111
check "update, version not in path: nothing started" no_log
check_eq "update, version not in path: nothing left" "$(listing "$C")" "stub.exe"

new_case update-fails patch
check_eq "update, previous setup fails: its code" "$(FAKE_UPDATE_EXIT=5 run_stub "$P" "\"$(winpath "$P")\"")" 5
check_eq "update, previous setup fails: only it ran" "$(grep -c '^role=' "$LOG")" 1
check_eq "update, previous setup fails: nothing left" "$(listing "$C")" "stub.exe"

new_case update-no-output patch
check_eq "setup missing at its path: exit code 122" "$(FAKE_UPDATE_NO_OUTPUT=1 run_stub "$P" "\"$(winpath "$P")\"")" 122
check_eq "setup missing at its path: nothing left" "$(listing "$C")" "stub.exe"

rm -f "$T/prev-user/1.2.3/setup.exe"
new_case update-prev-missing patch
check_eq "previous setup missing: exit code 119" "$(run_stub "$P" "\"$(winpath "$P")\"")" 119
rm -rf "$T/prev-user"
new_case update-prev-dir-missing patch
check_eq "previous setup directory missing: exit code 120" "$(run_stub "$P" "\"$(winpath "$P")\"")" 120

# The value that keeps the temporary files, last: it applies to every run of the prefix.
KEEP_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorlin'
wine_reg add "$KEEP_KEY" /v GlimraInstallerCleanup /t REG_SZ /d 0 /f
new_case keep std
check_eq "GlimraInstallerCleanup=0: exit code" "$(run_stub "$P" "\"$(winpath "$P")\"")" 0
check_eq "GlimraInstallerCleanup=0: work directory kept" \
  "$(listing "$C" | sed 's/GL_[0-9A-F]*\.tmp/GL/g')" "GL GL/QUORLIN.PACKED.7Z GL/setup.exe stub.exe"
for value in "REG_SZ 00" "REG_DWORD 0" "REG_SZ 1"; do
  read -r type data <<< "$value"
  wine_reg add "$KEEP_KEY" /v GlimraInstallerCleanup /t "$type" /d "$data" /f
  new_case "keep-$type-$data" std
  check_eq "GlimraInstallerCleanup $type $data: exit code" "$(run_stub "$P" "\"$(winpath "$P")\"")" 0
  check_eq "GlimraInstallerCleanup $type $data: removed" "$(listing "$C")" "stub.exe"
done
end_prefix
phase "registry cases run"
wait "$held_pid" || fail "held file case" "background case failed to run"
held_pid=""
