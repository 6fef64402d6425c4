#!/usr/bin/env bash
# marvane over emulated network paths: for each profile, two network namespaces joined by
# linkemu (client side: curl, tunnel_probe and the marvanes; relay side: devrelay and
# testorigin), and in interleaved rounds, over each path (direct TCP through the same link,
# marvane over HTTP/2, marvane -h3 with the relay's QUIC side on each congestion controller):
#   1tunnel   one download of SIZE MB through one tunnel (MB/s)
#   Ntunnels  PAR_N downloads of PAR_MB MB at once, one tunnel each (seconds for all)
#   page      OBJECTS objects of OBJ_KB kB over CONNS keep-alive connections (tunnels), as a
#             browser fetches a page: curl --parallel (seconds)
#   ttfb      time to the first byte of a new tunnel on a warm relay connection, CONNECT and
#             GET in one write (tunnel_probe; ms, median of TTFB_N). Direct: a new TCP
#             connection and the GET
#   upload    one upload of UP_MB MB through one tunnel (curl -T; MB/s)
# Prints per-round lines on stderr and a table of medians with ratios against direct TCP.
# Needs root and /dev/net/tun.
#
#   bench/link/run.sh [-p lan,broadband,wifi,mobile,satellite] [-r ROUNDS] [-s SIZE_MB]
#                     [-P PAR_MB] [-n PAR_N] [-u UP_MB] [-o OBJECTS] [-k OBJ_KB] [-c CONNS]
#                     [-t TTFB_N] [-C cubic,bbr] [-f FIGURES] [-q] [-T MAX_S] [-B]
#   -C      congestion controllers of the relay's QUIC side, one -h3 path each
#   -f      figures to run, comma-separated (default 1tunnel,Ntunnels,page,ttfb,upload)
#   -q      quick: one round, 5 MB, 8 x 2 MB, 30 objects, 5 probes, 2 MB upload
#   -T      give up on one transfer after MAX_S seconds (default 300; counted as failed)
#   -B      skip the build (use BUILD_DIR as it is)
# Environment: BUILD_DIR (default build/default), KEEP_LOGS=1 keeps the work directory,
# LINKEMU_ARGS: extra linkemu options (default --rt: the link's threads at real-time priority,
# so that other load on the machine delays packets less; set it empty to turn that off).
set -euo pipefail
cd "$(dirname "$0")/../.."

PROFILES=lan,broadband,wifi,mobile,satellite ROUNDS=3 SIZE_MB=50 PAR_MB=10 PAR_N=8 UP_MB=20
OBJECTS=100 OBJ_KB=20 CONNS=6 TTFB_N=20 CCS=cubic,bbr FIGURES=1tunnel,Ntunnels,page,ttfb,upload
MAX_S=300 BUILD=1
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
while getopts "p:r:s:P:n:u:o:k:c:t:C:f:qT:Bh" o; do
  case $o in
    p) PROFILES=$OPTARG ;; r) ROUNDS=$OPTARG ;; s) SIZE_MB=$OPTARG ;; P) PAR_MB=$OPTARG ;;
    n) PAR_N=$OPTARG ;; u) UP_MB=$OPTARG ;; o) OBJECTS=$OPTARG ;; k) OBJ_KB=$OPTARG ;;
    c) CONNS=$OPTARG ;; t) TTFB_N=$OPTARG ;; C) CCS=$OPTARG ;; f) FIGURES=$OPTARG ;;
    q) ROUNDS=1 SIZE_MB=5 PAR_MB=2 OBJECTS=30 TTFB_N=5 UP_MB=2 ;;
    T) MAX_S=$OPTARG ;; B) BUILD=0 ;; *) usage ;;
  esac
done

source bench/link/lib.sh
if ! why=$(link_check); then echo "run.sh: $why" >&2; exit 1; fi
BUILD_DIR=${BUILD_DIR:-build/default}
bin=$BUILD_DIR/bin
if [[ $BUILD == 1 ]]; then
  echo "== building in $BUILD_DIR" >&2
  cmake --build "$BUILD_DIR" -j2 --target linkemu marvane devrelay testorigin tunnel_probe >/dev/null
fi
for p in linkemu marvane devrelay testorigin tunnel_probe; do
  [[ -x $bin/$p ]] || { echo "run.sh: $bin/$p is missing" >&2; exit 1; }
done

