#!/bin/sh
# Every benchmark, with every figure printed: the platform's sleeps (bench_sleep, natively
# and the Windows build under Wine), cost per word (bench_cost), real time at 133 MB/s
# (bench_realtime: series of runs with direct I/O, buffered runs, a stalled pipe), the
# logging rate against the caller's ceiling and the disk (bench_logging), the simulated
# board's own cost (bench_sim), one board at 1.6 MB/s beside the floor, and the staging
# queue's memory and the stalls it holds (bench_memory, natively and under Wine). Installs what the
# build needs first (as root), or says what to install. Takes about 45 minutes and writes
# some 250 GB, one file at a time (every file is deleted again), to build-bench/bench-data
# or $TARSEL_BENCH_DIR, which must be on the disk to measure (not tmpfs).
# TARSEL_BENCH_LOG_BYTES sets the size of each long logging run and dd (default three
# times the kernel's dirty-page limit); TARSEL_BENCH_REALTIME_RUNS and
# TARSEL_BENCH_REALTIME_SECONDS the real-time series (default 10 runs of 60 s).
# TARSEL_BENCH_WINDOWS=0 leaves out the Windows build; TARSEL_BENCH_PYTHON=0 the Python
# package's reading benchmark (bench/python_read_bench.py), which also runs by hand.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

packages="cmake ninja-build g++ libbenchmark-dev libtomlplusplus-dev coreutils"
windows=${TARSEL_BENCH_WINDOWS:-1}
[ "$windows" = 0 ] || packages="$packages g++-mingw-w64-i686 wine wine32:i386"
missing=""
for package in $packages; do
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" = installed ] ||
        missing="$missing $package"
done
if [ -n "$missing" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "bench: missing packages:$missing; as root, run scripts/install-deps.sh" >&2
        exit 1
    fi
    "$root/scripts/install-deps.sh"
fi

build=$root/build-bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARSEL_BUILD_BENCH=ON \
    -DTARSEL_BUILD_TESTS=OFF -DTARSEL_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target bench_sleep bench_cost bench_logging bench_realtime bench_memory \
    bench_sim bench_frame_check
if [ "$windows" != 0 ]; then
    win32=$root/build-bench-win32
    cmake -S "$root" -B "$win32" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw32.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DTARSEL_BUILD_BENCH=ON -DTARSEL_BUILD_TESTS=OFF \
        -DTARSEL_BUILD_TOOLS=OFF >/dev/null
    cmake --build "$win32" --target bench_sleep bench_memory
    "$root/cmake/wine-run.sh" "$win32/wineprefix"
fi

TARSEL_BENCH_DIR=${TARSEL_BENCH_DIR:-$build/bench-data}
export TARSEL_BENCH_DIR
mkdir -p "$TARSEL_BENCH_DIR"
case $(stat -f -c %T "$TARSEL_BENCH_DIR") in
    tmpfs | ramfs) echo "bench: $TARSEL_BENCH_DIR is in memory; set TARSEL_BENCH_DIR to a directory on the disk" >&2
        exit 1 ;;
esac

echo "== machine"
uname -srm
grep -m1 'model name' /proc/cpuinfo
echo "cores: $(nproc), memory: $(free -h | awk '/^Mem:/ {print $2}'), load: $(cut -d' ' -f1-3 /proc/loadavg)"
df -h "$TARSEL_BENCH_DIR" | tail -1
echo "commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "started $(date -u '+%Y-%m-%d %H:%M UTC')"

echo
echo "== 5. Sleeps: $build/bench/bench_sleep"
"$build/bench/bench_sleep" 200
if [ "$windows" != 0 ]; then
    echo
    echo "== 5. Sleeps, the Windows build under Wine: $win32/bin/bench_sleep.exe"
    "$root/cmake/wine-run.sh" "$win32/wineprefix" "$win32/bin/bench_sleep.exe" 200
fi
echo
echo "== 3. Cost per word: $build/bench/bench_cost"
"$build/bench/bench_cost" --benchmark_color=false
echo
echo "== The simulated board's own cost at 133 MB/s: $build/bench/bench_sim"
"$build/bench/bench_sim"
echo
echo "== The tool's frame check beside a scan of the same words: $build/bench/bench_frame_check"
"$build/bench/bench_frame_check"
echo
echo "== 4. Real time: $build/bench/bench_realtime"
"$build/bench/bench_realtime"
echo
echo "== 4c. One board at the default board's 1.6 MB/s beside the floor: TARSEL_BENCH_REALTIME_MBS=1.6 $build/bench/bench_realtime"
TARSEL_BENCH_REALTIME_MBS=1.6 TARSEL_BENCH_REALTIME_RUNS=4 TARSEL_BENCH_REALTIME_SECONDS=30 \
    "$build/bench/bench_realtime"
echo
echo "== 7. Memory and stalls: $build/bench/bench_memory"
"$build/bench/bench_memory" "$TARSEL_BENCH_DIR"
if [ "$windows" != 0 ]; then
    echo
    echo "== 7. Memory and stalls, the Windows build under Wine: $win32/bin/bench_memory.exe"
    "$root/cmake/wine-run.sh" "$win32/wineprefix" "$win32/bin/bench_memory.exe" "$TARSEL_BENCH_DIR"
fi
echo
echo "== 1 and 2. Limits and logging rate: $build/bench/bench_logging"
"$build/bench/bench_logging"
# The default build's tool makes the recordings that the readers' benchmarks read.
cmake --preset default >/dev/null
cmake --build --preset default --target tarsel OvxApi
if [ "${TARSEL_BENCH_PYTHON:-1}" != 0 ]; then
    echo
    echo "== 6. Reading in Python: /usr/bin/python3 bench/python_read_bench.py"
    /usr/bin/python3 "$root/bench/python_read_bench.py"
fi
echo
echo "== Reading without frame counters: bench/reading.sh"
"$root/bench/reading.sh" "$root/build/tools/tarsel/tarsel"
echo
echo "== Reading with frame counters: bench/reading_counters.sh"
"$root/bench/reading_counters.sh" "$root/build/tools/tarsel/tarsel"
echo
echo "finished $(date -u '+%Y-%m-%d %H:%M UTC'), load: $(cut -d' ' -f1-3 /proc/loadavg)"
