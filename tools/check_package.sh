#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian package from the source tree (tools/package.sh), checks it with lintian and
# the desktop entry and AppStream validators, unpacks it into a temporary root and tries what it
# holds there: the packaged export tool, Link bridge and program, the desktop entry's names, the
# manual pages.
# Every check runs; the last line says PASS or FAIL with the failed checks. test.sh runs it at
# the end; it also runs alone. Exit status 0 when every check passed.
set -uo pipefail
source "$(dirname "$0")/setup.sh"
set +e
InstallMissing "${RunPackages[@]}" "${PackagePackages[@]}" || exit 1

Work=$(mktemp -d /tmp/lumigrid-check-package-XXXXXX)
ProgramPid=
Cleanup() {
  if [ -n "$ProgramPid" ]; then
    kill -KILL "$ProgramPid" 2>/dev/null
    wait "$ProgramPid" 2>/dev/null
  fi
  rm -rf "$Work"
}
trap Cleanup EXIT

Failed=()
Passed=0
# Check NAME COMMAND...: runs the command, its output shown, and counts it passed or failed.
Check() {
  local name=$1
  shift
  echo "== $name" >&2
  if "$@" >&2; then
    Passed=$((Passed + 1))
  else
    echo "FAILED: $name" >&2
    Failed+=("$name")
  fi
}
# Finish: the summary line, and the exit status.
Finish() {
  if [ ${#Failed[@]} -eq 0 ]; then
    echo "check_package: PASS ($Passed checks)"
    exit 0
  fi
  local list
  list=$(printf '%s; ' "${Failed[@]}")
  echo "check_package: FAIL (${#Failed[@]} of $((Passed + ${#Failed[@]})) checks: ${list%; })"
  exit 1
}

Version=$(sed -n 's/^project(LUMIGRID VERSION \([0-9.]*\) .*/\1/p' "$Root/CMakeLists.txt")
Arch=$(dpkg-architecture -qDEB_HOST_ARCH)

# Every package building or running needs is named in debian/control (build-essential is
# implied by every Debian build).
ControlNamesRunPackages() {
  local p missing=0
  for p in "${RunPackages[@]}"; do
    [ "$p" = build-essential ] && continue
    grep -Eq "(^|[ ,:])$p( |,|$)" "$Root/debian/control" || { echo "not in debian/control: $p"; missing=1; }
  done
  return $missing
}
Check "debian/control names the run packages" ControlNamesRunPackages

# The package is built with its own flags (dpkg-buildflags: -O2, -D_FORTIFY_SOURCE=2, ...) and
# every compiler warning as an error; its log is kept to find any other warning in it.
Out=$({ DEB_CXXFLAGS_APPEND=-Werror DEB_CFLAGS_APPEND=-Werror "$Root/tools/package.sh" \
  "$Work/out" 2>&1 1>&3 | tee "$Work/package.log" >&2; } 3>&1)
Deb="$Work/out/lumigrid_${Version}_$Arch.deb"
if [ -z "$Out" ] || [ ! -f "$Deb" ]; then
  Failed+=("tools/package.sh builds lumigrid_${Version}_$Arch.deb")
  Finish
fi
echo "== package: $Deb ($(stat -c %s "$Deb") bytes)" >&2
# No compiler, linker, debhelper or dpkg warning in the build (CMake's note of the variables
# debhelper sets for every CMake package is no "warning:").
NoBuildWarning() {
  ! grep -n 'warning:' "$Work/package.log"
}
Check "the package build gives no warning" NoBuildWarning
dpkg-deb -c "$Deb" >&2

# No error and no warning; an override in the package is there with its reason.
Lintian() {
  lintian --fail-on error,warning "$Work/out/lumigrid_${Version}_$Arch.changes"
}
Check "lintian" Lintian

Dest="$Work/root"
dpkg-deb -x "$Deb" "$Dest" || { Failed+=("dpkg-deb -x"); Finish; }
Desktop=$(find "$Dest/usr/share/applications" -name '*.desktop' 2>/dev/null)
AppId=$(basename "${Desktop:-none}" .desktop)
Metainfo="$Dest/usr/share/metainfo/$AppId.metainfo.xml"
echo "== application ID: $AppId" >&2

Check "one desktop entry" test "$(echo "$Desktop" | grep -c .)" -eq 1
Check "desktop-file-validate" desktop-file-validate "$Desktop"
# Pedantic hints are allowed; an error or a warning is not.
AppstreamValidate() {
  local report status
  report=$(appstreamcli validate --no-net --pedantic "$Metainfo" 2>&1)
  status=$?
  echo "$report"
  [ $status -eq 0 ] && ! echo "$report" | grep -Eq '^(E|W):'
}
Check "appstreamcli validate --no-net" AppstreamValidate

# The entry's Exec names a program the package installs, and its Icon the icons it installs at
# every size, each as large as its folder says.
DesktopKey() { sed -n "s/^$1=//p" "$Desktop" | head -n 1; }
ExecNamesPackagedProgram() {
  local exec
  exec=$(DesktopKey Exec)
  echo "Exec=$exec"
  [ "$exec" = lumigrid ] && [ -x "$Dest/usr/bin/$exec" ]
}
Check "desktop entry's Exec is in the package" ExecNamesPackagedProgram
IconNamesPackagedIcons() {
  local icon size file ok=0
  icon=$(DesktopKey Icon)
  echo "Icon=$icon"
  [ "$icon" = "$AppId" ] || ok=1
  for size in 16 32 48 64 128 256; do
    file="$Dest/usr/share/icons/hicolor/${size}x$size/apps/$icon.png"
    if [ "$(python3 -c 'import struct, sys
d = open(sys.argv[1], "rb").read(24)
print("%dx%d" % struct.unpack(">II", d[16:24]) if d[:8] == b"\x89PNG\r\n\x1a\n" else "not a PNG")' "$file" 2>&1)" != "${size}x$size" ]; then
      echo "no ${size}x$size PNG at $file"
      ok=1
    fi
  done
  return $ok
}
Check "desktop entry's Icon is in the package at 16 to 256 pixels" IconNamesPackagedIcons

# The metainfo names the entry, the programs the package installs, and the version and date of
# the changelog's newest entry.
MetainfoAgrees() {
  python3 - "$Metainfo" "$AppId" "$Dest/usr/bin" "$Version" \
    "$(date -u -d "$(dpkg-parsechangelog -l "$Root/debian/changelog" -S Date)" +%F)" <<'PY'
import os, sys
import xml.etree.ElementTree as ET
path, app_id, bindir, version, date = sys.argv[1:]
root = ET.parse(path).getroot()
problems = []
if root.findtext('id') != app_id:
    problems.append('id %r is not %r' % (root.findtext('id'), app_id))
if root.findtext('launchable') != app_id + '.desktop':
    problems.append('launchable %r is not %s.desktop' % (root.findtext('launchable'), app_id))
binaries = [b.text for b in root.iter('binary')]
for b in ['lumigrid', 'lumigrid-export', 'lumigrid-link']:
    if b not in binaries or not os.access(os.path.join(bindir, b), os.X_OK):
        problems.append('binary %s not provided or not installed' % b)
release = root.find('releases/release')
if release is None or release.get('version') != version or release.get('date') != date:
    problems.append('newest release %r is not version %s of %s (debian/changelog)'
                    % (None if release is None else release.attrib, version, date))
print('\n'.join(problems) or 'id, launchable, binaries, release %s of %s' % (version, date))
sys.exit(1 if problems else 0)
PY
}
Check "metainfo agrees with the package and the changelog" MetainfoAgrees

Export="$Dest/usr/bin/lumigrid-export"
Check "packaged lumigrid-export writes testdata/small.lgr as testdata/small.mid" \
  sh -c '"$1" "$2/testdata/small.lgr" "$3" && cmp "$3" "$2/testdata/small.mid"' sh \
  "$Export" "$Root" "$Work/small.mid"
Check "packaged lumigrid-export --help exits 0" sh -c '"$1" --help >/dev/null' sh "$Export"
ExportVersion() {
  local text
  text=$("$Export" --version)
  echo "$text"
  [ "$text" = "lumigrid-export $Version" ]
}
Check "packaged lumigrid-export --version says $Version" ExportVersion

# The packaged Link bridge: its help and version, and with no JACK server to bridge, a message
# and status 1. It gets a runtime folder of its own and a server name no server has, so it never
# meets a running server, and it ends before it would join a Link session.
Bridge="$Dest/usr/bin/lumigrid-link"
Check "packaged lumigrid-link --help exits 0" sh -c '"$1" --help >/dev/null' sh "$Bridge"
BridgeVersion() {
  local text
  text=$("$Bridge" --version)
  echo "$text"
  [ "$text" = "lumigrid-link $Version" ]
}
Check "packaged lumigrid-link --version says $Version" BridgeVersion
BridgeWithoutServer() {
  local runtime="$Work/link-runtime" text status
  mkdir -m 700 "$runtime"
  text=$(XDG_RUNTIME_DIR="$runtime" JACK_DEFAULT_SERVER="lumigrid-check-none-$$" \
    timeout 60 "$Bridge" 2>&1)
  status=$?
  echo "$text (status $status)"
  [ $status -eq 1 ] && echo "$text" | grep -q 'no JACK server'
}
Check "packaged lumigrid-link without a JACK server says so and exits 1" BridgeWithoutServer

# The packaged program starts offscreen and a SIGTERM ends it with status 0. It gets a runtime
# folder of its own, so it meets no audio server of another run.
ProgramRuns() {
  local runtime status
  runtime="$Work/runtime"
  mkdir -m 700 "$runtime"
  env -u PULSE_SERVER -u JACK_DEFAULT_SERVER XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=offscreen \
    "$Dest/usr/bin/lumigrid" &
  ProgramPid=$!
  # The SIGTERM comes once the program catches it (SigCgt in /proc, bit 15), however slowly it
  # starts; a minute without that is taken as a hang.
  local caught=0 mask
  for _ in $(seq 600); do
    kill -0 "$ProgramPid" 2>/dev/null || break
    mask=$(sed -n 's/^SigCgt:[[:space:]]*//p' "/proc/$ProgramPid/status" 2>/dev/null)
    [ -n "$mask" ] && (((0x$mask >> 14) & 1)) && caught=1 && break
    sleep 0.1
  done
  if ! kill -0 "$ProgramPid" 2>/dev/null; then
    wait "$ProgramPid"
    echo "the program ended by itself as it started, status $?"
    ProgramPid=
    return 1
  fi
  if [ "$caught" != 1 ]; then
    echo "the program did not take SIGTERM within a minute"
    return 1
  fi
  kill -TERM "$ProgramPid"
  for _ in $(seq 600); do
    kill -0 "$ProgramPid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$ProgramPid" 2>/dev/null; then
    echo "still running a minute after SIGTERM"
    return 1
  fi
  wait "$ProgramPid"
  status=$?
  ProgramPid=
  echo "exit status after SIGTERM: $status"
  [ $status -eq 0 ]
}
Check "packaged lumigrid starts offscreen and ends with 0 on SIGTERM" ProgramRuns

# Each manual page renders without a warning and with its NAME section.
ManRenders() {
  local page=$1 text
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$Work/man-warnings")
  echo "$text" | head -n 8
  [ ! -s "$Work/man-warnings" ] || { cat "$Work/man-warnings"; return 1; }
  echo "$text" | grep -q '^NAME'
}
for Page in lumigrid lumigrid-export lumigrid-link; do
  Check "man -l renders $Page(1)" ManRenders "$Dest/usr/share/man/man1/$Page.1.gz"
done

Check "README, HACKING and copyright in the doc folder" sh -c \
  'test -f "$1/README.md" && test -f "$1/HACKING.md" && test -f "$1/copyright"' sh \
  "$Dest/usr/share/doc/lumigrid"
# Every file and folder README.md and HACKING.md link to, by the very name they link to.
DocsThere() {
  local doc=$Dest/usr/share/doc/lumigrid page link ok=0
  for page in README.md HACKING.md; do
    for link in $(grep -o '](\(docs/\|[A-Z]*\.md\)[^)]*)' "$Root/$page" | sed 's/^](//; s/)$//' | sort -u); do
      if [ -e "$doc/$link" ]; then echo "$page: $link"; else echo "$page links to $link: not in the package"; ok=1; fi
    done
  done
  return $ok
}
Check "the documents README and HACKING link to in the doc folder" DocsThere

Finish