LK_WORK=$(mktemp -d /tmp/lk-bench.XXXXXX)
LINKEMU=$bin/linkemu
cleanup() {
  local rc=$?
  stack_down
  link_down
  if [[ ${KEEP_LOGS:-0} == 1 ]]; then echo "logs kept in $LK_WORK" >&2; else rm -rf "$LK_WORK"; fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
median() {
  printf '%s\n' "$@" | { grep -v nan || true; } | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "nan" && b != "nan" && b > 0) printf "%.2f", a / b; else print "-" }'; }
has_fig() { [[ ,$FIGURES, == *,$1,* ]]; }

IFS=, read -ra profiles <<<"$PROFILES"
IFS=, read -ra ccs <<<"$CCS"
paths=(direct h2)
for cc in "${ccs[@]}"; do paths+=("h3-$cc"); done
declare -A port
cc_opt() { [[ $1 == cubic ]] || echo "--h3-cc $1"; }  # cubic is devrelay's default
via_of() {  # path -> curl proxy options
  [[ $1 == direct ]] || echo "-p -x http://127.0.0.1:${port[$1]}"
}

# Figures; each prints one number, or nan when the transfer failed.
partial() { echo "      $1: cut off after ${MAX_S} s, counted at the rate reached" >&2; }
one_tunnel() {  # path -> MB/s
  local out size=$((SIZE_MB * 1000000))
  # A transfer cut off by MAX_S counts with the rate it reached (noted on stderr).
  out=$(on_cli curl -sS --fail --max-time "$MAX_S" $(via_of "$1") -o /dev/null -w '%{size_download} %{time_total}' \
    "http://$ORIGIN/bytes/$size" 2>>"$LK_WORK/curl.log") || partial "$1"
  set -- $out
  [[ ${1:-0} -gt 0 ]] && calc "$1 / 1e6 / $2" || echo nan
}
n_tunnels() {  # path -> seconds for PAR_N downloads of PAR_MB at once
  local size=$((PAR_MB * 1000000)) i t0 t1 ok=1 cpids=()
  t0=$EPOCHREALTIME
  for i in $(seq 1 "$PAR_N"); do
    on_cli curl -sS --fail --max-time "$MAX_S" $(via_of "$1") -o /dev/null -w '%{size_download}' \
      "http://$ORIGIN/bytes/$size?n=$i" >"$LK_WORK/par$i" 2>>"$LK_WORK/curl.log" &
    cpids+=($!)
  done
  for i in "${cpids[@]}"; do wait "$i" || ok=0; done
  t1=$EPOCHREALTIME
  for i in $(seq 1 "$PAR_N"); do [[ $(cat "$LK_WORK/par$i") == "$size" ]] || ok=0; done
  [[ $ok == 1 ]] && calc "$t1 - $t0" || echo nan
}
page_load() {  # path -> seconds for OBJECTS objects over CONNS connections
  local size=$((OBJ_KB * 1000)) urls=() i out t0 t1 conns
  for i in $(seq 1 "$OBJECTS"); do urls+=(-o /dev/null "http://$ORIGIN/bytes/$size?obj=$i"); done
  t0=$EPOCHREALTIME
  out=$(on_cli curl -sS --fail --max-time "$MAX_S" --parallel --parallel-max "$CONNS" $(via_of "$1") \
    -w '%{size_download} %{num_connects}\n' "${urls[@]}" 2>>"$LK_WORK/curl.log") || { echo nan; return; }
  t1=$EPOCHREALTIME
  if [[ $(awk -v s="$size" '$1 == s' <<<"$out" | wc -l) != "$OBJECTS" ]]; then echo nan; return; fi
  conns=$(awk '{ c += $2 } END { print c }' <<<"$out")
  echo "      page $1: $conns connections" >>"$LK_WORK/page.log"
  calc "$t1 - $t0" 3
}
ttfb() {  # path -> ms (direct: a new TCP connection and GET; else a new tunnel, warm relay)
  local p=${port[h2]} line
  [[ $1 != direct ]] && p=${port[$1]}
  line=$(on_cli "$bin/tunnel_probe" ttfb --proxy "127.0.0.1:$p" --origin "$ORIGIN" --count "$TTFB_N" \
    2>>"$LK_WORK/probe.log") || { echo nan; return; }
  if [[ $1 == direct ]]; then
    sed -n 's/.*direct_p50_ms=\([^ ]*\).*/\1/p' <<<"$line"
  else
    sed -n 's/.*proxy_p50_ms=\([^ ]*\).*/\1/p' <<<"$line"
  fi
}
upload() {  # path -> MB/s
  local out size=$((UP_MB * 1000000))
  out=$(on_cli curl -sS --fail --max-time "$MAX_S" $(via_of "$1") -T "$LK_WORK/up.bin" \
    -w ' %{size_upload} %{time_total}' "http://$ORIGIN/sink" 2>>"$LK_WORK/curl.log") || { partial "$1"; out="x x $out"; }
  set -- $out
  [[ ${4:-} != "" && ($1 == x || ($1 == "$size" && $3 == "$size")) ]] && calc "$3 / 1e6 / $4" || echo nan
}

