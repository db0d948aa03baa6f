#!/usr/bin/env bash
# The main job: builds the corvane program and runs its demo, a fragmented
# transfer of 1 MiB between a listener and a sender on 127.0.0.1. Arguments
# go to the demo (for example --lossy --stats). Installs only what building
# and running the program needs; the tests' tool chain is not needed here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-build.sh
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Quiet when all is well; the compiler's messages when the build fails.
if ! { cmake -S . -B build -G Ninja -DCORVANE_WERROR=ON &&
       cmake --build build --target corvane --parallel "$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "main job: the build failed" >&2
  exit 1
fi
build/corvane demo "$@"
