#!/bin/bash
# tarsel stream --keep-going against a disk that stops, measured for real: what the way back
# after "File Write too Slow " costs the transfer loop, and whether anything is lost beyond
# the gap.
#
#   bench/keep_going.sh [TOOL]      (TOOL: default build/tools/tarsel/tarsel)
#
# 1. The default simulated board (1.6 MB/s) for 35 s into a named pipe whose reader stops
#    for 13 s from 3 s on (longer than the 10 s the writer's queue holds).
# 2. A board at 120 MB/s (FIFO of 4,194,304 words, 140 ms) for 20 s into an ext4 image on a
#    loop device, frozen with fsfreeze from 5 s on for 2, 3 and 5 s (as root, where loop
#    devices can be made; otherwise said and left out).
#
# Each open of a log file is timed by a small preloaded wrapper (it calls the driver's own).
# TARSEL_KEEP_GOING_DRIVER names another build of the driver library to preload instead of
# the tool's, for a comparison. Files go to a temporary folder, removed at the end.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$root/build/tools/tarsel/tarsel}
[ -x "$tool" ] || { echo "keep_going: no tool at $tool (build the default preset first)" >&2; exit 2; }
work=$(mktemp -d /tmp/tarsel-keep-going.XXXXXX)
loop=""
cleanup() {
    if mountpoint -q "$work/mnt" 2>/dev/null; then
        fsfreeze -u "$work/mnt" 2>/dev/null
        umount "$work/mnt"
    fi
    [ -n "$loop" ] && losetup -d "$loop"
    rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/time_opens.c" <<'EOF'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}
int32_t Tarsel_Open_Log_File(const char* path, void* cluster) {
    static int32_t (*real)(const char*, void*);
    if (!real) real = (int32_t (*)(const char*, void*))dlsym(RTLD_NEXT, "Tarsel_Open_Log_File");
    const double start = now_ms();
    const int32_t result = real(path, cluster);
    fprintf(stderr, "open-timing: %s -> %d in %.3f ms\n", path, result, now_ms() - start);
    return result;
}
EOF
cc -shared -fPIC -O2 -o "$work/time_opens.so" "$work/time_opens.c" -ldl || exit 2
preload="$work/time_opens.so ${TARSEL_KEEP_GOING_DRIVER:-}"

# The frames between two files of one board with counters: what the gap is by the counters
# (modulo 65,536 frames).
cat >"$work/junction.py" <<'EOF'
import struct, sys
def ends(path, skip):
    data = open(path, "rb").read()[skip:]
    n = len(data) // 4
    return struct.unpack_from("<I", data, 0)[0] >> 16, struct.unpack_from("<I", data, (n - 1) * 4)[0] >> 16
_, last = ends(sys.argv[1], int(sys.argv[2]))
first, _ = ends(sys.argv[3], 40)
print(f"frames between the files by their counters: {(first - last - 1) % 65536} (mod 65536)")
EOF

# Summary of one run: the loop's cost of each open, the tool's count, and the check of the
# file logging went on in.
report() {
    local err=$1 out=$2 next=$3
    tr '\r' '\n' <"$err" | grep -E "logging resumed|words lost" | grep -v "^ *[0-9.]* s "
    echo "opens refused as busy: $(grep -c -- '-> 0 in' "$err"), the slowest in" \
        "$(grep -- '-> 0 in' "$err" | awk '{print $(NF-1)}' | sort -g | tail -1) ms"
    grep -- 'open-timing' "$err" | grep -v -- '-> 0 in' | sed 's/^open-timing: /open: /'
    grep -E "^(words|lost):" "$out"
    echo "$next: $("$tool" info --check "$next" | grep 'frame check')"
}

echo "== 1. a named pipe whose reader stops for 13 s, 1.6 MB/s"
mkfifo "$work/pipe.tlog"
python3 - "$work/pipe.tlog" "$work/piped.bin" <<'EOF' &
import sys, time
with open(sys.argv[1], "rb", buffering=0) as pipe, open(sys.argv[2], "wb") as out:
    start, paused = time.monotonic(), False
    while True:
        if not paused and time.monotonic() - start >= 3:
            time.sleep(13)
            paused = True
        data = pipe.read(1 << 20)
        if not data:
            break
        out.write(data)
EOF
sleep 0.5
env -u TARSEL_SIM_CONFIG LD_PRELOAD="$preload" "$tool" stream --seconds 35 --keep-going \
    -l "$work/pipe.tlog" >"$work/pipe.out" 2>"$work/pipe.err"
wait
report "$work/pipe.err" "$work/pipe.out" "$work/pipe-2.tlog"
piped=$((($(stat -c %s "$work/piped.bin") - 40) / 4))
next=$((($(stat -c %s "$work/pipe-2.tlog") - 40) / 4))
delivered=$(awk '/^words:/ {print $2}' "$work/pipe.out")
echo "read from the pipe $piped words, pipe-2.tlog $next; delivered $delivered:" \
    "$((delivered - piped - next)) words ($(((delivered - piped - next) / 4)) frames) in no file"
python3 "$work/junction.py" "$work/piped.bin" 40 "$work/pipe-2.tlog"

echo "== 2. an ext4 volume frozen for 2, 3 and 5 s, 120 MB/s"
if [ "$(id -u)" != 0 ] || ! command -v fsfreeze >/dev/null; then
    echo "left out: it needs root and fsfreeze"
    exit 0
fi
truncate -s 12G "$work/ext4.img" && mkfs.ext4 -q -F "$work/ext4.img" &&
    loop=$(losetup -f --show "$work/ext4.img") && mkdir -p "$work/mnt" &&
    mount "$loop" "$work/mnt" || { echo "left out: no loop device could be mounted here"; exit 0; }
cat >"$work/fast.toml" <<'EOF'
clock = "realtime"
[[board]]
channels = 0xF
rate = { numerator = 1, denominator = 1, divisor_a = 1, divisor_b = 4 }
fifo_depth = 4194304
signals = [ { kind = "constant", offset = 1 }, { kind = "constant", offset = 2 },
            { kind = "constant", offset = 3 }, { kind = "constant", offset = 4 } ]
EOF
for freeze in 2 3 5; do
    echo "-- frozen for $freeze s"
    rm -f "$work"/mnt/f*
    TARSEL_SIM_CONFIG="$work/fast.toml" LD_PRELOAD="$preload" "$tool" stream --seconds 20 \
        --keep-going -l "$work/mnt/f.tlog" >"$work/fast.out" 2>"$work/fast.err" &
    pid=$!
    sleep 5
    fsfreeze -f "$work/mnt"
    sleep "$freeze"
    fsfreeze -u "$work/mnt"
    wait $pid
    report "$work/fast.err" "$work/fast.out" "$work/mnt/f-2.tlog"
    python3 "$work/junction.py" "$work/mnt/f.tlog" 40 "$work/mnt/f-2.tlog"
done
