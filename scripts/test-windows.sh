#!/bin/sh
# Cross-builds "Tarsel Quenlo LV.dll", the simulated OvxApi.dll and the whole test suite
# for 32-bit Windows with MinGW-w64, then runs the suite under Wine through CTest.
# Usage: scripts/test-windows.sh [build directory, default build-win32] [ctest args...]
# build-win32 is the win32 presets' own tree: configured, built and tested through them.
# Another directory is configured by the same configure preset (-B puts it there), then
# built and tested by its directory with the test preset's options, since a test preset
# always runs in its configure preset's tree.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-win32}
if [ $# -gt 0 ]; then shift; fi
# The presets are read from the source tree, so the script runs there; a relative build
# directory is the caller's.
case $build in
    /*) ;;
    *) build=$PWD/$build ;;
esac
cd "$root"

"$root/scripts/install-deps.sh"

cmake --preset win32 -B "$build"
# The Wine prefix is made before the build, whose test discovery already runs programs.
"$root/cmake/wine-run.sh" "$build/wineprefix"
if [ "$build" = "$root/build-win32" ]; then
    cmake --build --preset win32 -j "${TARSEL_JOBS:-$(nproc)}"
    ctest --preset win32 -j "${TARSEL_JOBS:-$(nproc)}" "$@"
else
    cmake --build "$build" -j "${TARSEL_JOBS:-$(nproc)}"
    ctest --test-dir "$build" --output-on-failure --no-tests=error -j "${TARSEL_JOBS:-$(nproc)}" "$@"
fi
