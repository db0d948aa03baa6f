#!/usr/bin/env bash
# Secure against plain transfers across linklab's emulated link, row by row,
# runs alternating so that both see the same machine:
#
#   delay loss   secure MiB/s   plain MiB/s   ratio      (medians of --runs)
#
# usage (as root): bench/secure_link_bench.sh [--size MIB] [--runs N] [--rows "D:L D:L"] [--build DIR]
#   --rows   delay in ms and loss in permille per row (default "10:0 10:10")
# environment: LINKLAB (linklab's folder; default ../shared/linklab from the
# project root). The link is made under the name "sec" and taken down after.
set -euo pipefail
cd "$(dirname "$0")/.."
size=32 runs=5 rows="10:0 10:10" build=build
while [ $# -gt 0 ]; do
  case $1 in
    --size) size=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --rows) rows=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: bench/secure_link_bench.sh [--size MIB] [--runs N] [--rows \"D:L ...\"] [--build DIR]" >&2; exit 2 ;;
  esac
done
link=${LINKLAB:-../shared/linklab}/link.sh
corvane=$(realpath "$build/corvane")
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-secure-link.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bash "$link" -p sec down >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

"$corvane" keygen "$work/l.key" >"$work/l.pub"
"$corvane" keygen "$work/s.key" >"$work/authorized"
mkdir "$work/store"
printf '%-6s %-5s %14s %13s %7s\n' delay loss secure-MiB/s plain-MiB/s ratio
for row in $rows; do
  delay=${row%%:*} loss=${row##*:}
  bash "$link" -p sec up "$delay" "$loss" >/dev/null
  # Each listener says its own process id: the one to end, inside the namespace.
  bash "$link" -p sec b sh -c 'echo $$ >"$0"; exec "$@"' "$work/plain.pid" \
    "$corvane" listen -q --dir "$work/store" 'ip:#198.51.100.2[5136]' >/dev/null 2>&1 &
  bash "$link" -p sec b sh -c 'echo $$ >"$0"; exec "$@"' "$work/secure.pid" \
    "$corvane" listen -q --key "$work/l.key" --authorized "$work/authorized" \
    --dir "$work/store" 'ip:#198.51.100.2[5135]' >/dev/null 2>&1 &
  sleep 1
  pids=("$(cat "$work/plain.pid")" "$(cat "$work/secure.pid")")
  : >"$work/secure" ; : >"$work/plain"
  for _ in $(seq "$runs"); do
    bash "$link" -p sec a "$corvane" send -q --key "$work/s.key" --peer-file "$work/l.pub" --size "${size}M" \
      'ip:#198.51.100.2[5135]' | grep -o '[0-9.]* MiB/s' | cut -d' ' -f1 >>"$work/secure"
    bash "$link" -p sec a "$corvane" send -q --size "${size}M" 'ip:#198.51.100.2[5136]' |
      grep -o '[0-9.]* MiB/s' | cut -d' ' -f1 >>"$work/plain"
    rm -f "$work/store"/*
  done
  s=$(median <"$work/secure") p=$(median <"$work/plain")
  printf '%-6s %-5s %14s %13s %7.2f\n' "${delay}ms" "${loss}‰" "$s" "$p" "$(echo "$s / $p" | bc -l)"
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  pids=()
  bash "$link" -p sec down >/dev/null
done
