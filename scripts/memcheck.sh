#!/usr/bin/env bash
# Runs the unit tests under valgrind's memcheck, each test in a process of
# its own as ctest runs them, several at a time:
#
#   scripts/memcheck.sh [BUILD_DIR]      default: build (built if needed)
#
# Clean means: no invalid read or write, no use of uninitialised bytes, no
# definite or indirect leak. Memory the library keeps for the life of the
# process (the encryption registry, the packet log) is still reachable and
# allowed. Left out: the stress programs; death tests; tests that run on
# the real one-second alarm (their timing is not valgrind's); and tests that
# raise a real segmentation fault (memcheck reports the bad access they
# make on purpose) or take faults from signals sent to the process while a
# system call runs (valgrind's own signal delivery stops there). Then a
# small run of the flood program, the receive path with tracing and the
# packet log on hostile datagrams.
# MEMCHECK_JOBS sets how many run at once (default: the number of cores).
# Exit status 1 when any test is not clean; its log is named at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${MEMCHECK_JOBS:-$(nproc)}

bash scripts/setup.sh
if [ ! -f "$build/build.ninja" ]; then
  bash scripts/build.sh "$build"
else
  cmake --build "$build" --parallel "$jobs" >/dev/null
fi

# Suites left out, as a gtest negative filter.
exclude='*DeathTest*:Intervals/*:Faults/*'
exclude+=':Pfm.RealSegmentationFaultArrivesEvenWhileInhibited:Pfm.SignalsSentToTheProcessArriveAsTheirFaults'
# Interrupts sent to a transfer program at chosen moments: their timing is
# not valgrind's either.
exclude+=':Interrupt.*'
# Stepping the listener instruction by instruction with the trap flag:
# valgrind's processor has none.
exclude+=':ListenerLanding.*'
# A sender timed against a stand-in listener that runs inside the test
# binary, which valgrind slows far more than the sender.
exclude+=':Sender.*'

logs="$build/memcheck"
rm -rf "$logs"
mkdir -p "$logs"
list="$logs/tests.txt"
: >"$list"
for bin in "$build"/tests/corvane_*_tests; do
  case "$bin" in *corvane_stress_tests) continue ;; esac
  "$bin" --gtest_list_tests --gtest_filter="-$exclude" | awk -v bin="$bin" '
    /^[^ ]/ { suite = $1; next }
    /^  / { print bin " " suite $1 }' >>"$list"
done

# No gdb server (--vgdb=no): its FIFOs are made in /tmp at start, and a test
# program that then takes a /tmp of its own could not remove them from the
# machine's.
check_one() {
  local bin=$1 test=$2 logs=$3
  local log="$logs/$(basename "$bin").${test//\//_}.log"
  if valgrind --tool=memcheck --quiet --vgdb=no --error-exitcode=99 --leak-check=full \
      --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
      --child-silent-after-fork=yes --suppressions=scripts/memcheck.supp --log-file="$log" \
      "$bin" --gtest_filter="$test" >"$log.out" 2>&1; then
    rm -f "$log.out"
    return 0
  fi
  echo "memcheck: $test not clean; see $log and $log.out"
  return 1
}
export -f check_one

count=$(wc -l <"$list")
echo "memcheck: $count tests, $jobs at a time"
status=0
if xargs -P "$jobs" -L 1 bash -c 'check_one "$0" "$1" "$2"' <<<"$(sed "s|\$| $logs|" "$list")"; then
  echo "memcheck: $count tests clean"
else
  echo "memcheck: some tests not clean"
  status=1
fi

# The receive path once more, with tracing and the packet log, on a small
# flood of hostile datagrams.
flood="$build/tests/stress/corvane_flood"
if [ -x "$flood" ]; then
  if valgrind --tool=memcheck --quiet --vgdb=no --error-exitcode=99 --leak-check=full \
      --errors-for-leak-kinds=definite,indirect --log-file="$logs/flood.log" \
      "$flood" --count 20000 >"$logs/flood.out" 2>&1; then
    echo "memcheck: flood of 20000 datagrams clean"
  else
    echo "memcheck: flood not clean; see $logs/flood.log and $logs/flood.out"
    status=1
  fi
fi
exit $status
