#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The lead bench: bench/lead_peers with the program's real window on an Xvfb of its own, klick and
# Hydrogen following it, on a dummy jackd of the bench's own (48 kHz, 1024-frame periods) and on a
# PipeWire stack of its own (PipeWire's JACK through pw-jack), REPEATS times each. Hydrogen gets a
# home of its own: its default settings with the JACK driver, J.Trans on, J.Master off, its
# metronome on and OSC off. Prints the machine's load before each pass. Run as root it runs in a
# /dev/shm of its own, so that its JACK servers meet no other run's.
# Usage: bench/lead_peers.sh [jackd|pipewire|both] [REPEATS]
set -euo pipefail
if [ "$(id -u)" -eq 0 ] && [ -z "${LEAD_PEERS_SHM:-}" ]; then
  exec unshare -m env LEAD_PEERS_SHM=1 bash -c 'mount -t tmpfs tmpfs /dev/shm && exec "$0" "$@"' \
    "$0" "$@"
fi
Root=$(cd "$(dirname "$0")/.." && pwd)
Servers=${1:-both}
Repeats=${2:-1}
Build="$Root/build"
cmake --build "$Build" --target lead_peers lumigrid >&2
source "$Root/tools/audio_servers.sh"
XvfbPid=
HydrogenHome=
Stop() {
  StopAudioServers
  if [ -n "$HydrogenHome" ]; then rm -rf "$HydrogenHome"; fi
  local pid
  for pid in "${XvfbPids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
}
trap Stop EXIT
# Starts an Xvfb on a display number no other X server holds; prints the display.
StartXvfb() {
  local n=$((200 + RANDOM % 500))
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  XvfbPids+=($!)
  for _ in $(seq 100); do DISPLAY=":$n" xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
  Display=":$n"
}
# The program's window alone on one display, for xdotool; Hydrogen's on another.
StartXvfb
export DISPLAY=$Display
StartXvfb
HydrogenDisplay=$Display
HydrogenHome=$(mktemp -d)
mkdir "$HydrogenHome/.hydrogen"
sed -e 's|<audio_driver>[^<]*<|<audio_driver>JACK<|' \
  -e 's|<use_metronome>[^<]*<|<use_metronome>true<|' \
  -e 's|<metronome_volume>[^<]*<|<metronome_volume>1<|' \
  -e 's|<restoreLastSong>[^<]*<|<restoreLastSong>false<|' \
  -e 's|<showDevelWarning>[^<]*<|<showDevelWarning>false<|' \
  -e 's|<jack_transport_mode>[^<]*<|<jack_transport_mode>USE_JACK_TRANSPORT<|' \
  -e 's|<jack_timebase_enabled>[^<]*<|<jack_timebase_enabled>true<|' \
  -e 's|<jack_transport_mode_master>[^<]*<|<jack_transport_mode_master>NO_JACK_TIME_MASTER<|' \
  -e 's|<jack_connect_defaults>[^<]*<|<jack_connect_defaults>false<|' \
  -e 's|<oscEnabled>[^<]*<|<oscEnabled>false<|' \
  /usr/share/hydrogen/data/hydrogen.default.conf >"$HydrogenHome/.hydrogen/hydrogen.conf"
Bench=("$Build/bench/lead_peers" --program "$Build/lumigrid" --hydrogen "$HydrogenHome" --hydrogen-display "$HydrogenDisplay")

Passes() {
  local run
  for run in $(seq "$Repeats"); do
    echo "-- $(date -u +%FT%TZ), run $run; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
    "$@"
  done
}

if [ "$Servers" != pipewire ]; then
  echo "== jackd -d dummy -r 48000 -p 1024; klick $(klick -V 2>&1 | grep -o '[0-9.]*' | head -1), $(hydrogen --version 2>&1 </dev/null | grep -oi 'hydrogen [0-9.a-z-]*' | head -1); $(nproc) cores"
  Passes "${Bench[@]}"
fi
if [ "$Servers" != jackd ]; then
  echo "== PipeWire $(pipewire --version | grep -o 'libpipewire [0-9.]*'), quantum 1024 at 48 kHz, through pw-jack; $(nproc) cores"
  StartPipeWire
  Passes pw-jack "${Bench[@]}" --running
  StopAudioServers
fi
