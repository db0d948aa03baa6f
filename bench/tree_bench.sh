#!/usr/bin/env bash
# Trees across an emulated link (linklab's link.sh, 21 ms one way, no loss):
# a tree of many small files and one of a few large ones, each moved three
# ways, interleaved round by round so that the machine's load weighs on all
# alike:
#
#   tree     corvane send DIR (listen --dir unpacks it)
#   tar      tar c DIR | corvane send -   (the listener stores the tar file)
#   tcp      tar c DIR | socat to a TCP listener writing a file
#   tar+x    the same, unpacked as it arrives: listen --once --output - | tar x
#   tcp+x    the same over TCP: socat | tar x
#
# The first three are the ones asked for; the two that unpack do the work
# the tree send does at the far end (tar x of many small files costs about
# as much as the transfer itself).
#
# Goodput is MiB/s of file data (the files' bytes, not the stream's), from
# the sender's start to the receiver's end, the median of the rounds; the
# load average is noted. The trees are built once in a scratch folder and
# read from the page cache by every run alike.
#
# usage (as root): bench/tree_bench.sh [--runs N] [--small N] [--large N] [--large-mib M]
#   --runs N        rounds, the median reported (default 3)
#   --small N       files of 4 KiB in the small tree (default 10000)
#   --large N       files in the large tree (default 10)
#   --large-mib M   size of each large file in MiB (default 100)
#   --only TREE     run one tree only: small or large
# environment:
#   LINKLAB      linklab's folder (default ../shared/linklab from the project root)
#   CORVANE      the corvane program (default build/corvane)
#   LINK_PREFIX  link.sh's -p name (default tree)
#   SCRATCH      where the trees and what arrives go (default $TMPDIR or /tmp)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
LINKLAB=${LINKLAB:-$ROOT/../shared/linklab}
LINK=$LINKLAB/link.sh
CORVANE=${CORVANE:-$ROOT/build/corvane}
P=${LINK_PREFIX:-tree}
RUNS=3 SMALL=10000 LARGE=10 LARGE_MIB=100 TREES="small large"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) RUNS=$2; shift 2 ;;
    --small) SMALL=$2; shift 2 ;;
    --large) LARGE=$2; shift 2 ;;
    --large-mib) LARGE_MIB=$2; shift 2 ;;
    --only) TREES=$2; shift 2 ;;
    -h|--help) sed -n '2,32p' "$0"; exit 0 ;;
    *) echo "tree_bench: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -f "$LINK" ] || { echo "tree_bench: no link.sh at $LINK (set LINKLAB)" >&2; exit 2; }
[ -x "$CORVANE" ] || { echo "tree_bench: no corvane program at $CORVANE (set CORVANE)" >&2; exit 2; }
command -v socat >/dev/null || { echo "tree_bench: socat is missing" >&2; exit 2; }

S=$(mktemp -d "${SCRATCH:-${TMPDIR:-/tmp}}/tree_bench.XXXXXX")
link() { bash "$LINK" -p "$P" "$@"; }
cleanup() { link down >/dev/null 2>&1 || true; rm -rf "$S"; }
trap cleanup EXIT

# The trees: 4 KiB files in folders of 100, and the large files.
make_trees() {
  mkdir -p "$S/src/small" "$S/src/large"
  local i d
  for ((i = 0; i < SMALL; i++)); do
    d=$S/src/small/d$((i / 100))
    [ -d "$d" ] || mkdir "$d"
    head -c 4096 /dev/urandom >"$d/f$i"
  done
  [[ " $TREES " == *" large "* ]] || return 0
  for ((i = 0; i < LARGE; i++)); do
    head -c $((LARGE_MIB << 20)) /dev/urandom >"$S/src/large/big$i"
  done
}

now() { date +%s.%N; }
ADDR=198.51.100.2
PORT=5135

