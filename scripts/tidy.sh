#!/bin/sh
# clang-tidy with the project's .clang-tidy over the driver (src/) and the simulated board
# (sim/), every warning an error. It reads the compile commands of the default preset's
# build (build/), configuring it first when they are missing.
# Usage: scripts/tidy.sh [file pattern...]  (regular expressions on the path; default
# src/ and sim/)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ ! -f build/compile_commands.json ]; then
    echo "== tidy: configuring the default preset for its compile commands"
    cmake --preset default >/dev/null
fi

if [ $# -eq 0 ]; then
    set -- "$root/src/" "$root/sim/"
fi
echo "== tidy: clang-tidy over $*"
# run-clang-tidy exits non-zero when any file has a finding, as WarningsAsErrors makes
# every warning an error.
if ! run-clang-tidy-14 -p build -quiet -j "${TARSEL_JOBS:-$(nproc)}" "$@"; then
    echo "tidy: clang-tidy found problems (above)" >&2
    exit 1
fi
echo "tidy: no findings"
