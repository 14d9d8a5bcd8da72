#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# jack_name.sh [BUILD_DIR] [RUNS]: starts the program RUNS times (10 by default) on the JACK server
# that runs in this environment (jackd with JACK_DEFAULT_SERVER, or PipeWire's JACK when run under
# pw-jack) and counts the starts in which `jack_lsp` lists the port as "LUMIGRID:out". The program
# runs offscreen and is ended by SIGTERM after each look. Where a PulseAudio server (or
# pipewire-pulse) answers, each start also shows whether the program's audio stream was open at
# the same time, and under which node name.
set -u
build=${1:-build}
runs=${2:-10}
exact=0
for run in $(seq "$runs"); do
  QT_QPA_PLATFORM=offscreen "$build/lumigrid" >/dev/null 2>&1 &
  pid=$!
  name=""
  stream=""
  # Both looked for until found, for up to 5 s: the port, and the stream where a server answers.
  for _ in $(seq 50); do
    [ -n "$name" ] || name=$(jack_lsp 2>/dev/null | grep -E '^LUMIGRID(-[0-9]+)?:out$' | head -n 1)
    [ -n "$stream" ] || stream=$(pactl list sink-inputs 2>/dev/null |
      grep -m 1 'node.name = "LUMIGRID' | sed 's/.*= //')
    [ -n "$name" ] && { [ -n "$stream" ] || ! pactl info >/dev/null 2>&1; } && break
    sleep 0.1
  done
  kill -TERM "$pid"
  wait "$pid"
  status=$?
  [ "$name" = "LUMIGRID:out" ] && exact=$((exact + 1))
  echo "start $run: port ${name:-none}, audio stream node ${stream:-none}, exit status $status"
done
echo "LUMIGRID:out in $exact of $runs starts"
