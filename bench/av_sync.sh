#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs av_sync on a virtual X display (Xvfb, 800 × 600 × 24) with a PulseAudio server of its own
# (a runtime folder of its own, a null sink whose monitor the bench records), and stops that
# server again by its process id. av_sync runs twice: at the output's own latency, then with the
# system output keeping at least 150 ms. Arguments go to av_sync.
#   bench/av_sync.sh [BUILD_DIR] [--seconds S] [--block B]
set -euo pipefail
Build="$(dirname "$0")/../build"
if [ $# -gt 0 ] && [ -d "$1" ]; then
  Build="$1"
  shift
fi
command -v pulseaudio >/dev/null || {
  echo "av_sync.sh: needs pulseaudio (apt-get install --no-install-recommends pulseaudio)" >&2
  exit 1
}
Runtime=$(mktemp -d)
chmod 700 "$Runtime"
export XDG_RUNTIME_DIR="$Runtime"
Server=""
Stop() {
  if [ -n "$Server" ]; then
    kill "$Server" 2>/dev/null || true
    wait "$Server" 2>/dev/null || true
  fi
  rm -rf "$Runtime"
}
trap Stop EXIT
pulseaudio --exit-idle-time=-1 --system=false -n --load=module-null-sink \
  --load=module-native-protocol-unix --log-target=stderr --log-level=error &
Server=$!
for _ in $(seq 100); do
  [ -S "$Runtime/pulse/native" ] && break
  sleep 0.1
done
[ -S "$Runtime/pulse/native" ] || {
  echo "av_sync.sh: the PulseAudio server did not start" >&2
  exit 1
}
for MinLatency in 0 150; do
  xvfb-run -a -s "-screen 0 800x600x24" "$Build/bench/av_sync" "$@" --min-latency "$MinLatency"
done
