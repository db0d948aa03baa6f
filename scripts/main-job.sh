#!/usr/bin/env bash
# The main job: builds the corvane program and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null
build/corvane status 1c010001 0x1c01001a 304ffff 0
