#!/bin/sh
# Cross-builds "Tarsel Quenlo LV.dll", the simulated OvxApi.dll and the whole test suite
# for 32-bit Windows with MinGW-w64, then runs the suite under Wine through CTest.
# Usage: scripts/test-windows.sh [build directory, default build-win32] [ctest args...]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-win32}
if [ $# -gt 0 ]; then shift; fi

"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=Release
# The Wine prefix is made before the build, whose test discovery already runs programs.
"$root/cmake/wine-run.sh" "$build/wineprefix"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" "$@"
