#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs program_figures on a virtual X display (Xvfb, 800 × 600 × 24) and a headless Wayland
# compositor (weston) of its own, so that the start figures are taken on a real X server and a
# real Wayland compositor as well as offscreen. Arguments go to program_figures.
#   bench/program_figures.sh [BUILD_DIR] [--runs N] [--seconds S] [--only start|cpu|timing|program]
set -euo pipefail
Build="$(dirname "$0")/../build"
if [ $# -gt 0 ] && [ -d "$1" ]; then
  Build="$1"
  shift
fi
source "$(dirname "$0")/../tools/weston.sh"
trap StopWeston EXIT
StartWeston
WAYLAND_DISPLAY="$WestonRuntime/$WestonSocket" \
  xvfb-run -a -s "-screen 0 800x600x24" "$Build/bench/program_figures" "$@"
