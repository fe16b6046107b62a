#!/bin/sh
# Reading a recording with frame counters (as `tarsel stream` writes it from a simulated
# board: bits 16-31 of each word count the frames) at memory speed: info, export to npy
# (float64 volts and --raw counts) and plot of the whole file against `cat FILE >
# /dev/null`, for one build of the tool or two side by side. The file is
# TARSEL_BENCH_READ_BYTES (default 1 GiB) of four channels at 100,000 S/s, +/-10 V, in the
# page cache. Each round times cat and then every command of each build in turn (A, B, A,
# B, ...); every figure is the best of TARSEL_BENCH_READ_RUNS (default 7) rounds, given
# beside cat's best as the command's time over cat's (1 = as fast as cat; the target is 2
# or less). Outputs go to /dev/null.
# Usage: bench/reading_counters.sh [TARSEL_B [TARSEL_A]]   (B defaults to build/'s tool)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
tool_b=${1:-$root/build/tools/tarsel/tarsel}
tool_a=${2:-}
bytes=${TARSEL_BENCH_READ_BYTES:-1073741824}
runs=${TARSEL_BENCH_READ_RUNS:-7}
dir=${TARSEL_BENCH_DIR:-$root/build-bench/bench-data}
mkdir -p "$dir"
work=$(mktemp -d "$dir/counters.XXXXXX")
file=$work/counters.tlog
trap 'rm -rf "$work"' EXIT INT TERM HUP

# The words: frame f of 4 channels carries f mod 65536 in bits 16-31 and a 14-bit sample
# (pseudo-random, so that every band and every volt differs) in bits 0-15, after the
# 40-byte header (signature 962016, 100000 S/s, 4 channels, 14 bits, +/-10 V).
cat >"$work/make.c" <<'EOF'
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
int main(int argc, char** argv) {
    static const unsigned char header[40] = {0xE0, 0xAD, 0x0E, 0, 0xA0, 0x86, 0x01, 0, 4, 0,
                                             0, 0, 14, 0, 0, 0, 10};
    static uint32_t words[1 << 16];
    unsigned long long total = strtoull(argv[1], 0, 10) / 4, done = 0;
    uint32_t x = 12345;
    fwrite(header, 1, sizeof header, stdout);
    while (done < total) {
        size_t n = 0;
        for (; n < sizeof words / sizeof words[0] && done < total; ++n, ++done) {
            x = x * 1103515245u + 12345u;
            const uint16_t sample = (uint16_t)(int16_t)((int)((x >> 8) & 0x3FFF) - 0x2000);
            words[n] = (uint32_t)((done / 4) & 0xFFFF) << 16 | sample;
        }
        if (fwrite(words, 4, n, stdout) != n) return 1;
    }
    return fflush(stdout) != 0;
}
EOF
cc -O2 -o "$work/make" "$work/make.c"
"$work/make" "$bytes" >"$file"

# Seconds of one run of a command.
seconds() {
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || echo "failed: $*" >&2
    end=$(date +%s.%N)
    echo "$start $end" | awk '{printf "%.4f", $2 - $1}'
}

names="info npy npy-raw plot"
run() {  # TOOL NAME
    case $2 in
        info) seconds "$1" info "$file" ;;
        npy) seconds "$1" export "$file" -f npy -o /dev/null ;;
        npy-raw) seconds "$1" export "$file" -f npy --raw -o /dev/null ;;
        plot) seconds "$1" plot "$file" --length 1e6 -o /dev/null ;;
    esac
}

echo "== reading a $bytes-byte file with frame counters ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
echo "B: $tool_b"
[ -z "$tool_a" ] || echo "A: $tool_a"
cat "$file" >/dev/null
results=$work/times
: >"$results"
for _ in $(seq "$runs"); do
    echo "cat - $(seconds cat "$file")" >>"$results"
    for tool in ${tool_a:+A} B; do
        path=$tool_b
        [ "$tool" = B ] || path=$tool_a
        for name in $names; do echo "$name $tool $(run "$path" "$name")" >>"$results"; done
    done
done
awk '
    { t = $3 + 0; k = $1 " " $2; if (!(k in best) || t < best[k]) best[k] = t; all[k] = all[k] " " $3 }
    END {
        c = best["cat -"]
        printf "%-22s %8.3f s   (runs:%s)\n", "cat FILE > /dev/null", c, all["cat -"]
        split("info npy npy-raw plot", names, " ")
        for (i = 1; i <= 4; ++i) for (j = 1; j <= 2; ++j) {
            tool = j == 1 ? "A" : "B"; k = names[i] " " tool
            if (!(k in best)) continue
            printf "%-10s %-11s %8.3f s %5.2f x cat   (runs:%s)\n", names[i], tool, best[k], best[k] / c, all[k]
        }
    }' "$results"
echo "info: tarsel info FILE; npy: export FILE -f npy -o /dev/null; npy-raw: the same --raw;"
echo "plot: plot FILE --length 1e6 -o /dev/null (every frame, min/max bands)"
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
