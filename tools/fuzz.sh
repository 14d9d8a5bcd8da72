#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the libFuzzer target (clang, core libraries only, into build-fuzz/) and runs it:
#   tools/fuzz.sh [RUNS]   (default 100000 inputs)
# The run starts from the corpus in testdata/fuzz; inputs it finds that add coverage go to a
# scratch folder, whose path it prints, never into testdata/fuzz.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
Runs=${1:-100000}
InstallMissing build-essential cmake ninja-build libgtest-dev "${FuzzPackages[@]}"
Build "$Root/build-fuzz" -DCMAKE_CXX_COMPILER=clang++ -DLUMIGRID_CORE_ONLY=ON -DLUMIGRID_FUZZ=ON
New=$(mktemp -d "${TMPDIR:-/tmp}/lumigrid-fuzz-XXXXXX")
echo "New inputs go to $New" >&2
"$Root/build-fuzz/testsupport/export_fuzz" -runs="$Runs" -max_len=8192 "$New" "$Root/testdata/fuzz"
