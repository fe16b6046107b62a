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
if [ "$(dpkg-query -W -f='${db:Status-Status}' tarsel 2>/dev/null)" != not-installed ] &&
    dpkg-query -W tarsel >/dev/null 2>&1; then
    fail "a tarsel package is installed already; not touching it"
fi
[ ! -e /usr/bin/tarsel ] || fail "/usr/bin/tarsel exists and belongs to no package; not overwriting it"

work=$(mktemp -d)
installed=no
cleanup() {
    if [ "$installed" = yes ]; then dpkg --purge tarsel >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# The package's paths, and which of them are there before (the shared folders).
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' >"$work/paths"
while read -r path; do
    if [ -e "$path" ]; then echo "$path"; fi
done <"$work/paths" >"$work/existed"

echo "== dpkg -i"
installed=yes
dpkg -i "$deb" || fail "dpkg -i failed"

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
check "completion of 'tarsel str'" stream "$(clean bash -c '. /usr/share/bash-completion/completions/tarsel
COMP_WORDS=(tarsel str); COMP_CWORD=1; _tarsel; echo "${COMPREPLY[*]}"')"
check "completion of 'tarsel stream --sec'" --seconds "$(clean bash -c '. /usr/share/bash-completion/completions/tarsel
COMP_WORDS=(tarsel stream --sec); COMP_CWORD=2; _tarsel; echo "${COMPREPLY[*]}"')"

echo "== dpkg --purge"
dpkg -L tarsel >"$work/listed"
dpkg --purge tarsel || fail "dpkg --purge failed"
installed=no
left=$(grep -vxF -f "$work/existed" "$work/paths" | while read -r path; do
    if [ -e "$path" ]; then echo "$path"; fi
done)
[ -z "$left" ] || fail "the purge left: $left"
[ ! -e /usr/lib/python3/dist-packages/tarsel ] || fail "the purge left the Python package's folder"
cd /
echo "debian-package: lintian clean, installed, worked, purged without a trace"
