#!/usr/bin/env bash
# The transfer across an emulated link (linklab's link.sh: two network
# namespaces, delay, loss) against TCP on the same link, row by row:
#
#   link                  corvane send->listen   TCP bbr   TCP cubic   UDP capacity   ratios
#
# corvane and TCP move the same body, in MiB/s of body: each round runs
# corvane, TCP bbr and TCP cubic one after the other (interleaved, so that
# the machine's load weighs on all three alike), the figures are medians over
# the rounds and each ratio is the median of the rounds' own ratios (paired);
# the load average is noted with each row. The UDP capacity is iperf3 -u at the highest rate of a descending
# series that the link carries with no more loss than the row's own. Then
# the fairness runs: corvane and a TCP flow started together on the 21 ms,
# no-loss link for a fixed time, and each one's share of the bytes that
# reached the far side, run by run (the shares vary a lot from one run to
# the next), and their median; then two corvane flows started together on
# the same link, each one's share run by run.
#
# usage (as root): bench/link_bench.sh [OPTIONS]
#   --size MIB         body per run (default 64)
#   --runs N           runs per measurement, the median reported (default 3)
#   --rows LIST        rows to run, by number 1-9, comma-separated (default all):
#                      1-5 the first five, 6 RTT 201 ms 0.5 %, 7 reordering (delay
#                      uniform in 9-11 ms, frames overtaking), 8 a 10 MiB/s bottleneck
#                      with a 256 KiB queue, 9 outages of about 70 ms once a second
#   --udp-seconds S    length of each UDP capacity probe (default 3)
#   --fair-seconds S   length of each fairness run (default 30; 0 skips them)
#   --fair-runs N      fairness runs (default 3)
#   --fair-cc NAME     congestion control of the fairness run's TCP flow (default cubic)
#   --pair-runs N      runs of two corvane flows together (default: as --fair-runs)
#   --tcp-seconds S    measure each TCP run over S seconds instead of over the
#                      whole body (cubic on the lossy rows would take minutes):
#                      its rate then leaves out less of its start than corvane's
#                      (default 0: always the body)
#   --no-corvane       skip the transfer itself
#   --no-tcp           skip the TCP references
#   --no-udp           skip the UDP capacity
#   --no-peers         skip the other transports (below)
#   --peer-seconds S   stop a run of another transport after S seconds: it shows
#                      as "-" with the bound it missed logged (UDT on the lossy
#                      rows can take minutes; default 0: the same limit as corvane's)
# environment:
#   LINKLAB       linklab's folder or its link.sh (default ../shared/linklab from the project root)
#   CORVANE       the corvane program (default build/corvane)
#   CORVANE_BEFORE  another corvane program (an earlier build) to run beside it
#                 in every round, interleaved: its column and the ratio of the
#                 two (paired) come after the others
#   BEFORE_SECURE 1: the CORVANE_BEFORE column (CORVANE_BEFORE itself, or
#                 the same program when unset) runs with fresh keys at both
#                 ends: a secure transfer beside the plain one, round by round
#   LINK_PREFIX   link.sh's -p name for this run's link (default lb<pid>)
#   UDT_PEER      the UDT file mover (default build/bench/udt_peer)
# Other transports on the same link, each in every round after the others and
# with its own column and paired ratio, where their programs are found (a
# column of "-" otherwise, the reason logged): UDT (udt_peer, its own rate
# control, 32 MiB buffers) and QUIC (ngtcp2's example HTTP/3 server and
# client, bbr at both ends, the client's flow-control windows raised to 32 MiB
# per stream and 64 MiB per connection; a throwaway self-signed key). Both
# move a file of the body's size and write it at the far side; each run is
# the sender's wall time (UDT) or the fetching client's (QUIC), handshake
# included, as corvane's is, and counts only when the far file matches.
# Needs what scripts/bench-setup.sh installs.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
LINKLAB=${LINKLAB:-$ROOT/../shared/linklab}
if [ -d "$LINKLAB" ]; then LINK=$LINKLAB/link.sh; else LINK=$LINKLAB; fi
CORVANE=${CORVANE:-$ROOT/build/corvane}
BEFORE=${CORVANE_BEFORE:-}
BEFORE_SECURE=${BEFORE_SECURE:-0}
if [ "$BEFORE_SECURE" = 1 ] && [ -z "$BEFORE" ]; then BEFORE=$CORVANE; fi
P=${LINK_PREFIX:-lb$$}

