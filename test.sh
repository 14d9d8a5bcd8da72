#!/usr/bin/env bash
# Builds LUMIGRID and runs every test: the full build (window tests offscreen, live-audio tests
# against a PulseAudio server started for the run), then the core libraries again under
# AddressSanitizer + UBSan and under ThreadSanitizer, and last the window's teardown and
# file-fault tests in a sanitized window build with the leak check. Every build treats a
# compiler warning as an error.
set -euo pipefail
source "$(dirname "$0")/tools/setup.sh"
source "$Root/tools/audio_servers.sh"
InstallMissing "${RunPackages[@]}" "${TestPackages[@]}"
Strict=(-DBUILD_TESTING=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
export QT_QPA_PLATFORM=offscreen
Jobs=$(nproc)

Build "$Root/build" "${Strict[@]}"
# The live-audio tests play into a PulseAudio server of this run's own, which is stopped however
# the run ends (the JACK tests start and stop servers of their own).
trap StopAudioServers EXIT
StartPulse
LUMIGRID_LIVE_AUDIO=1 ctest --test-dir "$Root/build" --output-on-failure -j "$Jobs"
StopAudioServers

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

# Last, the Debian package: built from the source tree, checked with lintian and the desktop
# entry and AppStream validators, and its programs, entry, icons and manual pages tried in an
# unpacked copy.
echo "== Debian package" >&2
"$Root/tools/check_package.sh"
