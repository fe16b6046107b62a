#!/bin/sh
# Makes the packages from this source tree, with nothing fetched: the Windows installer
# (NSIS) from the 32-bit Windows build (build-win32/) and the Debian package (CPack) from
# the release build (build-release/), both copied into out/:
#   out/tarsel-VERSION-win32-setup.exe   out/tarsel_VERSION-1_ARCH.deb
# Usage: scripts/package.sh [windows] [debian]   (default: both)
# Installs what is missing first (as root), or says what to install.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"

what=${*:-windows debian}
jobs=${TARSEL_JOBS:-$(nproc)}
mkdir -p "$root/out"
for package in $what; do
    case $package in
        windows)
            echo "== package: Windows installer"
            cmake --preset win32 >/dev/null
            cmake --build --preset win32 -j "$jobs" --target installer
            version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win32/CMakeCache.txt)
            cp "build-win32/tarsel-$version-win32-setup.exe" out/
            echo "package: out/tarsel-$version-win32-setup.exe"
            ;;
        debian)
            echo "== package: Debian package"
            cmake --preset release >/dev/null
            cmake --build --preset release -j "$jobs"
            (cd build-release && cpack -G DEB)
            version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-release/CMakeCache.txt)
            deb=tarsel_$version-1_$(dpkg --print-architecture).deb
            cp "build-release/$deb" out/
            echo "package: out/$deb"
            ;;
        *) echo "package: unknown package $package (windows, debian)" >&2; exit 2 ;;
    esac
done
