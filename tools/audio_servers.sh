#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced by test.sh and the live-audio bench: starts a private PulseAudio server, or a private
# PipeWire stack (its PulseAudio and JACK layers), with a null sink for this run only, and stops
# exactly what it started by process id. Other runs on the same machine keep their own servers.

AudioPids=()     # the servers this run started, in start order
AudioRuntime=""  # their runtime folder, removed when they stop

# NewAudioRuntime KIND: a runtime folder of this run's own (mode 700), exported as
# XDG_RUNTIME_DIR so that the clients of this run find the server in it and no other, with the
# variables that would send a client elsewhere, or change what it asks for, cleared. Its `pulse`
# folder is made here, before any server or client: every PulseAudio client (the `pactl info`
# that waits for the server) makes it when it is missing, and pipewire-pulse 0.3.65 looks for it
# and then makes it, failing to start ("failed to parse address 'unix:native': File exists") when
# a client made it in between. The clients of this run never start a PulseAudio server of their
# own (autospawn), which no one would stop.
NewAudioRuntime() {
  AudioRuntime=$(mktemp -d "/tmp/lumigrid-$1-XXXXXX")
  chmod 700 "$AudioRuntime"
  mkdir -m 700 "$AudioRuntime/pulse"
  echo "autospawn = no" >"$AudioRuntime/client.conf"
  export XDG_RUNTIME_DIR=$AudioRuntime PULSE_CLIENTCONFIG=$AudioRuntime/client.conf
  unset PULSE_SERVER PULSE_SINK PULSE_SOURCE PULSE_LATENCY_MSEC PULSE_RUNTIME_PATH \
    PULSE_STATE_PATH JACK_DEFAULT_SERVER PIPEWIRE_RUNTIME_DIR PIPEWIRE_REMOTE \
    PIPEWIRE_CONFIG_DIR PIPEWIRE_CONFIG_PREFIX PIPEWIRE_CONFIG_NAME PIPEWIRE_LATENCY \
    PIPEWIRE_QUANTUM PIPEWIRE_RATE PIPEWIRE_NODE PIPEWIRE_PROPS PIPEWIRE_DEBUG \
    WIREPLUMBER_CONFIG_DIR WIREPLUMBER_DATA_DIR WIREPLUMBER_MODULE_DIR
}

# WaitFor SECONDS WHAT COMMAND...: runs COMMAND every 0.1 s until it succeeds; fails naming WHAT.
WaitFor() {
  local tenths=$(($1 * 10)) what=$2
  shift 2
  for _ in $(seq "$tenths"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "$what did not start" >&2
  return 1
}

# StartPulse: a PulseAudio server in a runtime folder of its own, with the sink "null" whose
# monitor records what plays.
StartPulse() {
  NewAudioRuntime pulse
  pulseaudio --daemonize=no --exit-idle-time=-1 --system=false -n \
    --load=module-null-sink --load=module-native-protocol-unix >/dev/null 2>&1 &
  AudioPids+=($!)
  WaitFor 60 PulseAudio pactl info
}

# StartPipeWire: a session bus, PipeWire, WirePlumber and pipewire-pulse in a runtime folder of
# their own, with the null sink "null" as the default sink, as a desktop has them. Settings come
# from the packages only: the user's configuration and saved state are replaced by empty folders
# in the runtime folder, and a drop-in there fixes the graph's rate and quantum at the packages'
# defaults, whatever the machine's /etc says. JACK clients reach this PipeWire through `pw-jack`.
StartPipeWire() {
  NewAudioRuntime pipewire
  export XDG_CONFIG_HOME=$AudioRuntime/config XDG_STATE_HOME=$AudioRuntime/state
  export XDG_CONFIG_DIRS=$AudioRuntime/config
  mkdir -p "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d" "$XDG_STATE_HOME"
  cat >"$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/lumigrid.conf" <<'CONF'
context.properties = {
    default.clock.rate          = 48000
    default.clock.allowed-rates = [ 48000 ]
    default.clock.quantum       = 1024
    default.clock.min-quantum   = 16
    default.clock.max-quantum   = 2048
}
CONF
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$AudioRuntime/bus
  # What each server says goes to a log of its own, shown when the stack does not come up.
  local logs=$AudioRuntime/logs
  mkdir "$logs"
  dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS" >"$logs/dbus" 2>&1 &
  AudioPids+=($!)
  WaitFor 60 "The session bus" test -S "$AudioRuntime/bus" || { ShowLogs "$logs"; return 1; }
  pipewire >"$logs/pipewire" 2>&1 &
  AudioPids+=($!)
  WaitFor 60 PipeWire test -S "$AudioRuntime/pipewire-0" || { ShowLogs "$logs"; return 1; }
  wireplumber >"$logs/wireplumber" 2>&1 &
  AudioPids+=($!)
  pipewire-pulse >"$logs/pipewire-pulse" 2>&1 &
  AudioPids+=($!)
  WaitFor 60 pipewire-pulse pactl info || { ShowLogs "$logs"; return 1; }
  pactl load-module module-null-sink sink_name=null >/dev/null
  WaitFor 60 "The null sink" pactl set-default-sink null || { ShowLogs "$logs"; return 1; }
  WaitFor 60 "PipeWire's JACK" pw-jack jack_lsp || { ShowLogs "$logs"; return 1; }
}

# ShowLogs FOLDER: the servers' logs in FOLDER, each under its name, on stderr.
ShowLogs() {
  local log
  for log in "$1"/*; do
    echo "== $(basename "$log"):" >&2
    tail -n 40 "$log" >&2
  done
}

# StopAudioServers: stops the servers this run started, last first, by process id, removes
# their runtime folder and forgets the variables that pointed into it.
StopAudioServers() {
  local i n var state
  for ((i = ${#AudioPids[@]} - 1; i >= 0; --i)); do
    kill "${AudioPids[i]}" 2>/dev/null || true
    # A server may hang on its way out (PulseAudio's JACK sink once its JACK server has gone):
    # ten seconds, then it is killed.
    for ((n = 0; n < 100; ++n)); do
      state=$(ps -o stat= -p "${AudioPids[i]}" 2>/dev/null) || break
      [[ $state == Z* ]] && break
      sleep 0.1
    done
    kill -KILL "${AudioPids[i]}" 2>/dev/null || true
    wait "${AudioPids[i]}" 2>/dev/null || true
  done
  AudioPids=()
  [ -n "$AudioRuntime" ] || return 0
  rm -rf "$AudioRuntime"
  for var in XDG_RUNTIME_DIR XDG_CONFIG_HOME XDG_STATE_HOME XDG_CONFIG_DIRS \
    DBUS_SESSION_BUS_ADDRESS PULSE_CLIENTCONFIG; do
    [[ "${!var:-}" == *"$AudioRuntime"* ]] && unset "$var"
  done
  AudioRuntime=""
}
