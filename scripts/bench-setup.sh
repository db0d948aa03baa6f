#!/usr/bin/env bash
# Installs, through apt-get, what the link benchmark (bench/link_bench.sh)
# needs beyond the test tool chain: iperf3 and socat for the TCP and UDP
# references, nftables and vde2 for the emulated link, jq to read iperf3's
# results, kmod for loading tcp_bbr, libudt-dev for bench/udt_peer, ngtcp2's
# example client and server and openssl (their throwaway key) for the QUIC
# peer. Does nothing when everything is there.
set -euo pipefail

packages=(iperf3 socat nftables vde2 jq kmod gcc iproute2 libudt-dev ngtcp2-client ngtcp2-server openssl)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "bench-setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
