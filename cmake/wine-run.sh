#!/bin/sh
# Runs a Windows console program under Wine with no display: the test runner's emulator
# for the Windows cross build. Usage: wine-run.sh PREFIX [PROGRAM [ARGS...]]; without a
# program it only makes sure that the prefix exists and its Wine session runs.
# The Wine prefix lives in the build directory; the first run creates it, once, under a
# lock, so that parallel test runs do not race on it.
set -e
prefix=$1
shift
case $prefix in
    /*) ;;
    *) prefix=$PWD/$prefix ;;
esac

export WINEPREFIX="$prefix"
export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer prompts, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$WINEPREFIX"
(
    flock 9
    if [ ! -f "$WINEPREFIX/.tarsel-ready" ]; then
        wineboot --init >"$WINEPREFIX/wineboot.log" 2>&1 9>&- || {
            cat "$WINEPREFIX/wineboot.log" >&2
            exit 1
        }
        wineserver --wait 9>&-
        touch "$WINEPREFIX/.tarsel-ready"
    fi
    # The first program of a Wine session starts the session's service processes, and they
    # keep that program's stderr open until the session ends; under a test runner that
    # makes the first test wait for the last. So a session is started here, with its own
    # output going nowhere, and kept for a few seconds after its last program.
    # (Nothing started here may keep the lock's descriptor.)
    if wineserver -p10 </dev/null >/dev/null 2>&1 9>&-; then
        wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
    fi
) 9>"$WINEPREFIX.lock"

if [ $# -eq 0 ]; then exit 0; fi
exec wine "$@"
