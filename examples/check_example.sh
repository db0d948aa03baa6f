#!/usr/bin/env bash
# Runs an example and compares its whole standard output with the expected
# text: check_example.sh EXPECTED PROGRAM [ARGS...]. Fails on any difference
# or a non-zero exit status.
set -uo pipefail
expected=$1
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" >"$out"
status=$?
if [ "$status" -ne 0 ]; then
  echo "$1 exited with status $status" >&2
  exit 1
fi
diff -u "$expected" "$out"
