#!/bin/sh
# Runs a Windows console program under Wine with no display: the test runner's emulator
# for the Windows cross build. Usage: wine-run.sh PREFIX [PROGRAM [ARGS...]]; without a
# program it only makes sure that the prefix exists.
# The Wine prefix lives in the build directory; the first run creates it, once, under a
# lock, so that parallel test runs do not race on it.
set -e
prefix=$1
shift
case $prefix in
    /*) ;;
    *) prefix=$PWD/$prefix ;;
esac

export WINEPREFIX="${WINEPREFIX:-$prefix}"
export WINEARCH="${WINEARCH:-win32}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer prompts, no desktop menu entries.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"
unset DISPLAY WAYLAND_DISPLAY

if [ ! -f "$WINEPREFIX/.tarsel-ready" ]; then
    mkdir -p "$WINEPREFIX"
    (
        flock 9
        if [ ! -f "$WINEPREFIX/.tarsel-ready" ]; then
            wineboot --init >"$WINEPREFIX/wineboot.log" 2>&1 || {
                cat "$WINEPREFIX/wineboot.log" >&2
                exit 1
            }
            wineserver --wait
            touch "$WINEPREFIX/.tarsel-ready"
        fi
    ) 9>"$WINEPREFIX.lock"
fi

[ $# -eq 0 ] && exit 0
exec wine "$@"
