#!/usr/bin/env bash
# Compiles every installed header alone, and the umbrella header, as strict
# ISO C11 and as C++20, both with -pedantic and every warning an error. Says
# which header and which language failed.
set -uo pipefail
include=$1 cc=$2 cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for header in "$include"/corvane/*.h; do
  name=corvane/$(basename "$header")
  printf '#include <%s>\nint corvane_header_check;\n' "$name" >"$work/check.c"
  cp "$work/check.c" "$work/check.cc"
  if ! "$cc" -std=c11 -pedantic -Wall -Wextra -Werror -D_POSIX_C_SOURCE=200809L -I"$include" \
       -fsyntax-only "$work/check.c"; then
    echo "$name: not clean as -std=c11 -pedantic" >&2
    status=1
  fi
  if ! "$cxx" -std=c++20 -pedantic -Wall -Wextra -Werror -I"$include" -fsyntax-only "$work/check.cc"; then
    echo "$name: not clean as -std=c++20 -pedantic" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "all headers clean"
exit "$status"
