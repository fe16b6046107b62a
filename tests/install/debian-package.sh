#!/bin/sh
# The Debian package as a Linux lab PC takes it: lintian finds no error in it; dpkg installs
# it into this machine with its dependencies met; the installed tool, manual pages, bash
# completion and Python package work from the installed files alone (an empty PATH but
# /usr/bin and /bin, no PYTHONPATH, a folder outside the sources); and a purge leaves none
# of the files and folders that the package brought. Needs root. The package is purged
# again however the test ends, and a tarsel that is installed already is left alone.
# Usage: debian-package.sh PACKAGE.deb
set -eu
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
fail() {
    echo "debian-package: FAILED: $*" >&2
    exit 1
}
check() { # check WHAT EXPECTED ACTUAL
    [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}
[ -f "$deb" ] || fail "$deb is missing"
[ "$(id -u)" -eq 0 ] || fail "installing the package needs root"
version=$(dpkg-deb -f "$deb" Version)
upstream=${version%-*}

echo "== lintian $(basename "$deb")"
status=0
lintian --fail-on error "$deb" >"${TMPDIR:-/tmp}/tarsel-lintian.$$" 2>&1 || status=$?
grep -v '^running with root' "${TMPDIR:-/tmp}/tarsel-lintian.$$" || true
rm -f "${TMPDIR:-/tmp}/tarsel-lintian.$$"
[ "$status" -eq 0 ] || fail "lintian reports errors"

# One run at a time on this machine; never over a tarsel that someone installed.
exec 9>/var/lock/tarsel-package-test.lock
flock 9
status=$(dpkg-query -W -f='${db:Status-Status}' tarsel 2>/dev/null || true)
case $status in
    "" | not-installed) ;;
    *) fail "the tarsel package is $status on this machine already; not touching it" ;;
esac
[ ! -e /usr/bin/tarsel ] || fail "/usr/bin/tarsel exists and belongs to no package; not overwriting it"

work=$(mktemp -d)
installed=no
cleanup() {
    if [ "$installed" = yes ]; then dpkg_waiting --purge tarsel >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# The package's paths, and which of them are there before (the shared folders): after the
# purge, none of the others (as dpkg -L lists them) may be left.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' >"$work/paths"
while read -r path; do
    if [ -e "$path" ]; then echo "$path"; fi
done <"$work/paths" >"$work/existed"

# dpkg, waiting (up to five minutes) while another dpkg or apt on this machine holds its lock.
dpkg_waiting() {
    tries=0
    while ! dpkg "$@" >"$work/dpkg.txt" 2>&1; do
        cat "$work/dpkg.txt"
        grep -q 'lock' "$work/dpkg.txt" && [ "$tries" -lt 60 ] || return 1
        tries=$((tries + 1))
        sleep 5
    done
    cat "$work/dpkg.txt"
}

echo "== dpkg -i"
installed=yes
dpkg_waiting -i "$deb" || fail "dpkg -i failed"

clean() { env -i PATH=/usr/bin:/bin HOME="$work" LC_ALL=C.UTF-8 "$@"; }
cd "$work"
check "tarsel --version" "tarsel $upstream, driver $upstream" "$(clean tarsel --version)"
clean ldd /usr/bin/tarsel >"$work/ldd"
grep -q '=> /usr/[^ ]*/tarsel/libtarsel_quenlo_lv\.so ' "$work/ldd" ||
    fail "tarsel does not load the installed driver: $(cat "$work/ldd")"

echo "== tarsel stream --seconds 1 -l run.tlog"
clean tarsel stream --seconds 1 -l "$work/run.tlog" || fail "tarsel stream failed"
clean tarsel info --check "$work/run.tlog" >/dev/null || fail "tarsel info --check failed"

echo "== python3 -c 'import tarsel'"
clean python3 -c '
import sys, tarsel
print(tarsel.__version__, tarsel.__file__)
assert tarsel.__file__.startswith("/usr/lib/python3/dist-packages/tarsel/"), tarsel.__file__
rec = tarsel.open(sys.argv[1])
assert rec.check(), rec.check()
assert rec.board(1).counts.shape[0] > 0
' "$work/run.tlog" >"$work/python.txt" || fail "the installed Python package does not read the recording"
check "the Python package's version" "$upstream" "$(cut -d' ' -f1 "$work/python.txt")"

echo "== manual pages and bash completion"
for page in tarsel $(clean tarsel --help | sed -n '/^Subcommands:/,$ s/^  \([a-z][a-z0-9-]*\)  .*/tarsel-\1/p'); do
    clean man -w "$page" >/dev/null || fail "no manual page $page"
done
clean zcat /usr/share/man/man1/tarsel-stream.1.gz | grep -q 'seconds' ||
    fail "tarsel-stream(1) does not show the options"
# What bash's completion makes of the last of the words given.
completes() {
    # shellcheck disable=SC2016 # expanded by the inner bash
    clean bash -c '. /usr/share/bash-completion/completions/tarsel
COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tarsel; echo "${COMPREPLY[*]}"' bash "$@"
}
check "completion of 'tarsel str'" stream "$(completes tarsel str)"
check "completion of 'tarsel stream --sec'" --seconds "$(completes tarsel stream --sec)"

echo "== dpkg --purge"
dpkg -L tarsel >"$work/listed"
dpkg_waiting --purge tarsel || fail "dpkg --purge failed"
installed=no
left=$(grep -vxF -f "$work/existed" "$work/listed" | grep -vx '/\.' | while read -r path; do
    if [ -e "$path" ]; then echo "$path"; fi
done)
[ -z "$left" ] || fail "the purge left: $left"
[ ! -e /usr/lib/python3/dist-packages/tarsel ] || fail "the purge left the Python package's folder"
cd /
echo "debian-package: lintian clean, installed, worked, purged without a trace"
