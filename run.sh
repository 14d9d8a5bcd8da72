#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds LUMIGRID (the program and the export tool, no tests) and starts it.
set -euo pipefail
source "$(dirname "$0")/tools/setup.sh"
InstallMissing "${RunPackages[@]}"
Build "$Root/build" -DBUILD_TESTING=OFF
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found. Without a desktop session, start it as: xvfb-run ./run.sh" >&2
  exit 1
fi
exec "$Root/build/lumigrid"
