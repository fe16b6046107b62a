#!/bin/sh
# Replaces the copy of uPlot that tarsel panel builds in (tools/tarsel/panel/page/vendor) by the
# version that tools/tarsel/panel/page/package-lock.json pins: change the version in its
# package.json, run `npm install` there once to update the lock file, then this script.
# The build itself never fetches anything.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/tools/tarsel/panel/page"
npm ci --no-audit --no-fund
cp node_modules/uplot/dist/uPlot.iife.min.js node_modules/uplot/dist/uPlot.min.css vendor/
cp node_modules/uplot/LICENSE vendor/uPlot.LICENSE
echo "update-uplot: vendor/ now holds uPlot $(node -p 'require("./node_modules/uplot/package.json").version')"