SIZE_MIB=64 RUNS=3 ROWS=1,2,3,4,5,6,7,8,9 UDP_SECONDS=3 FAIR_SECONDS=30 FAIR_CC=cubic CV=1 TCP=1 UDP=1 TCP_SECONDS=0 FAIR_RUNS=3 PAIR_RUNS= PEERS=1 PEER_SECONDS=0
while [ $# -gt 0 ]; do
  case "$1" in
    --size) SIZE_MIB=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --rows) ROWS=$2; shift 2 ;;
    --udp-seconds) UDP_SECONDS=$2; shift 2 ;;
    --fair-seconds) FAIR_SECONDS=$2; shift 2 ;;
    --fair-cc) FAIR_CC=$2; shift 2 ;;
    --fair-runs) FAIR_RUNS=$2; shift 2 ;;
    --tcp-seconds) TCP_SECONDS=$2; shift 2 ;;
    --no-corvane) CV=0; shift ;;
    --no-tcp) TCP=0; shift ;;
    --no-udp) UDP=0; shift ;;
    --pair-runs) PAIR_RUNS=$2; shift 2 ;;
    --no-peers) PEERS=0; shift ;;
    --peer-seconds) PEER_SECONDS=$2; shift 2 ;;
    -h|--help) sed -n '2,62p' "$0"; exit 0 ;;
    *) echo "link_bench: unknown option $1" >&2; exit 2 ;;
  esac
done
PAIR_RUNS=${PAIR_RUNS:-$FAIR_RUNS}
[ -x "$LINK" ] || [ -f "$LINK" ] || { echo "link_bench: no link.sh at $LINK (set LINKLAB)" >&2; exit 2; }
[ -x "$CORVANE" ] || { echo "link_bench: no corvane program at $CORVANE (set CORVANE)" >&2; exit 2; }
for tool in iperf3 jq nft vde_switch; do
  command -v $tool >/dev/null || { echo "link_bench: $tool is missing: run scripts/bench-setup.sh" >&2; exit 2; }
done

# Row: label|link.sh's delay argument (one-way ms, or wirefilter's own
# options riding along)|loss in permille each way|outages (1: the link is
# cut for about 70 ms once a second throughout the row).
ALL_ROWS=("no delay, no loss|0|0|0" "RTT 21 ms, 0 %|10|0|0" "RTT 21 ms, 1 %|10|10|0"
          "RTT 21 ms, 5 %|10|50|0" "RTT 101 ms, 1 %|50|10|0" "RTT 201 ms, 0.5 %|100|5|0"
          "reorder 9-11 ms|10+1U -N|0|0" "10 MiB/s, 256 KiB q|10 -b 10M -c 262144|0|0"
          "70 ms outage /s|10|0|1")
FAR=198.51.100.2
CV_PORT=5135
TCP_PORT=5201
BYTES=$((SIZE_MIB * 1048576))
WORK=$(mktemp -d /tmp/link_bench.XXXXXX)
PIDS=()
LINK_UP=0

link() { bash "$LINK" -p "$P" "$@"; }
log() { echo "link_bench: $*" >&2; }

OUTAGE_PID=
# Cuts the link for about 70 ms once a second until stopped (each toggle
# takes some 20 ms itself: on, 30 ms, off is an outage of about 70 ms).
outages_start() {
  ( trap 'link outage off >/dev/null 2>&1; exit 0' TERM
    while :; do link outage on >/dev/null; sleep 0.03; link outage off >/dev/null; sleep 0.93; done ) &
  OUTAGE_PID=$!
}
outages_stop() {
  [ -n "$OUTAGE_PID" ] || return 0
  kill "$OUTAGE_PID" 2>/dev/null || true
  wait "$OUTAGE_PID" 2>/dev/null || true
  OUTAGE_PID=
  link outage off >/dev/null 2>&1 || true
}

