#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The sync bench with the studio's own programs as masters: the real program (offscreen, empty
# board, so every tick sends its accompaniment and six clocks) follows Ardour 7 (ardour7-lua, JACK
# backend, synced to the JACK transport and so its timebase master: roll from the top at 133 BPM,
# a locate to bar 12 while rolling, a tempo marker 133 -> 100 at bar 13, stop and roll on), the
# same Ardour session on its own transport sending MIDI clock into LUMIGRID:in (row ardour-clock),
# Ardour following LUMIGRID's MIDI clock (row ardour-follow, the program's window on an Xvfb, a
# speed change with xdotool), and Hydrogen 1.2 (its GUI under an Xvfb of its own, JACK driver, J.Trans and J.Master, song mode:
# start at 115 BPM, tempo 133 over OSC while rolling, stop and play again with jack_transport),
# on a dummy jackd of its own (48 kHz, 1024 frames) and on a PipeWire stack of its own through
# pw-jack. testsupport's transport_trace records every cycle's transport, the MIDI clock it hears
# and LUMIGRID:out; bench/sync_peers.py judges the notes and clocks against the master's own grid.
# Runs in a mount namespace with its own /dev/shm and a network namespace with only lo (Hydrogen's
# OSC), as root. SYNC_PEERS_ARDOUR_CLIENT names Ardour's JACK client (sync_peers_ardour.lua).
# Usage: bench/sync_peers.sh [jackd|pipewire|both] [ROWS]   (both; ardour,ardour-clock,ardour-follow,hydrogen)
# With SYNC_PEERS_TRACES=FOLDER the traces are kept there (SERVER-ROW.trace).
set -euo pipefail
if [ -z "${SYNC_PEERS_NS:-}" ]; then
  exec unshare -m -n env SYNC_PEERS_NS=1 bash -c \
    'mount -t tmpfs tmpfs /dev/shm && ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
