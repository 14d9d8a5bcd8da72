#!/usr/bin/env bash
# Sourced by test.sh and the live-audio bench: starts a private PulseAudio server with a null
# sink for this run only, and stops exactly that one by its process id. Other runs on the same
# machine keep their own servers.

AudioPids=()

# StartPulse: a PulseAudio server in a runtime folder of its own (exported as XDG_RUNTIME_DIR,
# so the clients of this run find it), with the sink "null" whose monitor records what plays.
StartPulse() {
  XDG_RUNTIME_DIR=$(mktemp -d /tmp/lumigrid-pulse-XXXXXX)
  chmod 700 "$XDG_RUNTIME_DIR"
  export XDG_RUNTIME_DIR
  unset PULSE_SERVER
  pulseaudio --daemonize=no --exit-idle-time=-1 --system=false -n \
    --load=module-null-sink --load=module-native-protocol-unix >/dev/null 2>&1 &
  AudioPids+=($!)
  for _ in $(seq 100); do
    pactl info >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "PulseAudio did not start" >&2
  return 1
}

# StopAudioServers: stops the server this run started, by process id, and removes its runtime
# folder.
StopAudioServers() {
  local pid
  for pid in "${AudioPids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  AudioPids=()
  if [ -n "${XDG_RUNTIME_DIR:-}" ] && [[ "$XDG_RUNTIME_DIR" == /tmp/lumigrid-pulse-* ]]; then
    rm -rf "$XDG_RUNTIME_DIR"
  fi
}
