#!/bin/sh
# Runs the call-sequence fuzzer.
#   run_fuzz.sh FUZZER SECONDS WORKDIR [keep]
#       fuzzes for SECONDS over the seed corpus and the regression inputs, with one worker
#       process per core (at least 2, at most 8: an input spends most of its time in the
#       driver's sleeps). New inputs go to WORKDIR/corpus, which starts afresh from the
#       seeds unless "keep" is given; a run with "keep" goes on past crashes.
#   run_fuzz.sh FUZZER regressions WORKDIR
#       runs each regression input once.
# A crash, a leak, a hang (30 s for one input) or a broken invariant fails the run; the
# input that did it is left in WORKDIR (crash-*, timeout-*, leak-*).
# TARSEL_FUZZ_SET names another fuzzer's seeds and regression inputs by their folders'
# prefix: "read-" takes read-corpus/ and read-regressions/ (the readers of recordings,
# whose inputs keep a core busy: two workers unless TARSEL_FUZZ_JOBS says otherwise).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
prefix=${TARSEL_FUZZ_SET:-}
fuzzer=$1
what=$2
work=$3
mkdir -p "$work/tmp"
# The fuzzer's log files go to the work folder, on the build's disk (direct writes where it
# takes them), and what a crashed run leaves stays there.
export TMPDIR="$work/tmp"

# The regression inputs: every file of regressions/ but its README.
regressions() {
    for input in "$here/${prefix}regressions"/*; do
        [ -f "$input" ] && [ "$(basename "$input")" != README.md ] && echo "$input"
    done
    return 0
}

if [ "$what" = regressions ]; then
    inputs=$(regressions)
    if [ -z "$inputs" ]; then
        echo "SKIPPED: no regression inputs in $here/${prefix}regressions"
        exit 77
    fi
    # shellcheck disable=SC2086 # one path per word; the names have no blanks
    exec "$fuzzer" -timeout=30 -rss_limit_mb=4096 -artifact_prefix="$work/" $inputs
fi

if [ "${4:-}" != keep ] || [ ! -d "$work/corpus" ]; then
    rm -rf "$work/corpus"
    mkdir -p "$work/corpus"
    cp "$here/${prefix}corpus"/* "$work/corpus/"
fi
for input in $(regressions); do cp "$input" "$work/corpus/"; done
cores=$(nproc 2>/dev/null || echo 2)
[ -n "$prefix" ] && cores=2
workers=${TARSEL_FUZZ_JOBS:-$cores}
[ "$workers" -lt 2 ] && workers=2
[ "$workers" -gt 8 ] && workers=8
echo "fuzz: $what s with $workers workers over $(ls "$work/corpus" | wc -l) inputs"
# A long run ("keep") goes on past what it finds, to collect every finding of its time.
goon=
[ "${4:-}" = keep ] && goon="-ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1"
# shellcheck disable=SC2086 # the flags are words of their own
exec "$fuzzer" -fork="$workers" -max_total_time="$what" -timeout=30 -rss_limit_mb=4096 $goon \
    -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus"
