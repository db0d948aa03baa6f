#!/usr/bin/env bash
# The main job: builds the corvane program and runs its demo, a fragmented
# transfer of 1 MiB between a listener and a sender on 127.0.0.1. Arguments
# go to the demo (for example --lossy --stats).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCORVANE_WERROR=ON >/dev/null
cmake --build build --target corvane --parallel "$(nproc)" >/dev/null
build/corvane demo "$@"
