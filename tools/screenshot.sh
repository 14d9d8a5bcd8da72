#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Makes docs/screenshot.png, the window the README shows: the real program on a virtual X display
# of this run's own (Xvfb), a few cells lit in several colours by clicks as a user makes them
# (xdotool), the pointer resting on the colour swatches so that the status bar shows their hint,
# and the window captured with ImageMagick's import. The program finds no audio server here (its
# runtime folder is this run's own), so it plays silently; everything else is as on a desktop.
# Usage: tools/screenshot.sh [BUILD_DIR] [OUT.png]   (build and docs/screenshot.png by default)
set -euo pipefail
source "$(dirname "$0")/setup.sh"
InstallMissing "${RunPackages[@]}" xvfb xdotool imagemagick
BuildDir=${1:-$Root/build}
Out=${2:-$Root/docs/screenshot.png}
if [ -f "$BuildDir/build.ninja" ]; then
  cmake --build "$BuildDir" --target lumigrid >&2
else
  Build "$BuildDir" -DBUILD_TESTING=OFF
fi

Work=$(mktemp -d /tmp/lumigrid-screenshot-XXXXXX)
chmod 700 "$Work"
XvfbPid=""
ProgramPid=""
Stop() {
  [ -z "$ProgramPid" ] || kill "$ProgramPid" 2>/dev/null || true
  [ -z "$ProgramPid" ] || wait "$ProgramPid" 2>/dev/null || true
  [ -z "$XvfbPid" ] || kill "$XvfbPid" 2>/dev/null || true
  [ -z "$XvfbPid" ] || wait "$XvfbPid" 2>/dev/null || true
  rm -rf "$Work"
}
trap Stop EXIT

# Xvfb picks a display number no other run holds and writes it once it accepts clients.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$Work/display" >/dev/null 2>&1 &
XvfbPid=$!
for _ in $(seq 100); do
  [ -s "$Work/display" ] && break
  sleep 0.1
done
export DISPLAY=:$(head -n 1 "$Work/display")
export XDG_RUNTIME_DIR=$Work QT_QPA_PLATFORM=xcb LANG=C.UTF-8
unset WAYLAND_DISPLAY PULSE_SERVER JACK_DEFAULT_SERVER QT_SCALE_FACTOR

"$BuildDir/lumigrid" >"$Work/program.log" 2>&1 &
ProgramPid=$!
Window=$(timeout 30 xdotool search --sync --onlyvisible --name '^LUMIGRID$' | head -n 1)

# The window's layout in its own pixels: the board's top left corner and its 10-pixel cells,
# and the first colour swatch with the 32-pixel step to its neighbours (two columns of four).
BoardX=72 BoardY=40 Cell=10 SwatchX=428 SwatchY=60 SwatchStep=32
Click() {
  xdotool mousemove --window "$Window" "$1" "$2" click 1
}
# Colour COLOUR: selects swatch 1..8.
Colour() {
  Click $((SwatchX + (($1 - 1) % 2) * SwatchStep)) $((SwatchY + (($1 - 1) / 2) * SwatchStep))
}
# Cells ROW:COLUMN...: lights each cell (row 0 at the top) in the colour selected.
Cells() {
  local cell
  for cell in "$@"; do
    Click $((BoardX + ${cell#*:} * Cell + Cell / 2)) $((BoardY + ${cell%:*} * Cell + Cell / 2))
  done
}

# A rising phrase on the piano, a trumpet answer, woodblock strokes and a koto line low down.
Colour 1
Cells 20:0 18:2 16:4 14:6 16:8 18:10 20:12 13:14
Colour 8
Cells 11:16 10:18 9:20 8:22 10:24 12:26 9:28 8:30
Colour 6
Cells 4:0 4:4 4:8 4:12 4:16 4:20 4:24 4:28
Colour 7
Cells 27:1 26:5 27:9 25:13 27:17 26:21 27:25 24:29
Colour 5
Cells 30:0 30:8 30:16 30:24
Colour 3
# The pointer rests on the swatches, whose hint the status bar shows.
xdotool mousemove --window "$Window" $((SwatchX + SwatchStep / 2)) $((SwatchY + 3 * SwatchStep + 20))
# Two redraws of the playhead's column after the last click.
sleep 1

mkdir -p "$(dirname "$Out")"
import -window "$Window" "$Out"
echo "$Out"
