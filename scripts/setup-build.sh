#!/usr/bin/env bash
# Installs, through apt-get, what building and running the corvane program
# and library needs and this machine lacks: the compiler, the build tools
# libsodium (the packet protection's primitives) and libxxhash (the
# transfer's body digest). Does nothing when
# everything is there. The tests' tool chain is scripts/setup.sh.
set -euo pipefail
source "$(dirname "$0")/apt-install.sh"
apt_install cmake ninja-build g++ pkgconf libsodium-dev libxxhash-dev
