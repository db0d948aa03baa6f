#!/usr/bin/env bash
# Resume: bytes on the wire for a body sent, interrupted (SIGTERM: a
# background job of a script ignores SIGINT) at about
# half and sent again, against the body's size; beside it the same body sent
# whole once (--no-resume). Runs on the loopback of a network namespace of
# its own, whose nftables counters count the IP bytes each way.
#
#   bench/resume_bench.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
#
# Needs root (the namespace) and nft. Prints one line per round and the
# medians.
set -euo pipefail

build=${1:-build}
size_mib=${2:-1024}
rounds=${3:-3}
tool=$(cd "$build" && pwd)/corvane
[ -x "$tool" ] || { echo "resume_bench: no corvane in $build" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "resume_bench: needs root for its network namespace" >&2; exit 2; }
command -v nft >/dev/null || { echo "resume_bench: needs nft" >&2; exit 2; }
command -v python3 >/dev/null || { echo "resume_bench: needs python3" >&2; exit 2; }

ns="resume-bench-$$"
work=$(mktemp -d "${TMPDIR:-/tmp}/resume-bench-XXXXXX")
listener=
cleanup() {
  set +e
  if [ -n "$listener" ]; then
    kill -TERM "$listener" 2>/dev/null
    wait "$listener" 2>/dev/null
  fi
  ip netns del "$ns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
in_ns() { ip netns exec "$ns" "$@"; }
in_ns ip link set lo up
in_ns nft add table inet resume_bench
in_ns nft add chain inet resume_bench out '{ type filter hook output priority 0; }'
in_ns nft add rule inet resume_bench out udp dport 5135 counter
in_ns nft add rule inet resume_bench out udp sport 5135 counter

# Bytes counted toward the listener and back since reset_counters.
raw_counters() {
  in_ns nft list chain inet resume_bench out | awk '/counter/ { for (i = 1; i < NF; i++) if ($i == "bytes") printf "%s ", $(i + 1) } END { print "" }'
}
base_out=0
base_back=0
reset_counters() { read -r base_out base_back < <(raw_counters); }
counters() {
  local o b
  read -r o b < <(raw_counters)
  echo "$((o - base_out)) $((b - base_back))"
}

body="$work/body.bin"
store="$work/store"
mkdir "$store"
head -c "$((size_mib << 20))" /dev/urandom >"$body"
bytes=$((size_mib << 20))
echo "resume_bench: body $bytes bytes, $rounds rounds, load $(cut -d' ' -f1-3 /proc/loadavg)"

ip netns exec "$ns" "$tool" listen -q --dir "$store" 'ip:#127.0.0.1[5135]' >"$work/listen.log" 2>&1 &
listener=$!
sleep 0.5

# Interrupts the sender (pid $1) once the body's temporary holds half of it:
# polled without a process per look, so that a fast transfer is caught.
wait_half() {
  python3 - "$store" "$((bytes / 2))" "$1" <<'PY'
import glob, os, signal, sys, time
store, half, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
end = time.time() + 120
while time.time() < end:
    for p in glob.glob(os.path.join(store, '.corvane-*.part')):
        try:
            if os.stat(p).st_size >= half:
                os.kill(pid, signal.SIGTERM)
                sys.exit(0)
        except FileNotFoundError:
            pass
    time.sleep(0.0002)
sys.exit(1)
PY
}

json_field() { sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p" <<<"$2"; }

results=()
for round in $(seq 1 "$rounds"); do
  rm -f "$store"/body.bin "$store"/.corvane-resume-*
  # The whole body once, as the reference.
  reset_counters
  in_ns "$tool" send -q --no-resume --json 'ip:#127.0.0.1[5135]' "$body" >"$work/full.json"
  read -r full_out full_back < <(counters)
  # Interrupted at about half.
  reset_counters
  # Not through in_ns: $! must be the sender itself (ip netns exec execs it).
  ip netns exec "$ns" "$tool" send -q --json 'ip:#127.0.0.1[5135]' "$body" >"$work/first.json" 2>/dev/null &
  sender=$!
  wait_half "$sender"
  wait "$sender" || true
  read -r first_out first_back < <(counters)
  for _ in $(seq 1 600); do
    compgen -G "$store/.corvane-resume-*" >/dev/null && break
    sleep 0.05
  done
  # Sent again: resumed.
  reset_counters
  second=$(in_ns "$tool" send -q --json 'ip:#127.0.0.1[5135]' "$body")
  read -r second_out second_back < <(counters)
  resumed=$(json_field resumed "$second")
  cmp -s "$body" "$store/body.bin" || { echo "resume_bench: the stored body differs" >&2; exit 1; }
  [ "${resumed:-0}" -gt 0 ] || echo "resume_bench: round $round did not resume: $second" >&2
  line=$(awk -v b="$bytes" -v fo="$full_out" -v f1="$first_out" -v f2="$second_out" -v r="$resumed" 'BEGIN {
    printf "whole %.4f  first %.4f  second %.4f  both %.4f  second/rest %.4f  resumed at %.4f", \
      fo / b, f1 / b, f2 / b, (f1 + f2) / b, f2 / (b - r), r / b }')
  echo "round $round: bytes to the listener per body byte: $line"
  results+=("$(awk -v b="$bytes" -v fo="$full_out" -v f1="$first_out" -v f2="$second_out" -v r="$resumed" \
    'BEGIN { printf "%.4f %.4f %.4f %.4f %.4f %.4f", fo / b, f1 / b, f2 / b, (f1 + f2) / b, f2 / (b - r), r / b }')")
done

printf '%s\n' "${results[@]}" | awk '
  { for (i = 1; i <= NF; i++) v[i, NR] = $i; n = NR }
  END {
    split("whole first second both second/rest resumed-at", name, " ")
    printf "median over %d rounds:", n
    for (i = 1; i <= 6; i++) {
      m = 0; for (j = 1; j <= n; j++) a[j] = v[i, j]
      for (j = 1; j <= n; j++) for (k = j + 1; k <= n; k++) if (a[k] < a[j]) { t = a[j]; a[j] = a[k]; a[k] = t }
      printf " %s %s", name[i], (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    print ""
  }'
