#!/usr/bin/env bash
# Installs, through apt-get, whatever the build and the tests need and this
# machine lacks. Does nothing when everything is there.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkgconf
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libc-dev-bin          # gencat, for the message-catalogue tests
  iproute2 util-linux   # network namespaces for the interface tests
  valgrind
  libssl-dev uuid-dev   # peers measured by the benchmarks only
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
