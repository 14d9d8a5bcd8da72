#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The sync bench: every row of sync_timing on dummy jackd servers of its own (48 kHz, 1024-frame
# periods, one per row) and on a PipeWire stack of its own (PipeWire's JACK through pw-jack), each
# idle and with every core busy, REPEATS times; on PipeWire the transport rows once more with the
# program silent (sync_timing --silent). Prints the machine's load before each pass. Run as root
# it runs in a /dev/shm of its own, so that its JACK servers meet no other run's.
# Usage: bench/sync_timing.sh [SECONDS] [jackd|pipewire|both] [REPEATS] [ROWS]
#   (20, both, 1 and every row by default; ROWS as sync_timing's --rows)
set -euo pipefail
if [ "$(id -u)" -eq 0 ] && [ -z "${SYNC_TIMING_SHM:-}" ]; then
  exec unshare -m env SYNC_TIMING_SHM=1 bash -c 'mount -t tmpfs tmpfs /dev/shm && exec "$0" "$@"' \
    "$0" "$@"
fi
Root=$(cd "$(dirname "$0")/.." && pwd)
Seconds=${1:-20}
Servers=${2:-both}
Repeats=${3:-1}
Rows=${4:-lead,t133,t200,tempo,locate,clock0,clock5,clock15,white5,white15,stop,gone}
Build="$Root/build"
cmake --build "$Build" --target sync_timing lumigrid >&2
source "$Root/tools/audio_servers.sh"
trap StopAudioServers EXIT
Bench=("$Build/bench/sync_timing" --program "$Build/lumigrid" --seconds "$Seconds" --rows "$Rows")

Passes() {
  local run
  for run in $(seq "$Repeats"); do
    for load in "" --loaded; do
      echo "-- $(date -u +%FT%TZ), run $run; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
      "$@" $load
    done
  done
}

if [ "$Servers" != pipewire ]; then
  echo "== jackd -d dummy -r 48000 -p 1024, a server per row; $(nproc) cores"
  Passes "${Bench[@]}"
fi
if [ "$Servers" != jackd ]; then
  echo "== PipeWire $(pipewire --version | grep -o 'libpipewire [0-9.]*'), quantum 1024 at 48 kHz, through pw-jack; $(nproc) cores"
  StartPipeWire
  Passes pw-jack "${Bench[@]}" --running
  for load in "" --loaded; do
    echo "-- $(date -u +%FT%TZ), the program silent; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
    pw-jack "${Bench[@]}" --running --silent --rows t133,t200,tempo,locate,stop $load
  done
  StopAudioServers
fi
