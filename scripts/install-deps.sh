#!/bin/sh
# Installs what the builds and tests need on Debian: the native toolchain and libraries,
# Boost's headers (the panel's web server), chromium and Node.js for the browser tests,
# the 32-bit MinGW-w64 cross compilers, Wine with its 32-bit half (which needs the i386
# architecture), and what the packages are made and checked with (NSIS for the Windows
# installer, cmark-gfm for its HTML guides, help2man and dpkg-dev for the Debian package,
# lintian to check it). Safe to run again: it installs only what is missing. Run as root to
# install; otherwise it lists what is missing, says how to install it and exits 1.
set -eu

packages="cmake ninja-build g++ clang libclang-rt-14-dev clang-tidy-14 clang-format-14
nlohmann-json3-dev libhdf5-dev
libgtest-dev libgmock-dev libbenchmark-dev libtomlplusplus-dev libcli11-dev
gnuplot-nox python3-numpy python3-h5py python3-pytest python3-dask python3-distributed spin
libboost-dev chromium
g++-mingw-w64-i686 wine wine32:i386
nsis cmark-gfm help2man dpkg-dev fakeroot lintian"
# Node.js and npm run the panel's browser tests; a node of another source that is already
# on the PATH (with its npm) is taken as it is.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    packages="$packages nodejs npm"
fi

is_installed() {
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

need_i386=no
if [ "$(dpkg --print-architecture)" != i386 ] &&
    ! dpkg --print-foreign-architectures | grep -qx i386; then
    need_i386=yes
fi

missing=""
for package in $packages; do
    is_installed "$package" || missing="$missing $package"
done
missing=${missing# }

if [ -z "$missing" ] && [ "$need_i386" = no ]; then
    echo "install-deps: everything is installed"
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing:-none}" >&2
    echo "install-deps: as root, run:" >&2
    if [ "$need_i386" = yes ]; then
        echo "  dpkg --add-architecture i386" >&2
    fi
    echo "  apt-get update" >&2
    echo "  apt-get install -y $missing" >&2
    echo "install-deps: (or run this script as root: sudo $0)" >&2
    exit 1
fi

if [ "$need_i386" = yes ]; then
    dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
if [ -n "$missing" ]; then
    # shellcheck disable=SC2086 # one word per package
    apt-get install -y $missing
fi
echo "install-deps: done"
