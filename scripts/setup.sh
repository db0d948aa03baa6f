#!/usr/bin/env bash
# Installs, through apt-get, whatever the build and the tests need and this
# machine lacks: what scripts/setup-build.sh installs, and the test tool
# chain. Does nothing when everything is there.
set -euo pipefail
source "$(dirname "$0")/apt-install.sh"
bash "$(dirname "$0")/setup-build.sh"

packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libc-dev-bin          # gencat, for the message-catalogue tests
  iproute2 util-linux   # network namespaces for the interface tests
  vde2 nftables gcc     # the emulated link (delay, loss) of the transfer test across one
  valgrind
  libssl-dev uuid-dev   # peers measured by the benchmarks only
  tshark                # reads back the capture files
  coreutils             # md5sum, the reference of md4 --check
  man-db groff-base     # renders the manual page
  python3-dissononce    # the other end of the Noise handshake's interoperability test
)
apt_install "${packages[@]}"
