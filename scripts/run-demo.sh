#!/bin/sh
# The main job: a streaming acquisition from the simulated board into a log file and its
# sidecar, then the log file's summary and a plot of it. Installs what is missing first (as root).
# The output goes to demo-output/ (or $TARSEL_DEMO_DIR); TARSEL_SIM_CONFIG, when set,
# names another simulator configuration (see sim/examples/).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
cmake --preset default >/dev/null
cmake --build --preset default --target tarsel
out=${TARSEL_DEMO_DIR:-$root/demo-output}
mkdir -p "$out"
tool=$root/build/tools/tarsel/tarsel

echo "== tarsel list"
"$tool" list
# --force: a run of the demo replaces the recording of the run before.
echo "== tarsel stream --seconds 3 --log $out/demo.tlog --force"
"$tool" stream --seconds 3 --log "$out/demo.tlog" --force
echo "== the sidecar $out/demo.tlog.json"
cat "$out/demo.tlog.json"
echo "== tarsel info $out/demo.tlog"
"$tool" info --check "$out/demo.tlog"
echo "== tarsel plot $out/demo.tlog -o $out/demo.png"
"$tool" plot "$out/demo.tlog" -o "$out/demo.png"
echo "run-demo: log file $out/demo.tlog, sidecar $out/demo.tlog.json, plot $out/demo.png"
