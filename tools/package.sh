#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian package lumigrid_<version>_amd64.deb from a copy of the source tree (the
# files git tracks or would track, with their changes; never the build folders) made afresh as
# OUT_DIR/lumigrid-VERSION, OUT_DIR being by default a new folder under /tmp, and prints OUT_DIR,
# which then holds the package. The tree itself is left untouched. The version is the one project() names in CMakeLists.txt, and debian/changelog must
# have an entry for it.
#   tools/package.sh [OUT_DIR]
set -euo pipefail
source "$(dirname "$0")/setup.sh"
InstallMissing "${RunPackages[@]}" "${PackagePackages[@]}"

Version=$(sed -n 's/^project(LUMIGRID VERSION \([0-9.]*\) .*/\1/p' "$Root/CMakeLists.txt")
ChangelogVersion=$(dpkg-parsechangelog -l "$Root/debian/changelog" -S Version)
if [ -z "$Version" ] || [ "$ChangelogVersion" != "$Version" ]; then
  echo "debian/changelog is at version '$ChangelogVersion' but CMakeLists.txt at '$Version':" \
    "add a changelog entry for the new version (dch -v $Version)" >&2
  exit 1
fi

Out=${1:-$(mktemp -d /tmp/lumigrid-package-XXXXXX)}
mkdir -p "$Out"
Out=$(cd "$Out" && pwd)
Source="$Out/lumigrid-$Version"
rm -rf "$Source"
mkdir "$Source"
if git -C "$Root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$Root" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf -) | tar -xf - -C "$Source"
else
  tar -C "$Root" --exclude='./build' --exclude='./build-*' -cf - . | tar -xf - -C "$Source"
fi

# A failed build leaves the copy for a look; a good one removes it, its objects being of no use.
echo "== building lumigrid $Version in $Source" >&2
(cd "$Source" && dpkg-buildpackage -b -us -uc) >&2
rm -rf "$Source"
Deb="$Out/lumigrid_${Version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb"
[ -f "$Deb" ] || { echo "no package at $Deb" >&2; exit 1; }
echo "$Out"