cleanup() {
  local pid
  outages_stop
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ "$LINK_UP" = 1 ]; then link down || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# Starts a command in side a or b in the background; its pid (the command
# itself, not a wrapper) goes to the file $2 and into PIDS.
start_in() {
  local side=$1 pidfile=$2 out=$3
  shift 3
  link "$side" sh -c 'echo $$ > "$0"; exec "$@"' "$pidfile" "$@" >"$out" 2>&1 &
  local i
  for i in $(seq 50); do [ -s "$pidfile" ] && break; sleep 0.1; done
  PIDS+=("$(cat "$pidfile")")
}

stop_pid() {
  local pid=$1
  kill -INT "$pid" 2>/dev/null || true
  local i
  for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

now() { date +%s.%N; }
median() { sort -g | awk '{v[NR]=$1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b}'; }
mibps() { awk -v bytes="$1" -v t="$2" 'BEGIN {printf "%.2f", bytes / 1048576 / t}'; }

wait_for_text() {  # file text seconds
  local i
  for i in $(seq $(($3 * 10))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

if [ "$BEFORE_SECURE" = 1 ]; then
  "$BEFORE" keygen "$WORK/l.key" >"$WORK/l.pub"
  "$BEFORE" keygen "$WORK/s.key" >"$WORK/s.pub"
fi

# Each measurement appends its figure to the file $VALS (nothing on failure);
# they run in this shell, not in a subshell, so that cleanup knows their pids.
VALS=$WORK/vals
once_into() {  # FILE COMMAND...: one run of COMMAND, its figure (or "-") appended to FILE
  local file=$1 v
  shift
  : >"$VALS"
  "$@"
  v=$(grep . "$VALS" | head -n 1 || true)  # a failed run leaves nothing
  echo "${v:--}" >>"$file"
}
med_of() { { grep -v '^-$' "$1" || true; } | median; }
# The median of the rounds' own ratios a/b, pairing line i of each file.
paired_ratio() {
  paste -d ' ' "$1" "$2" | awk '$1 != "-" && $2 != "-" && $2 > 0 {printf "%.4f\n", $1 / $2}' | median |
    awk '{if ($1 == "-") print "-"; else printf "%.2f\n", $1}'
}

# One corvane send->listen of the body, in MiB/s (with the program given
# third, else $CORVANE).
corvane_once() {
  local n=$1.$2 prog=${3:-$CORVANE}
  local lkeys=() skeys=()
  if [ -n "${3:-}" ] && [ "$BEFORE_SECURE" = 1 ]; then
    lkeys=(--key "$WORK/l.key" --authorized "$WORK/s.pub")
    skeys=(--key "$WORK/s.key" --peer-file "$WORK/l.pub")
  fi
  start_in b "$WORK/l$n.pid" "$WORK/l$n.out" "$prog" listen "ip:#$FAR[$CV_PORT]" --once "${lkeys[@]}"
  local lpid=${PIDS[-1]}
  if ! wait_for_text "$WORK/l$n.out" "listening on" 5; then
    log "the listener did not start: $(cat "$WORK/l$n.out")"
    stop_pid "$lpid"
    return 0
  fi
  local limit=$((60 + SIZE_MIB * 10))
  local t0 t1 rc=0
  t0=$(now)
  link a timeout "$limit" "$prog" send "ip:#$FAR[$CV_PORT]" --size "${SIZE_MIB}M" "${skeys[@]}" >"$WORK/s$n.out" 2>"$WORK/s$n.err" || rc=$?
  t1=$(now)
  stop_pid "$lpid"
  if [ "$rc" -ne 0 ] || ! grep -q "digest matches" "$WORK/l$n.out"; then
    log "corvane run $n failed (status $rc): $(tail -n 2 "$WORK/s$n.err")"
    return 0
  fi
  mibps "$BYTES" "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" >>"$VALS"
  echo >>"$VALS"
  log "corvane run $n: $(head -n 1 "$WORK/s$n.out")"
}

# One TCP transfer of the body with the given congestion control, in MiB/s.
tcp_once() {
  local cc=$1 n=$2.$3
  start_in b "$WORK/t$n.pid" "$WORK/t$n.out" iperf3 -s -1 -p $TCP_PORT
  sleep 0.5
  local amount=(-n "$BYTES")
  # Over a fixed time when asked: a probe cannot tell how long the body
  # would take (a flow still in slow start looks fast).
  if [ "$TCP_SECONDS" -gt 0 ]; then amount=(-t "$TCP_SECONDS"); fi
  tcp_rate "$cc" "${amount[@]}" >>"$VALS"
  stop_pid "${PIDS[-1]}"
}

tcp_rate() {  # CC IPERF-AMOUNT...: the received rate in MiB/s, or nothing
  local cc=$1 json
  shift
  json=$(link a timeout $((60 + SIZE_MIB * 20)) iperf3 -c $FAR -p $TCP_PORT "$@" -C "$cc" -J 2>/dev/null) || true
  echo "$json" | jq -r '.end.sum_received.bits_per_second // empty' 2>/dev/null |
    awk '{printf "%.2f\n", $1 / 8 / 1048576}'
}

# One UDP probe at RATE Mbit/s: prints "lost_percent received_MiB/s", or
# nothing when iperf3 gave no result.
udp_probe() {
  local rate=$1 n=$2
  start_in b "$WORK/u$n.pid" "$WORK/u$n.out" iperf3 -s -1 -p $TCP_PORT
  sleep 0.5
  local json
  # Paced finely and with room at the far end, so that what is lost is what
  # the link cannot carry, not a burst or a full socket buffer.
  json=$(link a iperf3 -c $FAR -p $TCP_PORT -u -b "${rate}M" -l 1024 -t "$UDP_SECONDS" -w 4M \
    --pacing-timer 50 -J 2>/dev/null) || true
  stop_pid "${PIDS[-1]}"
  echo "$json" | jq -r 'select(.end.sum.lost_percent != null) | "\(.end.sum.lost_percent) \(.end.sum.bits_per_second)"' \
    2>/dev/null | awk '{printf "%s %.2f\n", $1, $2 * (1 - $1 / 100) / 8 / 1048576}'
}

# The link's UDP capacity for 1024-byte datagrams, into $VALS: the received
# rate at the highest rate the link carries with loss no more than allowed,
# found by a descending series and then three halvings of the gap above.
udp_capacity() {
  local allowed=$1 rate=800 good=0 bad=0 best=- n=0 out
  ok() { [ -n "$1" ] && awk -v l="${1%% *}" -v a="$allowed" 'BEGIN {exit !(l <= a)}'; }
  while [ "$rate" -ge 5 ]; do
    n=$((n + 1))
    out=$(udp_probe "$rate" "$n")
    if ok "$out"; then good=$rate best=${out#* }; break; fi
    bad=$rate
    rate=$((rate * 3 / 4))
  done
  if [ "$good" -gt 0 ] && [ "$bad" -gt 0 ]; then
    local step
    for step in 1 2 3; do
      rate=$(((good + bad) / 2))
      n=$((n + 1))
      out=$(udp_probe "$rate" "$n")
      if ok "$out"; then good=$rate best=${out#* }; else bad=$rate; fi
    done
  fi
  echo "$best" >"$VALS"
}

# The other transports. Each run's figure goes to $VALS like the others'.
UDT_PEER=${UDT_PEER:-$ROOT/build/bench/udt_peer}
UDT_PORT=5301
QUIC_PORT=5443
HAVE_UDT=0 HAVE_QUIC=0

peers_ready() {
  [ "$PEERS" = 1 ] || return 0
  if [ -x "$UDT_PEER" ]; then HAVE_UDT=1; else
    log "UDT: no udt_peer at $UDT_PEER (libudt-dev missing at build time?): its column stays empty"
  fi
  if command -v gtlsserver >/dev/null && command -v gtlsclient >/dev/null && command -v openssl >/dev/null; then
    HAVE_QUIC=1
  else
    log "QUIC: ngtcp2's gtlsserver/gtlsclient or openssl missing (scripts/bench-setup.sh): its column stays empty"
  fi
  [ "$HAVE_UDT" = 1 ] || [ "$HAVE_QUIC" = 1 ] || return 0
  mkdir -p "$WORK/htdocs"
  head -c "$BYTES" /dev/urandom >"$WORK/htdocs/body"
  if [ "$HAVE_QUIC" = 1 ] && ! openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$WORK/quic.key" -out "$WORK/quic.crt" -days 1 -subj /CN=linklab >/dev/null 2>&1; then
    log "QUIC: openssl could not make the throwaway key: its column stays empty"
    HAVE_QUIC=0
  fi
}

peer_limit() { if [ "$PEER_SECONDS" -gt 0 ]; then echo "$PEER_SECONDS"; else echo $((60 + SIZE_MIB * 10)); fi; }
peer_failed() {  # NAME STATUS MESSAGE
  if [ "$2" -eq 124 ]; then
    log "$1: not done within $(peer_limit) s (under $(mibps "$BYTES" "$(peer_limit)") MiB/s): no figure"
  else
    log "$1 failed (status $2): $3"
  fi
}

# The far side's copy matches the body: the run counts.
peer_copy_ok() { cmp -s "$WORK/htdocs/body" "$1"; }

timed_into_vals() {  # NAME T0 T1 FARFILE: the run's rate into $VALS when the copy matches
  if ! peer_copy_ok "$4"; then log "$1: the far copy does not match the body"; rm -f "$4"; return 0; fi
  rm -f "$4"
  mibps "$BYTES" "$(awk -v a="$2" -v b="$3" 'BEGIN {print b - a}')" >>"$VALS"
}

udt_once() {
  local n=$1.$2 out=$WORK/udt_far.$1.$2
  start_in b "$WORK/ur$n.pid" "$WORK/ur$n.out" "$UDT_PEER" recv $UDT_PORT "$out"
  local rpid=${PIDS[-1]}
  if ! wait_for_text "$WORK/ur$n.out" "listening on" 5; then
    log "UDT: the receiver did not start: $(cat "$WORK/ur$n.out")"
    stop_pid "$rpid"
    return 0
  fi
  local t0 t1 rc=0
  t0=$(now)
  link a timeout "$(peer_limit)" "$UDT_PEER" send $FAR $UDT_PORT "$WORK/htdocs/body" 2>"$WORK/us$n.err" || rc=$?
  t1=$(now)
  wait_for_text "$WORK/ur$n.out" "received" 5 || true
  stop_pid "$rpid"
  if [ "$rc" -ne 0 ]; then peer_failed "UDT run $n" "$rc" "$(tail -n 2 "$WORK/us$n.err")"; rm -f "$out"; return 0; fi
  timed_into_vals "UDT run $n" "$t0" "$t1" "$out"
  log "UDT run $n: $(grep received "$WORK/ur$n.out")"
}

quic_once() {
  local n=$1.$2 dl=$WORK/quic_far.$1.$2
  mkdir -p "$dl"
  start_in b "$WORK/qs$n.pid" "$WORK/qs$n.out" gtlsserver -q --cc=bbr -d "$WORK/htdocs" $FAR $QUIC_PORT \
    "$WORK/quic.key" "$WORK/quic.crt"
  local spid=${PIDS[-1]}
  sleep 0.5
  local t0 t1 rc=0
  t0=$(now)
  link a timeout "$(peer_limit)" gtlsclient -q --cc=bbr --exit-on-all-streams-close --download="$dl" \
    --max-data=64M --max-stream-data-bidi-local=32M $FAR $QUIC_PORT "https://$FAR:$QUIC_PORT/body" \
    >"$WORK/qc$n.out" 2>&1 || rc=$?
  t1=$(now)
  stop_pid "$spid"
  if [ "$rc" -ne 0 ]; then peer_failed "QUIC run $n" "$rc" "$(tail -n 2 "$WORK/qc$n.out")"; rm -rf "$dl"; return 0; fi
  timed_into_vals "QUIC run $n" "$t0" "$t1" "$dl/body"
  rm -rf "$dl"
}

bbr_ready() {
  grep -qw bbr /proc/sys/net/ipv4/tcp_available_congestion_control 2>/dev/null && return 0
  modprobe tcp_bbr 2>/dev/null || true
  grep -qw bbr /proc/sys/net/ipv4/tcp_available_congestion_control 2>/dev/null
}

BBR=1
if [ "$TCP" = 1 ] && ! bbr_ready; then
  log "tcp_bbr is unavailable on this kernel: the bbr column stays empty"
  BBR=0
fi

printf '%-22s %10s %10s %10s %10s %9s %9s %9s  %-11s' "link (MiB/s, ${SIZE_MIB} MiB x$RUNS)" corvane "TCP bbr" "TCP cubic" "UDP cap" "cv/bbr" "cv/cubic" "cv/cap" "load"
if [ -n "$BEFORE" ]; then printf ' %10s %9s %9s' before "bf/bbr" "cv/bf"; fi
if [ "$PEERS" = 1 ]; then printf ' %10s %10s %9s %9s' UDT QUIC "cv/udt" "cv/quic"; fi
echo
peers_ready
IFS=, read -r -a picked <<<"$ROWS"
for r in "${picked[@]}"; do
  IFS='|' read -r label delay loss outage <<<"${ALL_ROWS[$((r - 1))]}"
  log "row $r: $label"
  link up "$delay" "$loss" >/dev/null
  LINK_UP=1
  if [ "$outage" = 1 ]; then outages_start; fi
  load0=$(cut -d ' ' -f 1 /proc/loadavg)
  : >"$WORK/cv" ; : >"$WORK/bbr"; : >"$WORK/cubic"; : >"$WORK/bf"; : >"$WORK/udt"; : >"$WORK/quic"
  for i in $(seq "$RUNS"); do
    if [ "$CV" = 1 ]; then once_into "$WORK/cv" corvane_once "$r" "$i"; fi
    if [ "$CV" = 1 ] && [ -n "$BEFORE" ]; then once_into "$WORK/bf" corvane_once "$r" "bf$i" "$BEFORE"; fi
    if [ "$TCP" = 1 ]; then
      if [ "$BBR" = 1 ]; then once_into "$WORK/bbr" tcp_once bbr "b$r" "$i"; fi
      once_into "$WORK/cubic" tcp_once cubic "c$r" "$i"
    fi
    if [ "$PEERS" = 1 ]; then
      if [ "$HAVE_UDT" = 1 ]; then once_into "$WORK/udt" udt_once "$r" "$i"; else echo - >>"$WORK/udt"; fi
      if [ "$HAVE_QUIC" = 1 ]; then once_into "$WORK/quic" quic_once "$r" "$i"; else echo - >>"$WORK/quic"; fi
    fi
  done
  cv=$(med_of "$WORK/cv") bbr=$(med_of "$WORK/bbr") cubic=$(med_of "$WORK/cubic") cap=-
  log "row $r rounds: corvane $(paste -sd ' ' "$WORK/cv"), before $(paste -sd ' ' "$WORK/bf"), bbr $(paste -sd ' ' "$WORK/bbr"), cubic $(paste -sd ' ' "$WORK/cubic"), UDT $(paste -sd ' ' "$WORK/udt"), QUIC $(paste -sd ' ' "$WORK/quic")"
  if [ "$UDP" = 1 ]; then
    # What the row's own loss takes (both ways: a datagram crosses one), and a
    # half per cent; with outages, what they take (some 7 %) as well.
    udp_capacity "$(awk -v l="$loss" -v o="$outage" 'BEGIN {print l / 10 + 0.5 + o * 8}')"
    cap=$(cat "$VALS")
  fi
  load1=$(cut -d ' ' -f 1 /proc/loadavg)
  outages_stop
  printf '%-22s %10s %10s %10s %10s %9s %9s %9s  %-11s' "$label" "$cv" "$bbr" "$cubic" "$cap" \
    "$(paired_ratio "$WORK/cv" "$WORK/bbr")" "$(paired_ratio "$WORK/cv" "$WORK/cubic")" "$(ratio "$cv" "$cap")" "$load0-$load1"
  if [ -n "$BEFORE" ]; then
    printf ' %10s %9s %9s' "$(med_of "$WORK/bf")" "$(paired_ratio "$WORK/bf" "$WORK/bbr")" "$(paired_ratio "$WORK/cv" "$WORK/bf")"
  fi
  if [ "$PEERS" = 1 ]; then
    printf ' %10s %10s %9s %9s' "$(med_of "$WORK/udt")" "$(med_of "$WORK/quic")" \
      "$(paired_ratio "$WORK/cv" "$WORK/udt")" "$(paired_ratio "$WORK/cv" "$WORK/quic")"
  fi
  echo
  link down >/dev/null
  LINK_UP=0
done

# One fairness run: prints its line, and corvane's share of what crossed the
# link into the file $WORK/share (nothing when nothing crossed).
fair_once() {
  local n=$1
  link up 10 0 >/dev/null
  LINK_UP=1
  # Named counters at the far side's input: what each flow got across.
  link b nft add counter inet linklab cv_bytes
  link b nft add counter inet linklab tcp_bytes
  link b nft add rule inet linklab in udp dport $CV_PORT counter name cv_bytes
  link b nft add rule inet linklab in tcp dport $TCP_PORT counter name tcp_bytes
  start_in b "$WORK/fl$n.pid" "$WORK/fl$n.out" "$CORVANE" listen "ip:#$FAR[$CV_PORT]"
  local lpid=${PIDS[-1]}
  wait_for_text "$WORK/fl$n.out" "listening on" 5 || log "the listener did not start"
  start_in b "$WORK/ft$n.pid" "$WORK/ft$n.out" iperf3 -s -1 -p $TCP_PORT
  local tspid=${PIDS[-1]}
  sleep 0.5
  start_in a "$WORK/fs$n.pid" "$WORK/fs$n.out" "$CORVANE" send "ip:#$FAR[$CV_PORT]" --size 64G
  local spid=${PIDS[-1]}
  start_in a "$WORK/fc$n.pid" "$WORK/fc$n.out" iperf3 -c $FAR -p $TCP_PORT -t "$FAIR_SECONDS" -C "$FAIR_CC"
  local cpid=${PIDS[-1]}
  sleep "$FAIR_SECONDS"
  local cvb tcb pid
  cvb=$(link b nft -j list counter inet linklab cv_bytes | jq '[.nftables[] | .counter? | select(. != null) | .bytes] | add')
  tcb=$(link b nft -j list counter inet linklab tcp_bytes | jq '[.nftables[] | .counter? | select(. != null) | .bytes] | add')
  for pid in "$spid" "$cpid" "$lpid" "$tspid"; do stop_pid "$pid"; done
  link down >/dev/null
  LINK_UP=0
  : >"$WORK/share"
  awk -v c="$cvb" -v t="$tcb" -v s="$FAIR_SECONDS" -v cc="$FAIR_CC" -v n="$n" -v out="$WORK/share" 'BEGIN {
    tot = c + t; if (tot == 0) { print "fairness run " n ": nothing crossed the link"; exit }
    printf "fairness run %d (%d s, RTT 21 ms, 0 %%): corvane %.2f MiB/s (share %.2f), TCP %s %.2f MiB/s (share %.2f)\n",
      n, s, c / s / 1048576, c / tot, cc, t / s / 1048576, t / tot
    printf "%.4f\n", c / tot > out }'
}

if [ "$FAIR_SECONDS" -gt 0 ] && [ "$FAIR_RUNS" -gt 0 ]; then
  log "fairness: corvane and TCP $FAIR_CC together for $FAIR_SECONDS s on RTT 21 ms, 0 %, $FAIR_RUNS runs"
  : >"$WORK/shares"
  for n in $(seq "$FAIR_RUNS"); do
    fair_once "$n"
    cat "$WORK/share" >>"$WORK/shares"
  done
  grep . "$WORK/shares" | median | awk '$1 != "-" {printf "fairness: corvane median share %.2f (TCP %.2f)\n", $1, 1 - $1}'
fi

# One run of two corvane flows together: each to a listener of its own (the
# second on the next port), counted at the far side's input by port; prints
# its line and the first flow's share into $WORK/share.
pair_once() {
  local n=$1 port2=$((CV_PORT + 1))
  link up 10 0 >/dev/null
  LINK_UP=1
  link b nft add counter inet linklab cv1_bytes
  link b nft add counter inet linklab cv2_bytes
  link b nft add rule inet linklab in udp dport $CV_PORT counter name cv1_bytes
  link b nft add rule inet linklab in udp dport $port2 counter name cv2_bytes
  start_in b "$WORK/pl1$n.pid" "$WORK/pl1$n.out" "$CORVANE" listen "ip:#$FAR[$CV_PORT]"
  local l1=${PIDS[-1]}
  start_in b "$WORK/pl2$n.pid" "$WORK/pl2$n.out" "$CORVANE" listen "ip:#$FAR[$port2]"
  local l2=${PIDS[-1]}
  wait_for_text "$WORK/pl1$n.out" "listening on" 5 || log "the first listener did not start"
  wait_for_text "$WORK/pl2$n.out" "listening on" 5 || log "the second listener did not start"
  start_in a "$WORK/ps1$n.pid" "$WORK/ps1$n.out" "$CORVANE" send "ip:#$FAR[$CV_PORT]" --size 64G -q
  local s1=${PIDS[-1]}
  start_in a "$WORK/ps2$n.pid" "$WORK/ps2$n.out" "$CORVANE" send "ip:#$FAR[$port2]" --size 64G -q
  local s2=${PIDS[-1]}
  sleep "$FAIR_SECONDS"
  local b1 b2 pid
  b1=$(link b nft -j list counter inet linklab cv1_bytes | jq '[.nftables[] | .counter? | select(. != null) | .bytes] | add')
  b2=$(link b nft -j list counter inet linklab cv2_bytes | jq '[.nftables[] | .counter? | select(. != null) | .bytes] | add')
  for pid in "$s1" "$s2" "$l1" "$l2"; do stop_pid "$pid"; done
  link down >/dev/null
  LINK_UP=0
  : >"$WORK/share"
  awk -v a="$b1" -v b="$b2" -v s="$FAIR_SECONDS" -v n="$n" -v out="$WORK/share" 'BEGIN {
    tot = a + b; if (tot == 0) { print "pair run " n ": nothing crossed the link"; exit }
    printf "pair run %d (%d s, RTT 21 ms, 0 %%): first corvane %.2f MiB/s (share %.2f), second %.2f MiB/s (share %.2f)\n",
      n, s, a / s / 1048576, a / tot, b / s / 1048576, b / tot
    printf "%.4f\n", a / tot > out }'
}

if [ "$FAIR_SECONDS" -gt 0 ] && [ "$PAIR_RUNS" -gt 0 ]; then
  log "fairness: two corvane flows together for $FAIR_SECONDS s on RTT 21 ms, 0 %, $PAIR_RUNS runs"
  : >"$WORK/shares"
  for n in $(seq "$PAIR_RUNS"); do
    pair_once "$n"
    cat "$WORK/share" >>"$WORK/shares"
  done
  # The flow further from an even split, run by run: the worst of each run.
  grep . "$WORK/shares" | awk '{d = $1 - 0.5; if (d < 0) d = -d; print 0.5 + d}' | sort -g | tail -n 1 |
    awk '{printf "fairness: two corvane flows, the larger share of the most uneven run %.2f (the other %.2f)\n", $1, 1 - $1}'
fi