# One timed run: the far side's command (as a shell line, OUT its empty
# folder) started first, then the near side's; prints the seconds from the
# near side's start to the far side's end, or "fail".
timed_pair() {
  local far=$1 near=$2
  rm -rf "$S/out"; mkdir -p "$S/out"
  link b sh -c "$far" >"$S/l.log" 2>&1 &
  local lp=$!
  sleep 0.3
  local t0; t0=$(now)
  link a sh -c "$near" >"$S/s.log" 2>&1 || { wait $lp || true; echo fail; return; }
  wait $lp || { echo fail; return; }
  echo "$(now) - $t0" | bc
}

# One run of a method on a tree; prints its seconds, or "fail".
LISTEN_DIR="'$CORVANE' listen --once -q --dir '$S/out' $ADDR:$PORT"
LISTEN_PIPE="'$CORVANE' listen --once -q --output - $ADDR:$PORT 2>'$S/l.err' | tar x -C '$S/out'"
TCP_FILE="socat -u TCP-LISTEN:$PORT,reuseaddr 'OPEN:$S/out/tree.tar,creat,trunc'"
TCP_PIPE="socat -u TCP-LISTEN:$PORT,reuseaddr - | tar x -C '$S/out'"
tar_of() { echo "tar c -C '$S/src' '$1'"; }
send_stdin() { echo "$(tar_of "$1") | TMPDIR='$S' '$CORVANE' send -q $ADDR:$PORT -"; }
socat_out() { echo "$(tar_of "$1") | socat -u - TCP:$ADDR:$PORT"; }
run_tree() { timed_pair "$LISTEN_DIR" "'$CORVANE' send -q $ADDR:$PORT '$S/src/$1'"; }
run_tar() { timed_pair "$LISTEN_DIR" "$(send_stdin "$1")"; }
run_tcp() { timed_pair "$TCP_FILE" "$(socat_out "$1")"; }
run_tarx() { timed_pair "$LISTEN_PIPE" "$(send_stdin "$1")"; }
run_tcpx() { timed_pair "$TCP_PIPE" "$(socat_out "$1")"; }

median() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) print "fail"; else print a[int((NR + 1) / 2)]}'; }
mibs() { awk -v b="$1" -v s="$2" 'BEGIN {if (s == "fail") print "fail"; else printf "%.1f", b / 1048576 / s}'; }

make_trees
link up 10 0 >/dev/null
echo "link: 21 ms round trip (10 ms each way), no loss; rounds: $RUNS; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %8s %8s %8s %8s %8s %9s %9s %9s %9s\n' "tree (MiB/s)" tree tar tcp tar+x tcp+x tree/tar tree/tcp tree/tar+x tree/tcp+x
for tree in $TREES; do
  bytes=$(find "$S/src/$tree" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
  files=$(find "$S/src/$tree" -type f | wc -l)
  : >"$S/t.tree"; : >"$S/t.tar"; : >"$S/t.tcp"; : >"$S/t.tarx"; : >"$S/t.tcpx"
  for ((r = 0; r < RUNS; r++)); do
    for m in tree tar tcp tarx tcpx; do
      secs=$(run_$m "$tree")
      [ "$secs" = fail ] && echo "tree_bench: $m run on $tree failed: $(cat "$S/s.log" "$S/l.log")" >&2
      [ "$secs" != fail ] && echo "$secs" >>"$S/t.$m"
    done
  done
  declare -A g
  for m in tree tar tcp tarx tcpx; do g[$m]=$(mibs "$bytes" "$(median <"$S/t.$m")"); done
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "fail" || b == "fail") print "-"; else printf "%.2f", a / b}'; }
  printf '%-34s %8s %8s %8s %8s %8s %9s %9s %9s %9s\n' "$tree: $files files, $((bytes >> 20)) MiB" \
    "${g[tree]}" "${g[tar]}" "${g[tcp]}" "${g[tarx]}" "${g[tcpx]}" "$(ratio "${g[tree]}" "${g[tar]}")" \
    "$(ratio "${g[tree]}" "${g[tcp]}")" "$(ratio "${g[tree]}" "${g[tarx]}")" "$(ratio "${g[tree]}" "${g[tcpx]}")"
  for m in tree tar tcp tarx tcpx; do printf '  %s: %s' "$m" "$(tr '\n' ' ' <"$S/t.$m")"; done
  echo
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
