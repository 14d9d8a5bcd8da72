#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds LUMIGRID and runs every test: the full build (window tests offscreen, live-audio tests
# against a PulseAudio server started for the run, JACK tests on jackd servers of their own), the
# live-audio and JACK tests again on a PipeWire stack started for the run (pipewire-pulse,
# PipeWire's JACK), the program on a headless Wayland compositor, then the core libraries again
# under AddressSanitizer + UBSan and under ThreadSanitizer, the window's teardown and file-fault
# tests in a sanitized window build with the leak check, every command the documents show
# (tools/check_docs.sh, on the builds made here), and last the Debian package, built with its own
# flags and checked. Every build treats a compiler warning as an error.
set -euo pipefail
source "$(dirname "$0")/tools/setup.sh"
source "$Root/tools/audio_servers.sh"
source "$Root/tools/weston.sh"
InstallMissing "${RunPackages[@]}" "${TestPackages[@]}"
Strict=(-DBUILD_TESTING=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
export QT_QPA_PLATFORM=offscreen
Jobs=$(nproc)
# Every server this run starts is stopped by its process id however the run ends.
trap 'StopAudioServers; StopWeston' EXIT

Build "$Root/build" "${Strict[@]}"
# Every test; the live-audio tests play into a PulseAudio server of this run's own (a missing
# server fails them), the JACK tests start and stop jackd servers of their own, each test program
# in a /dev/shm of its own (testsupport/jack_testing.h), so that JACK's registry of eight servers
# is never shared however many run at once.
echo "== all tests; live audio on PulseAudio, JACK on jackd" >&2
StartPulse
LUMIGRID_LIVE_AUDIO=1 ctest --test-dir "$Root/build" --output-on-failure -j "$Jobs"
StopAudioServers

# The same live-audio and JACK tests on PipeWire: PulseAudio clients reach pipewire-pulse, and
# `pw-jack` gives the JACK tests PipeWire's JACK library, whose server they use as it runs
# (LUMIGRID_JACK_RUNNING) instead of starting jackd. One at a time: they share the server.
echo "== live audio on pipewire-pulse, JACK on PipeWire's JACK" >&2
StartPipeWire
LUMIGRID_LIVE_AUDIO=1 LUMIGRID_JACK_RUNNING=1 pw-jack \
  ctest --test-dir "$Root/build" --output-on-failure -L '^(live-audio|jack)$'
StopAudioServers

# The program on a Wayland compositor of this run's own (weston, headless, screenshots open).
echo "== the program on Wayland (headless weston)" >&2
StartWeston
LUMIGRID_WAYLAND_DISPLAY="$WestonRuntime/$WestonSocket" \
  ctest --test-dir "$Root/build" --output-on-failure -L '^wayland$'
StopWeston

echo "== core under AddressSanitizer + UBSan" >&2
Build "$Root/build-asan" "${Strict[@]}" -DLUMIGRID_CORE_ONLY=ON -DLUMIGRID_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$Root/build-asan" --output-on-failure -j "$Jobs"

echo "== core under ThreadSanitizer" >&2
Build "$Root/build-tsan" "${Strict[@]}" -DLUMIGRID_CORE_ONLY=ON -DLUMIGRID_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$Root/build-tsan" --output-on-failure -j "$Jobs"

# The window's teardown and its file commands under fault, with the leak check; only these two
# programs are built, since the sanitized window is the costly part.
echo "== window teardown and file faults under AddressSanitizer + LeakSanitizer" >&2
AppAsan="$Root/build-asan-app"
cmake -S "$Root" -B "$AppAsan" -G Ninja "${Strict[@]}" -DLUMIGRID_SANITIZE=address \
  -DCMAKE_BUILD_TYPE=Debug >&2
cmake --build "$AppAsan" --target teardown_test fault_injection_test >&2
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$AppAsan" --output-on-failure -R '^(teardown_test|fault_injection_test)$'

# Every command of README.md, HACKING.md, docs/ and the manual pages that can run here, on the
# builds above, with the servers each needs started for it; the others listed with the reason.
echo "== the documents' commands" >&2
"$Root/tools/check_docs.sh"

# Last, the Debian package: built from the source tree with dpkg-buildflags' flags and every
# warning as an error, checked with lintian and the desktop entry and AppStream validators, and
# its programs, entry, icons and manual pages tried in an unpacked copy.
echo "== Debian package" >&2
"$Root/tools/check_package.sh"
