#!/usr/bin/env bash
# The main job: builds the corvane program and runs its demo, a fragmented
# transfer of 1 MiB between a listener and a sender on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null
build/corvane demo "$@"
