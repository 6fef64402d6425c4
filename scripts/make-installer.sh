#!/usr/bin/env bash
# Makes an installer stub that carries the given payloads: compiles the payload resources with
# windres and links them with the stub's objects from a mingw build (see installer/README.md).
#
#   scripts/make-installer.sh -o OUT.exe [--archive NAME=FILE] [--setup-cab NAME=FILE]
#       [--setup-patch NAME=FILE] [--b7 NAME=FILE]... [--bl NAME=FILE]...
#       [--previous-version TEXT] [--build-dir DIR]
set -euo pipefail

usage() {
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
die() { echo "make-installer: $*" >&2; exit 2; }

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build/mingw"
out=""
previous_version=""
have_previous=0
entries=()  # "TYPE NAME FILE"

lower() { printf '%s' "$1" | tr '[:upper:]' '[:lower:]'; }

# add_entry TYPE REQUIRED_PREFIX NAME=FILE
add_entry() {
  local type=$1 prefix=$2 pair=$3
  [[ $pair == *=* ]] || die "expected NAME=FILE, got '$pair'"
  local name=${pair%%=*} file=${pair#*=}
  # windres takes the name unquoted: letters, digits, dot, dash, underscore. A name of digits
  # only becomes a numeric identifier (allowed for the raw --b7/--bl entries).
  [[ $name =~ ^[A-Za-z0-9][A-Za-z0-9._-]*$ ]] || die "unsupported resource name '$name'"
  if [ -n "$prefix" ] && [[ $(lower "$name") != "$prefix"* ]]; then
    die "resource name '$name' must begin with '$prefix'"
  fi
  [ -f "$file" ] || die "no such file: $file"
  file=$(cd "$(dirname "$file")" && pwd)/$(basename "$file")
  [[ $file != *'"'* && $file != *'\'* && $file != *$'\n'* ]] || die "unsupported file path: $file"
  entries+=("$type $name $file")
}

while [ $# -gt 0 ]; do
  case $1 in
    -o) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
    --archive) [ $# -ge 2 ] || usage; add_entry B7 quorlin "$2"; shift 2 ;;
    --setup-patch) [ $# -ge 2 ] || usage; add_entry B7 setup "$2"; shift 2 ;;
    --setup-cab) [ $# -ge 2 ] || usage; add_entry BL setup "$2"; shift 2 ;;
    --b7) [ $# -ge 2 ] || usage; add_entry B7 "" "$2"; shift 2 ;;
    --bl) [ $# -ge 2 ] || usage; add_entry BL "" "$2"; shift 2 ;;
    --previous-version) [ $# -ge 2 ] || usage; previous_version=$2; have_previous=1; shift 2 ;;
    --build-dir) [ $# -ge 2 ] || usage; build_dir=$2; shift 2 ;;
    -h|--help) usage ;;
    *) die "unknown option '$1'" ;;
  esac
done
[ -n "$out" ] || usage

kit="$build_dir/installer/stub-kit.txt"
[ -f "$kit" ] || die "$kit not found; build the stub first: cmake --preset mingw && cmake --build build/mingw"
declare -A K
while IFS='=' read -r key value; do
  [ -n "$key" ] && K[$key]=$value
done < "$kit"
for f in "${K[ENTRY_LIB]}" "${K[CORE_LIB]}"; do
  [ -f "$f" ] || die "$f not found; build the stub first: cmake --build $build_dir"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

{
  echo '#include "quorlin_installer.rc"'
  for e in "${entries[@]}"; do
    read -r type name file <<< "$e"
    printf '%s %s "%s"\n' "$name" "$type" "$file"
  done
  if [ "$have_previous" = 1 ]; then
    # The version as a zero-terminated UTF-16 text, every unit escaped.
    escaped=$(printf '%s' "$previous_version" | python3 -c '
import sys
text = sys.stdin.buffer.read().decode("utf-8")
units = text.encode("utf-16-le")
print("".join("\\x%04x" % int.from_bytes(units[i:i+2], "little") for i in range(0, len(units), 2)))')
    printf '1 RCDATA\nBEGIN\n  L"%s\\0"\nEND\n' "$escaped"
  fi
} > "$work/payload.rc"

"${K[WINDRES]}" -i "$work/payload.rc" -o "$work/payload.o" -O coff --include-dir "${K[RC_DIR]}"
# shellcheck disable=SC2086  # flag lists are word-split on purpose
"${K[CXX]}" -o "$out" "$work/payload.o" \
  -Wl,--whole-archive "${K[ENTRY_LIB]}" -Wl,--no-whole-archive "${K[CORE_LIB]}" \
  ${K[LINK_FLAGS]} ${K[LIBS]}
