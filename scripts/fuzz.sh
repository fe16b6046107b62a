#!/bin/sh
# A longer run of the call-sequence fuzzer, on demand: scripts/fuzz.sh [SECONDS]
# (default 3600). Builds the fuzz preset (clang, libFuzzer, AddressSanitizer, UBSan) and
# fuzzes with one worker per core (TARSEL_FUZZ_JOBS to choose), keeping what it finds in
# build-fuzz/fuzz-long/corpus from one run to the next. An input that crashes is left in
# build-fuzz/fuzz-long/ (crash-*); once the fault is mended, copy it to
# tests/fuzz/regressions/ under a name that says what it was.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-3600}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
TARSEL_FUZZ_JOBS=${TARSEL_FUZZ_JOBS:-$(nproc)} exec sh tests/fuzz/run_fuzz.sh \
    build-fuzz/tests/fuzz/call_sequence_fuzzer "$seconds" build-fuzz/fuzz-long keep
