#!/usr/bin/env bash
# A body over loopback, side by side in each round: corvane send -> listen
# of a file into a folder, a TCP copy of the same file (socat, writing a
# file), and the GSO+GRO datagram blast of udp_blast_bench (8192-byte
# datagrams, the transfer's own size on loopback). For the two copies: the
# goodput (body bytes over the wall time of the copy) and the CPU seconds
# per GiB at each end (user + system, from /usr/bin/time). Rounds
# interleave the three; figures are medians over the rounds, ratios the
# median of the rounds' own ratios; the load average is noted at the start
# and the end.
#
# usage: bench/loopback_bench.sh [--size MIB] [--rounds N] [--fsync DIR]
#   --size MIB   body (default 1024)
#   --rounds N   rounds (default 3)
#   --fsync DIR  instead: corvane alone (and CORVANE_BEFORE) storing the body
#                into DIR (a real disk, not tmpfs), with the time of the
#                listener's final flush of the body (its first fsync, traced
#                with strace --seccomp-bpf) and the goodput, medians
# environment: CORVANE (default build/corvane), BLAST (default
# build/bench/udp_blast_bench), TMPDIR (where the body and its copies go),
# CORVANE_BEFORE (an earlier build, run beside CORVANE in every round).
# corvane's listener makes the body durable (fsync) before it answers; the
# TCP copy does not: its figures are the lighter job.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
CORVANE=${CORVANE:-$ROOT/build/corvane}
BLAST=${BLAST:-$ROOT/build/bench/udp_blast_bench}
BEFORE=${CORVANE_BEFORE:-}
SIZE_MIB=1024 ROUNDS=3 FSYNC_DIR=
while [ $# -gt 0 ]; do
  case "$1" in
    --size) SIZE_MIB=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --fsync) FSYNC_DIR=$2; shift 2 ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    *) echo "loopback_bench: unknown option $1" >&2; exit 2 ;;
  esac
done
for tool in socat /usr/bin/time jq; do
  command -v $tool >/dev/null || { echo "loopback_bench: $tool is missing: run scripts/bench-setup.sh" >&2; exit 2; }