declare -A fig_fn=([1tunnel]=one_tunnel [Ntunnels]=n_tunnels [page]=page_load [ttfb]=ttfb [upload]=upload)
declare -A fig_unit=([1tunnel]="MB/s" [Ntunnels]=s [page]=s [ttfb]=ms [upload]="MB/s")
IFS=, read -ra figures <<<"$FIGURES"
for f in "${figures[@]}"; do [[ -n ${fig_fn[$f]:-} ]] || { echo "run.sh: unknown figure $f" >&2; exit 2; }; done
declare -A results  # "profile|figure|path" -> space-separated values

head -c $((UP_MB * 1000000)) /dev/urandom >"$LK_WORK/up.bin"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
for profile in "${profiles[@]}"; do
  echo "== $profile" >&2
  # shellcheck disable=SC2086
  link_up "$profile" --seed 1 ${LINKEMU_ARGS---rt}
  grep '^linkemu: lkc0->' "$LK_WORK/linkemu.log" | sed 's/^/   /' >&2
  stack_up "$bin" $(cc_opt "${ccs[0]}")
  RELAY_PORT_FIRST=$RELAY_PORT
  marvane_up h2
  port[h2]=$MARVANE_PORT
  for cc in "${ccs[@]}"; do
    # One devrelay per congestion controller, each with its own marvane -h3.
    if [[ $cc != "${ccs[0]}" ]]; then
      RELAY_PORT=0
      : >"$LK_WORK/relay.out"
      relay_start $(cc_opt "$cc")
    else
      RELAY_PORT=$RELAY_PORT_FIRST
    fi
    marvane_up "h3-$cc" -h3
    port[h3-$cc]=$MARVANE_PORT
  done
  # Warm every relay connection, check a body on each path and that -h3 stayed on HTTP/3.
  want=$("$bin/testorigin" --print-sha256 100000 | cut -c1-64)
  for p in "${paths[@]}"; do
    got=$(on_cli curl -sS --fail --max-time 60 $(via_of "$p") "http://$ORIGIN/bytes/100000" | sha256sum | cut -c1-64)
    [[ $got == "$want" ]] || { echo "run.sh: wrong body over $p on $profile" >&2; exit 1; }
  done
  for cc in "${ccs[@]}"; do
    if grep -q "falling back" "$LK_WORK/marvane-h3-$cc.log"; then
      echo "run.sh: marvane -h3 ($cc) fell back to HTTP/2 on $profile" >&2
      exit 1
    fi
  done
  for round in $(seq 1 "$ROUNDS"); do
    # Rotate the order of the paths from round to round.
    k=$(( (round - 1) % ${#paths[@]} ))
    order=("${paths[@]:k}" "${paths[@]:0:k}")
    for f in "${figures[@]}"; do
      line="   $profile round $round $f:"
      for p in "${order[@]}"; do
        v=$(${fig_fn[$f]} "$p")
        results[$profile|$f|$p]+="$v "
        line+=" $p=$v"
      done
      echo "$line ${fig_unit[$f]}" >&2
    done
  done
  link_stats | sed 's/^/   /' >&2
  stack_down
  link_down
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

# Table: medians; ratios against direct TCP in brackets (for s and ms lower is better).
echo
echo "Rounds: $ROUNDS; 1tunnel ${SIZE_MB} MB, Ntunnels ${PAR_N} x ${PAR_MB} MB, page ${OBJECTS} x ${OBJ_KB} kB over ${CONNS}, ttfb median of ${TTFB_N}, upload ${UP_MB} MB; load average at start $load_start, at end $load_end"
echo
hdr="| profile | figure | unit |"
sep="|---|---|---|"
for p in "${paths[@]}"; do hdr+=" $p |"; sep+="---|"; done
echo "$hdr"
echo "$sep"
for profile in "${profiles[@]}"; do
  for f in "${figures[@]}"; do
    d=$(median ${results[$profile|$f|direct]})
    row="| $profile | $f | ${fig_unit[$f]} |"
    for p in "${paths[@]}"; do
      m=$(median ${results[$profile|$f|$p]})
      if [[ $p == direct ]]; then row+=" $m |"; else row+=" $m ($(ratio "$m" "$d")x) |"; fi
    done
    echo "$row"
  done
done
