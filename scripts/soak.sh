#!/bin/sh
# A long soak on demand: scripts/soak.sh [SECONDS] (default 3600). Two simulated boards in
# real time at 32 M words/s together, logged with rotation; the early files go to
# /dev/null, the last one (about the last 20 s, in TMPDIR) is checked and removed. Builds
# the default preset's soak_test and runs it with TARSEL_SOAK_SECONDS.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-3600}
cmake --preset default >/dev/null
cmake --build build --target soak_test
TARSEL_SOAK_SECONDS=$seconds exec build/tests/soak/soak_test
