#!/bin/sh
# Cross-builds "Tarsel Quenlo LV.dll", the simulated OvxApi.dll and the whole test suite
# for 32-bit Windows with MinGW-w64, then runs the suite under Wine through CTest.
# Usage: scripts/test-windows.sh [build directory, default build-win32] [ctest args...]
# Every build directory gets the win32 presets' settings: build-win32 is the presets' own
# tree; another directory is configured by the same configure preset (-B puts it there),
# built by its directory and tested by the same test preset (--test-dir points it there).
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
    cmake --build --preset win32
else
    cmake --build "$build"
fi
ctest --preset win32 --test-dir "$build" -j "$(nproc)" "$@"
