#!/bin/sh
# A long soak on demand: scripts/soak.sh [SECONDS] (default 3600 for each case). Two
# simulated boards in real time at 32 M words/s together, logged with rotation into named
# pipes that the soak reads back; once quiet and once beside one busy thread per core less
# one at the idle scheduling class. TARSEL_SOAK_LOAD=same puts the busy threads at the
# caller's own priority: the soak then fails, with every kind of word counted, as soon as
# a board's FIFO loses words. Builds the default preset's soak_test and runs it with
# TARSEL_SOAK_SECONDS; further arguments go to the test program (e.g. --gtest_filter=*Busy*).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-3600}
[ $# -gt 0 ] && shift
cmake --preset default >/dev/null
cmake --build --preset default --target soak_test
TARSEL_SOAK_SECONDS=$seconds exec build/tests/soak/soak_test "$@"
