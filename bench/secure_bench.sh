#!/usr/bin/env bash
# Secure transfers against plain ones on loopback, and under a flood of
# bogus initiations:
#   1. demo with and without --secure, 256 MiB (--size) written through a
#      FIFO, median goodput of --runs runs and the CPU time of both ends per
#      GiB (user + system, the reader of the FIFO left out);
#   2. an honest secure 16 MiB send to a secure listener: median time alone,
#      then while corvane_initiation_flood sends bogus initiations from 250
#      sources as fast as it can, and what the listener made of them.
#
# usage: bench/secure_bench.sh [--size MIB] [--runs N] [--build DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
size=256 runs=3 build=build
while [ $# -gt 0 ]; do
  case $1 in
    --size) size=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: bench/secure_bench.sh [--size MIB] [--runs N] [--build DIR]" >&2; exit 2 ;;
  esac
done
corvane=$build/corvane
flood=$build/bench/corvane_initiation_flood
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-secure-bench.XXXXXX")
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One demo run: "MiB/s cpu-seconds". The body goes through a FIFO to
# nowhere: the disk's pace is no part of the figure.
demo_run() {
  rm -f "$work/out"
  mkfifo "$work/out"
  cat "$work/out" >/dev/null &
  /usr/bin/time -f '%U %S' -o "$work/time" "$corvane" demo -q "$@" --size "${size}M" --output "$work/out" >"$work/demo"
  wait $!
  local rate cpu
  rate=$(grep -o '[0-9.]* MiB/s' "$work/demo" | tail -1 | cut -d' ' -f1)
  cpu=$(awk '{ print $1 + $2 }' "$work/time")
  echo "$rate $cpu"
}

echo "loopback, ${size} MiB, median of $runs runs"
printf '%-8s %12s %14s\n' mode MiB/s cpu-s/GiB
declare -A rate
for mode in plain secure; do
  args=()
  [ "$mode" = secure ] && args=(--secure)
  : >"$work/runs"
  for _ in $(seq "$runs"); do demo_run "${args[@]}" >>"$work/runs"; done
  r=$(cut -d' ' -f1 "$work/runs" | median)
  c=$(cut -d' ' -f2 "$work/runs" | median)
  rate[$mode]=$r
  printf '%-8s %12s %14.2f\n' "$mode" "$r" "$(echo "$c * 1024 / $size" | bc -l)"
done
printf 'secure/plain goodput: %.2f\n' "$(echo "${rate[secure]} / ${rate[plain]}" | bc -l)"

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