Root=$(cd "$(dirname "$0")/.." && pwd)
Servers=${1:-both}
Rows=${2:-ardour,ardour-clock,ardour-follow,hydrogen}
Build="$Root/build"
cmake --build "$Build" --target lumigrid transport_trace >&2
source "$Root/tools/audio_servers.sh"
Work=$(mktemp -d /tmp/sync-peers.XXXXXX)
Pids=()
JackPid=  # the row's jackd, while it runs
# Stops what this run started, last first, by process id.
StopPids() {
  local i
  for ((i = ${#Pids[@]} - 1; i >= 0; --i)); do
    kill "${Pids[i]}" 2>/dev/null || true
    wait "${Pids[i]}" 2>/dev/null || true
  done
  Pids=()
}
Cleanup() {
  StopPids
  # A row that fails leaves its jackd behind, in this run's /dev/shm but alive past it.
  [ -z "$JackPid" ] || { kill "$JackPid" 2>/dev/null; wait "$JackPid" 2>/dev/null; } || true
  StopAudioServers
  rm -rf "$Work"
}
trap Cleanup EXIT
Trace="$Build/testsupport/transport_trace"
Run=()  # pw-jack on PipeWire

# The program, offscreen (or on $Platform), with a settings folder of its own; waits for its port.
StartProgram() {
  QT_QPA_PLATFORM=${Platform:-offscreen} XDG_CONFIG_HOME="$Work/lumigrid" "${Run[@]}" "$Build/lumigrid" \
    >"$Work/lumigrid.log" 2>&1 &
  Pids+=($!)
  local i
  for i in $(seq 300); do "${Run[@]}" jack_lsp 2>/dev/null | grep -q "LUMIGRID:out" && return; sleep 0.1; done
  echo "the program's port did not come" >&2
  return 1
}

# Records SECONDS of transport and LUMIGRID:out into FILE, in the background.
StartTrace() {
  "${Run[@]}" "$Trace" "$1" "$2" "" &
  TracePid=$!
  local i
  for i in $(seq 100); do "${Run[@]}" jack_lsp 2>/dev/null | grep -q "trace:program" && break; sleep 0.1; done
  "${Run[@]}" jack_connect LUMIGRID:out trace:program
}

# A home for Ardour whose user configuration makes MASTER ("JACK Transport" unless given) its
# transport master.
ArdourHome() {
  local home="$Work/ardour-home"
  mkdir -p "$home/.config/ardour7"
  cat >"$home/.config/ardour7/config" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <TransportMasters current="${1:-JACK Transport}">
    <TransportMaster type="Engine" name="JACK Transport" removeable="0"/>
    <TransportMaster type="MTC" name="MTC" removeable="0"/>
    <TransportMaster type="LTC" name="LTC" removeable="0"/>
    <TransportMaster type="MIDIClock" name="MIDI Clock" removeable="0"/>
  </TransportMasters>
</Ardour>
XML
  echo "$home"
}

# Ardour's session script as master of the kind MODE (sync_peers_ardour.lua), recorded into ROW's
# trace.
ArdourRun() {
  local home
  home=$(ArdourHome)
  StartProgram
  StartTrace "$Work/$2.trace" 17
  rm -rf "$Work/ardour-session"
  HOME=$home XDG_CONFIG_HOME=$home/.config SYNC_PEERS_SESSION="$Work/ardour-session" \
    SYNC_PEERS_ARDOUR=$1 "${Run[@]}" ardour7-lua "$Root/bench/sync_peers_ardour.lua" \
    >"$Work/$2.log" 2>&1 || true
  wait "$TracePid"
  StopPids
}

ArdourVersion() {
  ardour7-lua --version 2>/dev/null | grep -o '[0-9][0-9.]*' | head -1
}

ArdourRow() {
  ArdourRun timebase ardour
  echo "-- Ardour $(ArdourVersion) as master:" \
    "roll from the top at 133, locate to bar 12 while rolling, marker 133 -> 100 at bar 13, stop and roll on"
  python3 "$Root/bench/sync_peers.py" "$Work/ardour.trace" beat
  Keep ardour
}

# Ardour on its own transport, its MIDI clock into LUMIGRID:in: the same session and moves.
ArdourClockRow() {
  ArdourRun clock ardour-clock
  echo "-- Ardour $(ArdourVersion)'s MIDI clock into LUMIGRID:in:" \
    "roll from the top at 133, locate to bar 12 while rolling, marker 133 -> 100 at bar 13, stop and roll on"
  python3 "$Root/bench/sync_peers.py" "$Work/ardour-clock.trace" clock
  Keep ardour-clock
}

HydrogenRow() {
  local home="$Work/hydrogen-home" display=:$((200 + RANDOM % 500))
  mkdir -p "$home/.hydrogen"
  sed -e 's|<audio_driver>Auto</audio_driver>|<audio_driver>JACK</audio_driver>|' \
    -e 's|<jack_timebase_enabled>false|<jack_timebase_enabled>true|' \
    -e 's|NO_JACK_TIME_MASTER|USE_JACK_TIME_MASTER|' \
    -e 's|<oscEnabled>false|<oscEnabled>true|' \
    /usr/share/hydrogen/data/hydrogen.default.conf >"$home/.hydrogen/hydrogen.conf"
  Xvfb "$display" -screen 0 1280x1024x24 >/dev/null 2>&1 &
  Pids+=($!)
  StartProgram
  HOME=$home DISPLAY=$display QT_QPA_PLATFORM=xcb "${Run[@]}" hydrogen -n -d jack \
    -s /usr/share/hydrogen/data/demo_songs/GM_kit_demo1.h2song >"$Work/hydrogen.log" 2>&1 &
  Pids+=($!)
  local i
  for i in $(seq 300); do "${Run[@]}" jack_lsp 2>/dev/null | grep -qi "^Hydrogen" && break; sleep 0.1; done
  sleep 3
  Osc /Hydrogen/BPM 115
  StartTrace "$Work/hydrogen.trace" 14
  sleep 1
  "${Run[@]}" jack_transport <<<"play" >/dev/null 2>&1
  sleep 4
  Osc /Hydrogen/BPM 133
  sleep 3
  "${Run[@]}" jack_transport <<<"stop" >/dev/null 2>&1
  sleep 1.5
  "${Run[@]}" jack_transport <<<"play" >/dev/null 2>&1
  sleep 3
  "${Run[@]}" jack_transport <<<"stop" >/dev/null 2>&1
  wait "$TracePid"
  echo "-- Hydrogen $(hydrogen --version 2>/dev/null | grep -o '[0-9][0-9.]*[-a-z]*' | head -1) as master:" \
    "start at 115, tempo 133 while rolling, stop and play again"
  python3 "$Root/bench/sync_peers.py" "$Work/hydrogen.trace" bar 192
  Keep hydrogen
  StopPids
}

# LUMIGRID leads, its window on an Xvfb of its own, and Ardour follows its MIDI clock: connected
# while LUMIGRID plays, then the speed slider one key faster (180 -> 175 ms a tick) with xdotool.
ArdourFollowRow() {
  local home display=$((200 + RANDOM % 500)) i
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  Pids+=($!)
  for i in $(seq 100); do DISPLAY=":$display" xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
  home=$(ArdourHome "MIDI Clock")
  DISPLAY=":$display" Platform=xcb StartProgram
  StartTrace "$Work/ardour-follow.trace" 24
  rm -rf "$Work/ardour-session"
  HOME=$home XDG_CONFIG_HOME=$home/.config SYNC_PEERS_SESSION="$Work/ardour-session" \
    SYNC_PEERS_ARDOUR=follow SYNC_PEERS_SECONDS=14 "${Run[@]}" ardour7-lua \
    "$Root/bench/sync_peers_ardour.lua" >"$Work/ardour-follow.log" 2>&1 &
  Pids+=($!)
  for i in $(seq 600); do grep -q following "$Work/ardour-follow.log" && break; sleep 0.1; done
  sleep 6
  # The slider takes the keys once clicked on its handle, which moves nothing (bench/lead_peers).
  DISPLAY=":$display" xdotool mousemove 232 376 click 1 sleep 0.3
  local key
  key=$(date +%s%N)
  DISPLAY=":$display" xdotool key Left
  wait "$TracePid"
  StopPids
  echo "-- Ardour $(ArdourVersion) following LUMIGRID's MIDI clock (session at 83.3 BPM), connected" \
    "while LUMIGRID plays, then the slider one key faster"
  python3 "$Root/bench/sync_peers.py" "$Work/ardour-follow.trace" follow "$Work/ardour-follow.log" "$key"
  Keep ardour-follow
}

# Copies ROW's trace (and its master's output, if any) to $SYNC_PEERS_TRACES, when set.
Keep() {
  [ -n "${SYNC_PEERS_TRACES:-}" ] || return 0
  mkdir -p "$SYNC_PEERS_TRACES"
  cp "$Work/$1.trace" "$SYNC_PEERS_TRACES/${Run[*]:-jackd}-$1.trace"
  if [ -f "$Work/$1.log" ]; then cp "$Work/$1.log" "$SYNC_PEERS_TRACES/${Run[*]:-jackd}-$1.log"; fi
}

# Sends one OSC message with float arguments to Hydrogen on 127.0.0.1:9000 (this namespace's lo).
Osc() {
  python3 - "$@" <<'PY'
import socket, struct, sys
def pad(b): return b + b"\0" * (4 - len(b) % 4)
args = sys.argv[2:]
message = pad(sys.argv[1].encode()) + pad(("," + "f" * len(args)).encode())
message += b"".join(struct.pack(">f", float(a)) for a in args)
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(message, ("127.0.0.1", 9000))
PY
}

Rows() {
  echo "-- $(date -u +%FT%TZ); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  case ",$Rows," in *,ardour,*) ArdourRow ;; esac
  case ",$Rows," in *,ardour-clock,*) ArdourClockRow ;; esac
  case ",$Rows," in *,ardour-follow,*) ArdourFollowRow ;; esac
  case ",$Rows," in *,hydrogen,*) HydrogenRow ;; esac
}

if [ "$Servers" != pipewire ]; then
  echo "== jackd -d dummy -r 48000 -p 1024; $(nproc) cores"
  for row in ${Rows//,/ }; do
    jackd -d dummy -r 48000 -p 1024 >"$Work/jackd.log" 2>&1 &
    JackPid=$!
    for i in $(seq 100); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
    Rows=$row Rows
    kill "$JackPid"; wait "$JackPid" 2>/dev/null || true
    JackPid=
  done
fi
if [ "$Servers" != jackd ]; then
  echo "== PipeWire $(pipewire --version | grep -o 'libpipewire [0-9.]*'), quantum 1024 at 48 kHz, through pw-jack; $(nproc) cores"
  StartPipeWire
  Run=(pw-jack)
  Rows
  StopAudioServers
fi