done
[ -x "$CORVANE" ] || { echo "loopback_bench: no corvane program at $CORVANE" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/loopback_bench.XXXXXX")
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
log() { echo "loopback_bench: $*" >&2; }
now() { date +%s.%N; }
median() { sort -g | awk '{v[NR]=$1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
cpu_of() { awk '{printf "%.3f", $1 + $2}' "$1"; }  # /usr/bin/time -f "%U %S" output
BYTES=$((SIZE_MIB * 1048576))
GIB=$(awk -v b="$BYTES" 'BEGIN {print b / 1073741824}')

head -c "$BYTES" /dev/urandom >"$WORK/body"
mkdir -p "$WORK/out"
: >"$WORK/cv" ; : >"$WORK/tcp"; : >"$WORK/blast"; : >"$WORK/bf"

corvane_once() {  # PROGRAM FILE: one copy by PROGRAM, its figures appended to FILE
  local prog=$1 into=$2
  rm -f "$WORK/out/body"
  /usr/bin/time -o "$WORK/cl.time" -f "%U %S" "$prog" listen 'ip:#127.0.0.1[0]' --once --dir "$WORK/out" \
    >"$WORK/cl.out" 2>"$WORK/cl.err" &
  local lpid=$!
  PIDS+=("$lpid")
  local i name=
  for i in $(seq 50); do
    name=$(grep -o 'ip:#127.0.0.1\[[0-9]*\]' "$WORK/cl.out" 2>/dev/null | head -n 1) && [ -n "$name" ] && break
    sleep 0.1
  done
  local t0 t1
  t0=$(now)
  /usr/bin/time -o "$WORK/cs.time" -f "%U %S" "$prog" send "$name" "$WORK/body" >"$WORK/cs.out" 2>"$WORK/cs.err" || {
    log "corvane send failed: $(tail -n 2 "$WORK/cs.err")"; wait "$lpid" || true; return 0; }
  t1=$(now)
  wait "$lpid" || { log "corvane listen failed: $(tail -n 2 "$WORK/cl.err")"; return 0; }
  cmp -s "$WORK/body" "$WORK/out/body" || { log "corvane: the copy differs"; return 0; }
  log "$prog: $(head -n 1 "$WORK/cs.out")"
  awk -v b="$BYTES" -v t0="$t0" -v t1="$t1" -v s="$(cpu_of "$WORK/cs.time")" -v l="$(cpu_of "$WORK/cl.time")" -v g="$GIB" \
    'BEGIN {printf "%.1f %.3f %.3f\n", b / 1048576 / (t1 - t0), s / g, l / g}' >>"$into"
}

tcp_once() {
  local port=$((20000 + RANDOM % 20000))
  rm -f "$WORK/out/tcp"
  /usr/bin/time -o "$WORK/tl.time" -f "%U %S" socat -u -b 1048576 "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,rcvbuf=33554432" \
    "CREATE:$WORK/out/tcp" 2>"$WORK/tl.err" &
  local lpid=$!
  PIDS+=("$lpid")
  sleep 0.3
  local t0 t1
  t0=$(now)
  /usr/bin/time -o "$WORK/ts.time" -f "%U %S" socat -u -b 1048576 "OPEN:$WORK/body" "TCP:127.0.0.1:$port,sndbuf=33554432" \
    2>"$WORK/ts.err" || { log "socat send failed: $(cat "$WORK/ts.err")"; return 0; }
  wait "$lpid" || true
  t1=$(now)
  cmp -s "$WORK/body" "$WORK/out/tcp" || { log "tcp: the copy differs"; return 0; }
  awk -v b="$BYTES" -v t0="$t0" -v t1="$t1" -v s="$(cpu_of "$WORK/ts.time")" -v l="$(cpu_of "$WORK/tl.time")" -v g="$GIB" \
    'BEGIN {printf "%.1f %.3f %.3f\n", b / 1048576 / (t1 - t0), s / g, l / g}' >>"$WORK/tcp"
}

blast_once() {
  [ -x "$BLAST" ] || { echo "-" >>"$WORK/blast"; return 0; }
  "$BLAST" --benchmark_filter='BM_GsoGro/8192' --benchmark_format=json 2>/dev/null |
    jq -r '[.benchmarks[] | select(.run_type == "iteration") | .bytes_per_second] | first // "-"' |
    awk '$1 != "-" {printf "%.1f\n", $1 / 1048576; next} {print "-"}' >>"$WORK/blast"
}

fsync_once() {  # PROGRAM FILE: one copy into FSYNC_DIR, "seconds-of-the-flush MiB/s" appended to FILE
  local prog=$1 into=$2 out=$FDIR/out
  rm -rf "$out"; mkdir -p "$out"; sync
  strace --seccomp-bpf -f -T -e trace=fsync -o "$WORK/fs.trace" "$prog" listen 'ip:#127.0.0.1[0]' --once \
    --dir "$out" >"$WORK/fl.out" 2>"$WORK/fl.err" &
  local lpid=$! i name=
  PIDS+=("$lpid")
  for i in $(seq 50); do
    name=$(grep -o 'ip:#127.0.0.1\[[0-9]*\]' "$WORK/fl.out" 2>/dev/null | head -n 1) && [ -n "$name" ] && break
    sleep 0.1
  done
  "$prog" send -q "$name" "$FDIR/body" >"$WORK/fs.out" 2>"$WORK/fs.err" || { log "corvane send failed"; wait "$lpid" || true; return 0; }
  wait "$lpid" || { log "corvane listen failed"; return 0; }
  cmp -s "$FDIR/body" "$out/body" || { log "corvane: the copy differs"; return 0; }
  # The first fsync the listener makes is the body's (the directory's comes after the rename).
  local t
  t=$(grep -o '<[0-9.]*>' "$WORK/fs.trace" | head -n 1 | tr -d '<>')
  log "$prog: flush ${t}s, $(head -n 1 "$WORK/fs.out")"
  echo "$t $(grep -o '[0-9.]* MiB/s' "$WORK/fs.out" | head -n 1 | cut -d ' ' -f 1)" >>"$into"
}

if [ -n "$FSYNC_DIR" ]; then
  command -v strace >/dev/null || { echo "loopback_bench: strace is missing" >&2; exit 2; }
  FDIR=$(mktemp -d "$FSYNC_DIR/loopback_fsync.XXXXXX")
  PIDS=()
  trap 'for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$WORK" "$FDIR"' EXIT
  cp "$WORK/body" "$FDIR/body"
  : >"$WORK/fa"; : >"$WORK/fb"
  load0=$(cut -d ' ' -f 1 /proc/loadavg)
  for r in $(seq "$ROUNDS"); do
    log "round $r"
    fsync_once "$CORVANE" "$WORK/fa"
    if [ -n "$BEFORE" ]; then fsync_once "$BEFORE" "$WORK/fb"; fi
  done
  load1=$(cut -d ' ' -f 1 /proc/loadavg)
  printf '%s MiB into %s, %s rounds, load %s-%s\n' "$SIZE_MIB" "$FSYNC_DIR" "$ROUNDS" "$load0" "$load1"
  printf '%-14s %14s %10s\n' "" "final fsync s" "MiB/s"
  printf '%-14s %14s %10s\n' corvane "$(awk '{print $1}' "$WORK/fa" | median)" "$(awk '{print $2}' "$WORK/fa" | median)"
  if [ -n "$BEFORE" ]; then
    printf '%-14s %14s %10s\n' before "$(awk '{print $1}' "$WORK/fb" | median)" "$(awk '{print $2}' "$WORK/fb" | median)"
  fi
  exit 0
fi

load0=$(cut -d ' ' -f 1 /proc/loadavg)
for r in $(seq "$ROUNDS"); do
  log "round $r"
  corvane_once "$CORVANE" "$WORK/cv"
  if [ -n "$BEFORE" ]; then corvane_once "$BEFORE" "$WORK/bf"; fi
  tcp_once
  blast_once
done
load1=$(cut -d ' ' -f 1 /proc/loadavg)

col() { awk -v c="$2" '{print $c}' "$1" | grep -v '^-$' | median; }
paired() {  # FILE_A COL_A FILE_B COL_B: median of the rounds' ratios a/b
  paste -d ' ' <(awk -v c="$2" '{print $c}' "$1") <(awk -v c="$4" '{print $c}' "$3") |
    awk '$1 != "-" && $2 != "-" && $2 > 0 {printf "%.4f\n", $1 / $2}' | median | awk '{if ($1 == "-") print "-"; else printf "%.2f\n", $1}'
}
log "rounds (MiB/s, sender s/GiB, listener s/GiB): corvane $(paste -sd '|' "$WORK/cv"); tcp $(paste -sd '|' "$WORK/tcp"); blast $(paste -sd '|' "$WORK/blast")"
printf '%s MiB over loopback, %s rounds, load %s-%s\n' "$SIZE_MIB" "$ROUNDS" "$load0" "$load1"
printf '%-14s %10s %14s %14s\n' "" "MiB/s" "send s/GiB" "recv s/GiB"
printf '%-14s %10s %14s %14s\n' corvane "$(col "$WORK/cv" 1)" "$(col "$WORK/cv" 2)" "$(col "$WORK/cv" 3)"
if [ -n "$BEFORE" ]; then
  printf '%-14s %10s %14s %14s\n' "before" "$(col "$WORK/bf" 1)" "$(col "$WORK/bf" 2)" "$(col "$WORK/bf" 3)"
fi
printf '%-14s %10s %14s %14s\n' "TCP (socat)" "$(col "$WORK/tcp" 1)" "$(col "$WORK/tcp" 2)" "$(col "$WORK/tcp" 3)"
printf '%-14s %10s\n' "GSO+GRO blast" "$(col "$WORK/blast" 1)"
printf 'corvane/TCP %s, corvane/blast %s; CPU per GiB against TCP: sender %s, listener %s\n' \
  "$(paired "$WORK/cv" 1 "$WORK/tcp" 1)" "$(paired "$WORK/cv" 1 "$WORK/blast" 1)" \
  "$(paired "$WORK/cv" 2 "$WORK/tcp" 2)" "$(paired "$WORK/cv" 3 "$WORK/tcp" 3)"
if [ -n "$BEFORE" ]; then
  printf 'before/TCP %s, before/blast %s; CPU per GiB against TCP: sender %s, listener %s; corvane/before %s\n' \
    "$(paired "$WORK/bf" 1 "$WORK/tcp" 1)" "$(paired "$WORK/bf" 1 "$WORK/blast" 1)" \
    "$(paired "$WORK/bf" 2 "$WORK/tcp" 2)" "$(paired "$WORK/bf" 3 "$WORK/tcp" 3)" "$(paired "$WORK/cv" 1 "$WORK/bf" 1)"
fi
