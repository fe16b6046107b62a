#!/bin/sh
# Two builds side by side, alternating A B A B in one session: the driver's CPU at 133 MB/s
# and at 1.6 MB/s (bench_realtime, one board, TARSEL_BENCH_REALTIME_MBS; the newer build
# prints the floor of its runs beside), both with the simulator of build B, and the csv
# export of bench/reading.sh's 1 GiB file of random words (with --raw too), from the page
# cache. A and B are Release build trees with -DTARSEL_BUILD_BENCH=ON for bench_realtime
# (as scripts/bench.sh makes build-bench) and default build trees for tarsel; either part
# is left out when a tree lacks its program. TARSEL_BENCH_COMPARE_SECONDS sets each
# real-time run's length (default 20).
# Usage: bench/compare.sh A_BENCH_TREE B_BENCH_TREE [A_TOOL_TREE B_TOOL_TREE]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { echo "usage: $0 A_BENCH_TREE B_BENCH_TREE [A_TOOL_TREE B_TOOL_TREE]" >&2; exit 2; }
seconds=${TARSEL_BENCH_COMPARE_SECONDS:-20}
TARSEL_BENCH_DIR=${TARSEL_BENCH_DIR:-$root/build-bench/bench-data}
export TARSEL_BENCH_DIR
mkdir -p "$TARSEL_BENCH_DIR"
echo "== A: $1, B: $2 ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
for mbs in 133 1.6; do
    for round in 1 2; do
        for which in A B; do
            if [ $which = A ]; then tree=$1; else tree=$2; fi
            echo "=== $which round $round at $mbs MB/s"
            LD_LIBRARY_PATH=$2/sim TARSEL_BENCH_REALTIME_MBS=$mbs TARSEL_BENCH_REALTIME_RUNS=1 \
                TARSEL_BENCH_REALTIME_SECONDS=$seconds "$tree/bench/bench_realtime" |
                grep -E "CPU, share|floor|lossless;|REPORTED"
        done
    done
done
[ $# -ge 4 ] || exit 0
file=$TARSEL_BENCH_DIR/no-counters.tlog
trap 'rm -f "$file"' EXIT INT TERM HUP
printf '\340\255\016\000\240\206\001\000\004\000\000\000\016\000\000\000\012\000\000\000' >"$file"
printf '\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000' >>"$file"
head -c 1073741824 /dev/urandom >>"$file"
cat "$file" >/dev/null
for round in 1 2; do
    for which in A B; do
        if [ $which = A ]; then tree=$3; else tree=$4; fi
        for raw in "" --raw; do
            start=$(date +%s.%N)
            "$tree/tools/tarsel/tarsel" export "$file" $raw -o /dev/null >/dev/null 2>&1
            end=$(date +%s.%N)
            echo "$which round $round: tarsel export FILE $raw -o /dev/null (csv): $(echo "$start $end" | awk '{printf "%.2f", $2 - $1}') s"
        done
    done
done
start=$(date +%s.%N)
cat "$file" >/dev/null
end=$(date +%s.%N)
echo "cat FILE > /dev/null: $(echo "$start $end" | awk '{printf "%.3f", $2 - $1}') s"
