#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Shared by run.sh, test.sh and tools/fuzz.sh: the Debian packages each of them needs, installed
# when any is missing, and the configure + build step.
set -euo pipefail

# What building and running the program need; run.sh installs only these. libjack-jackd2-dev is
# named beside librtmidi-dev so that one install picks it for RtMidi's JACK headers; left to itself
# apt takes the older libjack-dev, which a later jackd2 install would remove with librtmidi-dev.
# ableton-link-dev is the Link library lumigrid-link is built with (header-only).
RunPackages=(build-essential cmake ninja-build pkg-config qt6-base-dev libfluidsynth-dev
  fluid-soundfont-gm librtmidi-dev libjack-jackd2-dev libasound2-dev libpulse-dev
  fonts-ipafont-gothic qt6-translations-l10n libsndfile1-dev ableton-link-dev)
# What test.sh adds: GoogleTest, and the virtual display, input driver, screenshots and the
# command-line synthesizer used to try the program and to run the benchmarks, the JACK server
# the JACK port's tests run on the dummy backend (with jack_transport among its tools) and
# jack_midi_clock, which turns the transport into MIDI clock for the sync tests and bench, the
# PulseAudio server the live-audio tests play into and record from, the PipeWire stack they run
# on again (with its PulseAudio and JACK layers and the session bus it needs), the headless
# Wayland compositor and Qt's Wayland plugin the program is tried on, the X client headers of the
# benchmark that records the sound against the screen, sndfile-info to look into the sound files
# the export tool writes, the accessibility bus and Python's AT-SPI client that walk the
# program as a screen reader does; LinkHut, a Link peer for lumigrid-link's test and bench, and
# the ip tool that sets up the network namespaces they run in; the screen reader itself with
# its speech (Orca, Speech Dispatcher with its espeak-ng module); Ardour, whose MIDI clock a
# test follows (headless, through ardour7-lua); and for the commands of the
# documents that tools/check_docs.sh runs: aconnect (ALSA's sequencer), PulseAudio's JACK sink,
# and clang-format for the house style.
TestPackages=(libgtest-dev xvfb xauth xdotool imagemagick fluidsynth jackd2 jack-midi-clock
  ableton-link-utils iproute2
  pulseaudio pulseaudio-utils pipewire pipewire-bin pipewire-pulse pipewire-jack wireplumber dbus
  weston qt6-wayland libx11-dev sndfile-programs at-spi2-core python3-gi gir1.2-atspi-2.0
  python3-pyatspi alsa-utils pulseaudio-module-jack clang-format orca speech-dispatcher
  speech-dispatcher-espeak-ng espeak-ng python3-speechd ardour)
# What tools/fuzz.sh adds: clang with its fuzzer and sanitizer runtime (about 210 MB).
FuzzPackages=(clang libclang-rt-14-dev)
# What tools/package.sh adds to build the Debian package, and what the package's check in test.sh
# adds to look into it: the Debian package checker, the desktop entry and AppStream validators
# and man.
PackagePackages=(debhelper dpkg-dev lintian desktop-file-utils appstream man-db)

# InstallMissing PACKAGE...: installs those not installed yet (with sudo when not root).
InstallMissing() {
  local missing=()
  for p in "$@"; do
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

# Build DIR [cmake options...]: configures with the options given (every time, so that a folder
# made by another script takes them), then builds incrementally.
Build() {
  local dir=$1
  shift
  cmake -S "$Root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >&2
  cmake --build "$dir" >&2
}

Root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# CMake cannot configure a source or build folder whose path holds a ';' (its list separator) or
# a '#', and it drops compile definitions holding characters its generators cannot quote. A
# checkout whose path has anything beyond letters, digits and "._+-/" is therefore built through
# a link of a plain name to it, made for this user and this path, kept for the next builds.
if [[ "$Root" =~ [^A-Za-z0-9._+/-] ]]; then
  PlainRoot="/tmp/lumigrid-src-$(id -u)-$(printf '%s' "$Root" | sha256sum | cut -c1-16)"
  if [ "$(readlink "$PlainRoot" 2>/dev/null)" != "$Root" ]; then
    rm -f "$PlainRoot" 2>/dev/null
    ln -s "$Root" "$PlainRoot" || { echo "cannot make the link $PlainRoot to $Root" >&2; exit 1; }
  fi
  Root=$PlainRoot
fi
