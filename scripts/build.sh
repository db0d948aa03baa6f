#!/usr/bin/env bash
# Configures and builds into a build folder: scripts/build.sh [DIR] [CMAKE ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
bash scripts/setup.sh
cmake -S . -B "$dir" -G Ninja -DCORVANE_WERROR=ON "$@" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
