#!/usr/bin/env bash
# Builds and runs every test: scripts/run-tests.sh [DIR] [CMAKE ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
bash scripts/build.sh "$dir" "$@"
ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 300
