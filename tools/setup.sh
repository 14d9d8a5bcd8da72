#!/usr/bin/env bash
# Shared by run.sh and test.sh: installs the Debian packages LUMIGRID needs when any is missing,
# then configures and builds the program into build/ (or the folder and options given).
set -euo pipefail

Packages=(build-essential cmake ninja-build pkg-config qt6-base-dev libfluidsynth-dev
  fluid-soundfont-gm librtmidi-dev libasound2-dev fonts-ipafont-gothic libgtest-dev
  clang libclang-rt-14-dev xvfb xauth xdotool imagemagick fluidsynth libpulse-dev libx11-dev)

InstallMissing() {
  local missing=()
  for p in "${Packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >&2
}

# Build DIR [cmake options...]: configure once, then build incrementally.
Build() {
  local dir=$1
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$Root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >&2
  fi
  cmake --build "$dir" >&2
}

Root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
InstallMissing
