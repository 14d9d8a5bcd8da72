#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The Link bench: bench/link_timing's rows against LinkHut, with all Link traffic inside network
# namespaces the bench makes and removes. One machine: every row in turn on a dummy jackd of its
# own (48 kHz, 1024-frame periods), idle and with every core busy, then on a PipeWire stack of its
# own (PipeWire's JACK through pw-jack). Two machines: two network namespaces joined by a veth
# pair, a dummy jackd in each, LinkHut in one and lumigrid-link with the program in the other,
# compared on the host clock. Prints the machine's load before each pass. Needs root (network
# namespaces).
# Usage: bench/link_timing.sh [SECONDS] [one|two|pipewire|all] [REPEATS]   (20, all, 1)
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "link_timing.sh: needs root, for network namespaces of its own" >&2
  exit 1
fi
Root=$(cd "$(dirname "$0")/.." && pwd)
Seconds=${1:-20}
Which=${2:-all}
Repeats=${3:-1}
Build="$Root/build"
cmake --build "$Build" --target link_timing lumigrid lumigrid-link >&2
Bench="$Build/bench/link_timing"
Load() { echo "-- $(date -u +%FT%TZ), run $1; load before: $(cut -d' ' -f1-3 /proc/loadavg)"; }

Work=$(mktemp -d /tmp/link-timing-XXXXXX)
Spaces=()
Cleanup() {
  local ns
  for ns in "${Spaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$Work"
}
trap Cleanup EXIT

# Each pass on one server; the bench enters a network namespace of its own itself.
if [ "$Which" = one ] || [ "$Which" = all ]; then
  echo "== one machine: jackd $(jackd --version 2>/dev/null | sed -n 's/^jackdmp version \([^ ]*\).*/\1/p') -d dummy -r 48000 -p 1024; LinkHut $(dpkg-query -W -f '${Version}' ableton-link-utils); $(nproc) cores"
  for run in $(seq "$Repeats"); do
    for load in "" --loaded; do
      Load "$run$load"
      "$Bench" --seconds "$Seconds" $load
    done
  done
fi

# Two machines: a veth pair between two namespaces, multicast routed over it.
if [ "$Which" = two ] || [ "$Which" = all ]; then
  echo "== two machines: two network namespaces and a veth pair, a jackd -d dummy -r 48000 -p 1024 in each; $(nproc) cores"
  A=lg-hut-$$ B=lg-grid-$$
  ip netns add "$A" && Spaces+=("$A")
  ip netns add "$B" && Spaces+=("$B")
  ip link add "vh$$" netns "$A" type veth peer name "vg$$" netns "$B"
  ip -n "$A" addr add 10.231.0.1/24 dev "vh$$"
  ip -n "$B" addr add 10.231.0.2/24 dev "vg$$"
  for ns in "$A" "$B"; do
    ip -n "$ns" link set lo up
  done
  ip -n "$A" link set "vh$$" up
  ip -n "$B" link set "vg$$" up
  ip -n "$A" route add 224.0.0.0/4 dev "vh$$"
  ip -n "$B" route add 224.0.0.0/4 dev "vg$$"
  LINK_TIMING_HOST_NET=$(stat -L -c %i /proc/self/ns/net)
  export LINK_TIMING_HOST_NET
  for run in $(seq "$Repeats"); do
    Load "$run"
    ip netns exec "$A" "$Bench" --side hut --out "$Work/hut" --seconds "$Seconds" &
    Hut=$!
    ip netns exec "$B" "$Bench" --side grid --out "$Work/grid" --seconds "$Seconds"
    wait "$Hut"
    "$Bench" --compare "$Work/hut" "$Work/grid"
  done
fi

if [ "$Which" = pipewire ] || [ "$Which" = all ]; then
  source "$Root/tools/audio_servers.sh"
  trap 'StopAudioServers; Cleanup' EXIT
  StartPipeWire
  echo "== one machine: PipeWire $(pipewire --version | grep -o 'libpipewire [0-9.]*'), quantum 1024 at 48 kHz, through pw-jack; $(nproc) cores"
  for run in $(seq "$Repeats"); do
    for load in "" --loaded; do
      Load "$run$load"
      LUMIGRID_JACK_RUNNING=1 pw-jack "$Bench" --running --seconds "$Seconds" $load
    done
  done
  StopAudioServers
fi
