#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds LUMIGRID (the program and the export tool) and starts it. A new build folder is made
# without the tests; one made with them (./test.sh, HACKING.md's loop) keeps them.
set -euo pipefail
source "$(dirname "$0")/tools/setup.sh"
InstallMissing "${RunPackages[@]}"
Options=()
[ -f "$Root/build/CMakeCache.txt" ] || Options=(-DBUILD_TESTING=OFF)
cmake -S "$Root" -B "$Root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${Options[@]}" >&2
cmake --build "$Root/build" --target lumigrid lumigrid-export >&2
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found. Without a desktop session, start it as: xvfb-run ./run.sh" >&2
  exit 1
fi
exec "$Root/build/lumigrid"
