#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a while,
# several at a time, starting from its seed corpus in fuzz/corpus/<target>.
#
#   scripts/fuzz.sh                  every target for 25 s (the CI form)
#   scripts/fuzz.sh 14400            every target for four hours
#   scripts/fuzz.sh 600 fuzz_md4     one target for ten minutes
#
# Environment: FUZZ_BUILD (build folder, default build-fuzz), FUZZ_JOBS
# (targets run at once, default the number of cores). What a run finds is
# kept in $FUZZ_BUILD/artifacts/<target>/; the corpus it grows goes to
# $FUZZ_BUILD/corpus/<target>/ (the seeds in the tree are only read). The
# last lines give the executions of each target; the exit status is 1 when
# any target found a crash, a leak, a timeout or a failed check.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-25}
shift || true
build=${FUZZ_BUILD:-build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}

bash scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF >/dev/null
mkdir -p "$build"
if ! cmake --build "$build" --target corvane_fuzz --parallel "$jobs" >"$build/build.log" 2>&1; then
  cat "$build/build.log"
  exit 1
fi

if (($#)); then
  targets=("$@")
else
  mapfile -t targets < <(find fuzz -maxdepth 1 -name 'fuzz_*.cc' -printf '%f\n' | sed 's/\.cc$//' | sort)
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local t=$1 seconds=$2 build=$3
  local work="$build/corpus/$t" art="$build/artifacts/$t/" log="$build/logs/$t.log"
  mkdir -p "$work" "$art" "$(dirname "$log")"
  local seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  local rc=0
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$art" "$work" "${seeds[@]}" >"$log" 2>&1 || rc=$?
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if ((rc)); then
    printf '%-24s FAILED (exit %d, %s executions); see %s\n' "$t" "$rc" "${execs:-?}" "$log"
    grep -m1 -E 'ERROR: |check failed|runtime error' "$log" || true
    return 1
  fi
  printf '%-24s ok  %12s executions in %ss, corpus %s inputs\n' \
    "$t" "$execs" "$seconds" "$(find "$work" -type f | wc -l)"
}
export -f run_one

echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
if printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$build"; then
  echo "fuzz: ${#targets[@]} targets found nothing"
else
  echo "fuzz: a target found something; inputs are kept in $build/artifacts"
  exit 1
fi
