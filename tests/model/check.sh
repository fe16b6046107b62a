#!/bin/sh
# Checks the hand-over model with Spin: the protocol as the driver runs it must keep every
# property, and each variant with a safeguard taken out must be caught with a
# counterexample of the fault that safeguard prevents. Exits 77 (SKIPPED) without spin.
# Usage: tests/model/check.sh [CALLS [SESSIONS]]   (default 6 calls in each of 3 sessions)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
calls=${1:-6}
sessions=${2:-3}

if ! command -v spin >/dev/null 2>&1; then
    echo "SKIPPED: spin is not installed (Debian package spin)"
    exit 77
fi
cc=${CC:-gcc}
command -v "$cc" >/dev/null 2>&1 || cc=cc

work=$(mktemp -d "${TMPDIR:-/tmp}/tarsel-model.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cp "$here/handover.pml" "$work/"
cd "$work"

# verify NAME SEARCH DEFINES: builds and runs the verifier (SEARCH: -DBFS for the
# shortest counterexample, or nothing), leaves its report in NAME.out.
verify() {
    name=$1
    search=$2
    shift 2
    rm -f pan pan.* ./*.trail
    spin -a -DCALLS="$calls" -DSESSIONS="$sessions" "$@" handover.pml >"$name.spin" 2>&1 ||
        { cat "$name.spin"; echo "model: spin -a failed for $name"; exit 1; }
    "$cc" -O2 -DSAFETY $search -DMEMLIM=2048 -o pan pan.c ||
        { echo "model: pan did not compile for $name"; exit 1; }
    ./pan -m1000000 -n >"$name.out" 2>&1 || true
    if grep -q "max search depth too small" "$name.out"; then
        cat "$name.out"
        echo "model: $name: the search was cut at its depth bound"
        exit 1
    fi
}

stored() { sed -n 's/^ *\([0-9][0-9]*\) states, stored.*/\1/p' "$1"; }

verify protocol ""
if ! grep -q "errors: 0" protocol.out; then
    cat protocol.out
    spin -t -p -DCALLS="$calls" -DSESSIONS="$sessions" handover.pml | tail -60
    echo "model: FAILED: the hand-over as the driver runs it breaks a property"
    exit 1
fi
echo "model: protocol ($calls calls x $sessions sessions): every property holds," \
    "$(stored protocol.out) states explored"

# expect_fault NAME DEFINE PATTERNS WHAT: the variant must fail on an assertion that
# contains one of PATTERNS (blank-separated); the shortest counterexample's length is
# printed.
expect_fault() {
    name=$1
    define=$2
    patterns=$3
    what=$4
    verify "$name" -DBFS "-D$define"
    violated=$(sed -n 's/^pan:1: assertion violated \(.*\) (at depth \([0-9]*\))$/\1 at depth \2/p' "$name.out")
    if [ -z "$violated" ]; then
        cat "$name.out"
        echo "model: FAILED: $define: no counterexample found; the model no longer sees $what"
        exit 1
    fi
    expected=no
    for pattern in $patterns; do
        case $violated in *"$pattern"*) expected=yes ;; esac
    done
    if [ $expected = no ]; then
        cat "$name.out"
        echo "model: FAILED: $define broke another property than expected: $violated"
        exit 1
    fi
    echo "model: $define: counterexample found, $what: $violated" \
        "($(stored "$name.out") states)"
}

# A loss shows as a gap in what the copier takes, or as a session that ends with a
# hand-over neither in the queue nor reported; a half read while the DMA refills it as the
# DMA's assertion.
reuse="!(copying[dmaTarget])"
lost="c<=(lastCopied+1) lastCopied==lastPublished"
expect_fault count_before_copy COUNT_BEFORE_COPY "$reuse" \
    "a half counted free before its copy ended, refilled while copied"
expect_fault no_lost_check NO_LOST_CHECK "$lost $reuse" "a hand-over lost without a report"
expect_fault stale_count TAKE_STALE_COUNT "c>lastCopied $reuse" "a half taken twice"
expect_fault no_copier_wait NO_COPIER_WAIT "$reuse !(freed) !(halvesGone)" \
    "a stop that lets the DMA or the release meet the copier's last round"
expect_fault early_release EARLY_RELEASE "!(freed)" \
    "a session released under a stalled file writer"
echo "model: all checks passed"
