#!/usr/bin/env bash
# Many senders to one listener on loopback (plain transfers): one sender,
# then SENDERS senders at once, each of a body of SIZE MiB, to a listener
# run with --workers 1 and with --workers N. For each: the goodput of the
# one sender (body over its wall time) and the aggregate of the many (all
# their bodies over the wall time from the first start to the last end),
# and their ratio, many / one, within the same round and listener. Rounds
# interleave the four runs (the order turning from round to round);
# figures are medians over the rounds, ratios the median of the rounds' own
# ratios; the load average is noted at the start and the end, and so is
# what the folder itself takes: the rate of one write of all the bodies'
# bytes made durable (dd, conv=fsync), the bound of any listener storing
# there (put TMPDIR on a tmpfs to see the listener's own).
#
# usage: bench/many_senders_bench.sh [--size MIB] [--senders K] [--workers N] [--rounds R]
#   --size MIB    each body (default 64)
#   --senders K   senders at once (default 16)
#   --workers N   the listener's workers beside --workers 1 (default: the
#                 cores, at most 16 and at most K)
#   --rounds R    rounds (default 3)
# environment: CORVANE (default build/corvane), TMPDIR (where the body
# and the copies go).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
CORVANE=${CORVANE:-$ROOT/build/corvane}
SIZE_MIB=64 SENDERS=16 ROUNDS=3 WORKERS=
while [ $# -gt 0 ]; do
  case "$1" in
    --size) SIZE_MIB=$2; shift 2 ;;
    --senders) SENDERS=$2; shift 2 ;;
    --workers) WORKERS=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    *) echo "many_senders_bench: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -x "$CORVANE" ] || { echo "many_senders_bench: no corvane program at $CORVANE" >&2; exit 2; }
if [ -z "$WORKERS" ]; then
  WORKERS=$(nproc)
  [ "$WORKERS" -gt 16 ] && WORKERS=16
  [ "$WORKERS" -gt "$SENDERS" ] && WORKERS=$SENDERS
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/many_senders_bench.XXXXXX")
LPID=
cleanup() {
  [ -n "$LPID" ] && kill "$LPID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
log() { echo "many_senders_bench: $*" >&2; }
now() { date +%s.%N; }
median() { sort -g | awk '{v[NR]=$1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
BYTES=$((SIZE_MIB * 1048576))

head -c "$BYTES" /dev/urandom >"$WORK/body"
mkdir -p "$WORK/in"
# One name a sender: each body is stored under its own.
for k in $(seq 0 $((SENDERS - 1))); do ln -s "$WORK/body" "$WORK/in/b$k"; done

start_listener() {  # WORKERS: a listener into $WORK/out, its name in NAME
  rm -rf "$WORK/out"
  # What the run before left to write back is written first, outside the time.
  sync
  mkdir -p "$WORK/out"
  "$CORVANE" listen -q --workers "$1" --dir "$WORK/out" 'ip:#127.0.0.1[0]' >"$WORK/l.out" 2>"$WORK/l.err" &
  LPID=$!
  local i
  NAME=
  for i in $(seq 50); do
    NAME=$(grep -o 'ip:#127.0.0.1\[[0-9]*\]' "$WORK/l.out" 2>/dev/null | head -n 1) && [ -n "$NAME" ] && break
    sleep 0.1
  done
  [ -n "$NAME" ] || { log "the listener did not start: $(tail -n 2 "$WORK/l.err")"; exit 1; }
}

stop_listener() {
  kill -TERM "$LPID" 2>/dev/null || true
  wait "$LPID" 2>/dev/null || true
  LPID=
}

# K senders at once to a listener of W workers: the aggregate MiB/s, or
# nothing when a transfer failed.
run_senders() {  # W K
  local w=$1 k=$2 pids=() i t0 t1 ok=1
  start_listener "$w"
  t0=$(now)
  for i in $(seq 0 $((k - 1))); do
    "$CORVANE" send -q "$NAME" "$WORK/in/b$i" >"$WORK/s$i.out" 2>"$WORK/s$i.err" &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || { ok=0; log "workers $w, sender $i failed: $(tail -n 1 "$WORK/s$i.err")"; }
  done
  t1=$(now)
  # Every body stored, whole: the listener's line for each says its digest matched.
  local stored
  stored=$(grep -c 'digest matches' "$WORK/l.out" || true)
  stop_listener
  [ "$stored" -eq "$k" ] || { log "workers $w: $stored of $k bodies stored"; ok=0; }
  [ "$ok" -eq 1 ] || return 0
  awk -v b="$BYTES" -v k="$k" -v t0="$t0" -v t1="$t1" 'BEGIN {printf "%.1f\n", k * b / 1048576 / (t1 - t0)}'
}

disk=$( { /usr/bin/env time -f %e dd if=/dev/zero of="$WORK/dd" bs=1M count=$((SENDERS * SIZE_MIB)) conv=fsync 2>&1 >/dev/null; } |
  tail -n 1 | awk -v m=$((SENDERS * SIZE_MIB)) '{printf "%.0f", m / $1}')
rm -f "$WORK/dd"
log "the folder takes $disk MiB/s written and made durable ($(df -P "$WORK" | awk 'NR == 2 {print $1}'))"
log "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; ${SENDERS} senders of ${SIZE_MIB} MiB; --workers 1 and $WORKERS"
: >"$WORK/r1"; : >"$WORK/rN"
for r in $(seq 1 "$ROUNDS"); do
  declare -A got=()
  order=("1 1" "$WORKERS 1" "1 $SENDERS" "$WORKERS $SENDERS")
  for j in 0 1 2 3; do
    run=${order[$(((j + r - 1) % 4))]}
    v=$(run_senders $run)
    got[$run]=$v
    log "round $r: workers ${run% *}, ${run#* } senders: ${v:-failed} MiB/s"
  done
  one1=${got["1 1"]} many1=${got["1 $SENDERS"]} oneN=${got["$WORKERS 1"]} manyN=${got["$WORKERS $SENDERS"]}
  [ -n "$one1" ] && [ -n "$many1" ] && echo "$one1 $many1" | awk '{printf "%s %s %.3f\n", $1, $2, $2 / $1}' >>"$WORK/r1"
  [ -n "$oneN" ] && [ -n "$manyN" ] && echo "$oneN $manyN $one1" |
    awk '{printf "%s %s %.3f %.3f\n", $1, $2, $2 / $1, ($3 == "" ? 0 : $2 / $3)}' >>"$WORK/rN"
  unset got
done
log "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

col() { awk -v c="$2" '{print $c}' "$1" | median; }
printf '%-14s %12s %16s %14s\n' "listener" "1 sender" "$SENDERS senders" "ratio"
printf '%-14s %12s %16s %14s\n' "--workers 1" "$(col "$WORK/r1" 1)" "$(col "$WORK/r1" 2)" "$(col "$WORK/r1" 3)"
printf '%-14s %12s %16s %14s\n' "--workers $WORKERS" "$(col "$WORK/rN" 1)" "$(col "$WORK/rN" 2)" "$(col "$WORK/rN" 3)"
echo "(MiB/s, medians of $ROUNDS rounds; ratio: $SENDERS senders' aggregate over one sender's, same listener and round;"
echo " --workers $WORKERS's $SENDERS senders over --workers 1's one sender: $(col "$WORK/rN" 4))"
