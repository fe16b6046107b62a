#!/bin/sh
# The main job: a streaming acquisition from the simulated board into a log file, then the
# log file's summary and a plot of it. Installs what is missing first (as root).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
cmake --preset default >/dev/null
cmake --build build
out=${TARSEL_DEMO_DIR:-$root/demo-output}
mkdir -p "$out"
tool=$root/build/tools/tarsel/tarsel
if [ ! -x "$tool" ]; then
    echo "run-demo: the tarsel tool is not built yet; the driver and simulator are:"
    ls "$root/build/src/libtarsel_quenlo_lv.so" "$root/build/sim/libOvxApi.so"
    exit 0
fi
"$tool" list
"$tool" stream --seconds 3 --log "$out/demo.tlog"
"$tool" info "$out/demo.tlog"
"$tool" plot "$out/demo.tlog" -o "$out/demo.png"
echo "run-demo: log file $out/demo.tlog, plot $out/demo.png"
