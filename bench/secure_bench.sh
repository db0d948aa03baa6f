#!/usr/bin/env bash
# Secure transfers against plain ones on loopback, and under a flood of
# bogus initiations:
#   1. demo with and without --secure, 256 MiB (--size) written through a
#      FIFO, in --runs rounds that interleave the modes (and, with
#      --reference DIR, a second build's corvane, each round running both
#      builds in both modes): the median goodput of each and the median CPU
#      time of both ends together per GiB (user + system, the reader of the
#      FIFO left out), and the secure/plain ratio of each build. The load
#      average before and after is printed: other work on the machine moves
#      every figure;
#   2. an honest secure 16 MiB send to a secure listener: median time alone,
#      then while corvane_initiation_flood sends bogus initiations from 250
#      sources as fast as it can, and what the listener made of them.
#
# usage: bench/secure_bench.sh [--size MIB] [--runs N] [--build DIR] [--reference DIR] [--no-flood]
set -euo pipefail
cd "$(dirname "$0")/.."
size=256 runs=5 build=build reference="" flood_too=1
usage() {
  echo "usage: bench/secure_bench.sh [--size MIB] [--runs N] [--build DIR] [--reference DIR] [--no-flood]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --size) [ $# -ge 2 ] || usage; size=$2; shift 2 ;;
    --runs) [ $# -ge 2 ] || usage; runs=$2; shift 2 ;;
    --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    --reference) [ $# -ge 2 ] || usage; reference=$2; shift 2 ;;
    --no-flood) flood_too=0; shift ;;
    *) usage ;;
  esac
done
case $size$runs in *[!0-9]*) usage ;; esac
corvane=$build/corvane
flood=$build/bench/corvane_initiation_flood
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-secure-bench.XXXXXX")
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One demo run of program $1: "MiB/s cpu-seconds". The body goes through a
# FIFO to nowhere: the disk's pace is no part of the figure.
demo_run() {
  local prog=$1
  shift
  rm -f "$work/out"
  mkfifo "$work/out"
  cat "$work/out" >/dev/null &
  /usr/bin/time -f '%U %S' -o "$work/time" "$prog" demo -q "$@" --size "${size}M" --output "$work/out" >"$work/demo"
  wait $!
  local rate cpu
  rate=$(grep -o '[0-9.]* MiB/s' "$work/demo" | tail -1 | cut -d' ' -f1)
  cpu=$(awk '{ print $1 + $2 }' "$work/time")
  echo "$rate $cpu"
}

builds=(this)
declare -A prog=([this]=$corvane)
if [ -n "$reference" ]; then
  builds=(reference this)
  prog[reference]=$reference/corvane
fi
echo "loopback, ${size} MiB, median of $runs interleaved rounds; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for _ in $(seq "$runs"); do
  for b in "${builds[@]}"; do
    demo_run "${prog[$b]}" >>"$work/runs.$b.plain"
    demo_run "${prog[$b]}" --secure >>"$work/runs.$b.secure"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %-8s %12s %14s\n' build mode MiB/s cpu-s/GiB
for b in "${builds[@]}"; do
  declare -A rate=()
  for mode in plain secure; do
    r=$(cut -d' ' -f1 "$work/runs.$b.$mode" | median)
    c=$(cut -d' ' -f2 "$work/runs.$b.$mode" | median)
    rate[$mode]=$r
    printf '%-10s %-8s %12s %14.2f\n' "$b" "$mode" "$r" "$(echo "$c * 1024 / $size" | bc -l)"
  done
  printf '%-10s secure/plain goodput: %.2f\n' "$b" "$(echo "${rate[secure]} / ${rate[plain]}" | bc -l)"
done
[ "$flood_too" = 1 ] || exit 0

# The flood.
"$corvane" keygen "$work/l.key" >"$work/l.pub"
"$corvane" keygen "$work/s.key" >"$work/authorized"
mkdir "$work/store"
"$corvane" listen -q --stats --key "$work/l.key" --authorized "$work/authorized" --dir "$work/store" \
  'ip:#127.0.0.1[0]' >"$work/listen.out" 2>"$work/listen.err" &
listener=$!
for _ in $(seq 50); do grep -q 'listening on' "$work/listen.out" && break; sleep 0.1; done
name=$(sed -n 's/^listening on //p' "$work/listen.out")
port=${name##*[}; port=${port%]}
head -c 16M /dev/urandom >"$work/body"
send_times() {
  : >"$work/t"
  for i in $(seq "$runs"); do
    cp "$work/body" "$work/body$1$i"
    "$corvane" send -q --json --key "$work/s.key" --peer-file "$work/l.pub" "$name" "$work/body$1$i" |
      grep -o '"seconds": *[0-9.]*' | grep -o '[0-9.]*$' >>"$work/t"
  done
  median <"$work/t"
}
alone=$(send_times a)
"$flood" --port "$port" --seconds 8 --sources 250 >"$work/flood" &
flooder=$!
sleep 1
flooded=$(send_times f)
wait $flooder || true
kill -TERM $listener; wait $listener || true
echo
echo "honest secure 16 MiB send, median of $runs: ${alone} s alone, ${flooded} s under the flood"
cat "$work/flood"
grep 'handshakes' "$work/listen.err" || true
