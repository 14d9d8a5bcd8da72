#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The live-audio bench: starts an X display of its own and, one after the other, a PulseAudio
# server and a PipeWire stack (pipewire-pulse) of its own, each with a null sink, and on each
# measures the program's output and the fluidsynth command-line player on the same pattern, idle
# and with both cores loaded, and the real program's start and exit. Prints the figures with the
# machine's load.
# Usage: bench/live_audio.sh [SECONDS] [pulseaudio|pipewire|both]   (40 and both by default)
set -euo pipefail
Root=$(cd "$(dirname "$0")/.." && pwd)
Seconds=${1:-40}
Servers=${2:-both}
Build="$Root/build"
cmake --build "$Build" --target live_audio lumigrid lumigrid-export >&2
source "$Root/tools/audio_servers.sh"
Work=$(mktemp -d)
# Xvfb picks a display number no other run holds and writes it once it accepts clients.
Xvfb -displayfd 3 -screen 0 1280x1024x24 3>"$Work/display" >/dev/null 2>&1 &
XvfbPid=$!
trap 'StopAudioServers; kill $XvfbPid 2>/dev/null || true; rm -rf "$Work"' EXIT
for _ in $(seq 100); do
  [ -s "$Work/display" ] && break
  sleep 0.1
done
export DISPLAY=:$(head -n 1 "$Work/display")
Bench="$Build/bench/live_audio"
"$Bench" pattern "$Work/row.lgr"
Export=$(find "$Build" -name lumigrid-export -type f | head -n 1)
"$Export" "$Work/row.lgr" "$Work/row.mid" --speed -100

# Row LISTENERS ARGS...: one row of the bench. With LISTENERS "both" (PipeWire) a second
# listener hears the same row: pw-record,
# a client of PipeWire's own recording the null sink's monitor beside pipewire-pulse, its row
# printed under parecord's. A gap both hear is in the sound; one only parecord hears was lost on
# the way to the recording.
Row() {
  local listeners=$1
  shift
  if [ "$listeners" != both ]; then
    "$Bench" "$@"
    return
  fi
  rm -f "$Work/native.wav"
  pw-record --target null -P stream.capture.sink=true --rate 44100 --channels 1 --format s16 \
    "$Work/native.wav" &
  local pid=$!
  sleep 0.5
  "$Bench" "$@"
  kill -INT $pid
  wait $pid || true
  "$Bench" heard "  the same, heard by pw-record" "$Work/native.wav"
}

# Rows SERVER LISTENERS: every row on the server just started, named SERVER, heard by parecord
# ("parecord") or by pw-record as well ("both").
Rows() {
  echo "== live audio on $1, $Seconds s a row, woodblock every 160 ms; $(nproc) cores"
  pactl info | grep -E '^Server (Name|Version)'
  uptime
  "$Bench" header
  Row "$2" engine "$Seconds" idle 0
  Row "$2" engine "$Seconds" loaded 0
  Row "$2" engine "$Seconds" idle 10000
  Row "$2" engine "$Seconds" loaded 10000
  Row "$2" cli "$Seconds" idle 0 "$Work/row.mid"
  Row "$2" cli "$Seconds" loaded 0 "$Work/row.mid"
  Row "$2" cli "$Seconds" idle 2048 "$Work/row.mid"
  Row "$2" cli "$Seconds" loaded 2048 "$Work/row.mid"
  uptime
  echo "== the program on $1: start, first sound (+-50 ms), exit on SIGTERM, level at the end"
  "$Bench" program 5 "$Build/lumigrid"
}

if [ "$Servers" != pipewire ]; then
  StartPulse
  Rows PulseAudio parecord
  StopAudioServers
fi
if [ "$Servers" != pulseaudio ]; then
  StartPipeWire
  Rows "PipeWire (pipewire-pulse)" both
  StopAudioServers
fi
echo "== the program with no audio server reachable and JACK installed, no JACK server running"
"$Bench" noserver 3 "$Build/lumigrid"
uptime
