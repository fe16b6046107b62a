#!/bin/sh
# Every benchmark, with every figure printed: cost per word (bench_cost), the design's bound
# and the logging rate against it and against dd (bench_logging), and 60 s in real time at
# 133 MB/s (bench_realtime). Installs what the build needs first (as root), or says what to
# install. Takes about twenty minutes and writes some 150 GB, one file at a time
# (every file is deleted again), to build-bench/bench-data or $TARSEL_BENCH_DIR.
# TARSEL_BENCH_LOG_BYTES sets the size of each long logging run (default three times the
# kernel's dirty-page limit), TARSEL_BENCH_REALTIME_SECONDS the real-time runs (default 60).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

packages="cmake ninja-build g++ libbenchmark-dev libtomlplusplus-dev coreutils"
missing=""
for package in $packages; do
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" = installed ] ||
        missing="$missing $package"
done
if [ -n "$missing" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "bench: missing packages:$missing; as root, run:" >&2
        echo "  apt-get update && apt-get install -y$missing" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    # shellcheck disable=SC2086 # one word per package
    apt-get install -y $missing
fi

build=$root/build-bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARSEL_BUILD_BENCH=ON \
    -DTARSEL_BUILD_TESTS=OFF -DTARSEL_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target bench_cost bench_logging bench_realtime

TARSEL_BENCH_DIR=${TARSEL_BENCH_DIR:-$build/bench-data}
export TARSEL_BENCH_DIR
mkdir -p "$TARSEL_BENCH_DIR"

echo "== machine"
uname -srm
grep -m1 'model name' /proc/cpuinfo
echo "cores: $(nproc), memory: $(free -h | awk '/^Mem:/ {print $2}'), load: $(cut -d' ' -f1-3 /proc/loadavg)"
df -h "$TARSEL_BENCH_DIR" | tail -1
echo "started $(date -u '+%Y-%m-%d %H:%M UTC')"

echo
echo "== 3. Cost per word: $build/bench/bench_cost"
"$build/bench/bench_cost" --benchmark_color=false
echo
echo "== 1 and 2. Bound and logging rate: $build/bench/bench_logging"
"$build/bench/bench_logging"
echo
echo "== 4. Real time: $build/bench/bench_realtime"
"$build/bench/bench_realtime"
echo
echo "finished $(date -u '+%Y-%m-%d %H:%M UTC'), load: $(cut -d' ' -f1-3 /proc/loadavg)"
