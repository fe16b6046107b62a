#!/bin/sh
# Reading a recording without frame counters (a real board's, as a LabVIEW program writes
# it, no sidecar) at the disk's speed: info, plot of the whole file and export against
# `cat FILE > /dev/null`, over a file of TARSEL_BENCH_READ_BYTES (default 1 GiB) of random
# words, so that bits 16-31 carry no counter. Every figure is the best of
# TARSEL_BENCH_READ_RUNS (default 5) runs with the file in the page cache, beside cat's
# best in the same rounds; the ratio is cat's time over the command's (1 = as fast as cat,
# the target is 0.5 or more). Outputs go to /dev/null, so that what is timed is the
# reading and converting, not a disk's writing. Usage: bench/reading.sh [TARSEL]
# Its sibling bench/reading_counters.sh reads a recording with frame counters (as `tarsel
# stream` writes it) the same way, and compares two builds of the tool in the same rounds.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
tarsel=${1:-$root/build/tools/tarsel/tarsel}
bytes=${TARSEL_BENCH_READ_BYTES:-1073741824}
runs=${TARSEL_BENCH_READ_RUNS:-5}
dir=${TARSEL_BENCH_DIR:-$root/build-bench/bench-data}
mkdir -p "$dir"
file=$dir/no-counters.tlog
trap 'rm -f "$file"' EXIT INT TERM HUP

# The header: signature 962016, 100000 S/s, 4 channels, 14 bits, +/-10 V.
printf '\340\255\016\000\240\206\001\000\004\000\000\000\016\000\000\000\012\000\000\000' >"$file"
printf '\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000' >>"$file"
head -c "$bytes" /dev/urandom >>"$file"

# Seconds of the best of the runs of a command.
best() {
    best=""
    for _ in $(seq "$runs"); do
        start=$(date +%s.%N)
        "$@" >/dev/null 2>&1
        end=$(date +%s.%N)
        best=$(echo "$start $end ${best:-1e9}" | awk '{t = $2 - $1; print (t < $3 ? t : $3)}')
    done
    echo "$best"
}

echo "== reading a $bytes-byte file without frame counters ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
cat "$file" >/dev/null
cat_s=$(best cat "$file")
printf '%-60s %8.3f s\n' "cat FILE > /dev/null" "$cat_s"
report() {
    name=$1
    shift
    seconds=$(best "$@")
    printf '%-60s %8.3f s  %5.2f x cat\n' "$name" "$seconds" "$(echo "$cat_s $seconds" | awk '{print $1 / $2}')"
}
report "tarsel info FILE" "$tarsel" info "$file"
report "tarsel plot FILE --length 1e6 -o /dev/null (whole file)" "$tarsel" plot "$file" --length 1e6 -o /dev/null
report "tarsel export FILE -f npy --raw -o /dev/null" "$tarsel" export "$file" -f npy --raw -o /dev/null
report "tarsel export FILE -f npy -o /dev/null (float64 volts)" "$tarsel" export "$file" -f npy -o /dev/null
report "tarsel export FILE --length 10 -o /dev/null (csv, 10 s: 1/67 of it)" "$tarsel" export "$file" --length 10 -o /dev/null
report "tarsel export FILE -o /dev/null (csv, every row)" "$tarsel" export "$file" -o /dev/null
report "tarsel export FILE --raw -o /dev/null (csv of counts, every row)" "$tarsel" export "$file" --raw -o /dev/null
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
