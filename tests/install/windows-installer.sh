#!/bin/sh
# The Windows installer as lab IT uses it, under Wine in a fresh prefix: a silent install
# into a folder given with /D=, the installed tools and DLL at work (the simulator from its
# own folder; the board maker's library, where installed, for the rest), an install over
# the installed one, and a silent uninstall that leaves the machine's files and registry
# as they were, but for a file of the user's in the folder.
# Usage: windows-installer.sh BUILD (the win32 build, with the installer and the host made)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
installer=$build/tarsel-$version-win32-setup.exe
stage=$build/packaging/installer-stage
host=$build/install-host/installed_dll_host.exe
work=$build/install-test
prefix=$work/prefix

fail() {
    echo "windows-installer: FAILED: $*" >&2
    exit 1
}
check() { # check WHAT EXPECTED ACTUAL
    [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}
for file in "$installer" "$host"; do
    [ -f "$file" ] || fail "$file is missing (build the installer and installed_dll_host)"
done

rm -rf "$work"
mkdir -p "$work"
"$root/cmake/wine-run.sh" "$prefix"
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
drive=$prefix/drive_c
# Runs a Windows program; its output with the carriage returns taken out.
win() { wine "$@" </dev/null | tr -d '\r'; }
# Waits until every program of the prefix has ended: NSIS's installer and uninstaller go
# on after the program that Wine started has returned.
settle() { wineserver -w; }
# The files of drive C: (without the temporary folders, and the test's own), and the
# names of the registry keys of the machine and the user.
snapshot() {
    (cd "$drive" && find . \( -ipath '*/temp' -o -path ./tarsel-test \) -prune -o -print |
        LC_ALL=C sort) >"$work/$1.files"
    win reg export 'HKLM\Software' "C:\\tarsel-test\\$1-hklm.reg" /y >/dev/null
    win reg export 'HKCU\Software' "C:\\tarsel-test\\$1-hkcu.reg" /y >/dev/null
    cat "$drive/tarsel-test/$1-hklm.reg" "$drive/tarsel-test/$1-hkcu.reg" | iconv -f UTF-16 -t UTF-8 |
        tr -d '\r' >"$work/$1.reg"
    grep '^\[' "$work/$1.reg" | LC_ALL=C sort >"$work/$1.keys"
}
# The files of a folder, relative to it, one a line.
listing() { (cd "$1" && find . -mindepth 1 | LC_ALL=C sort); }

mkdir -p "$drive/tarsel-test"
cp "$host" "$drive/tarsel-test/"
host='C:\tarsel-test\installed_dll_host.exe'
settle
snapshot before

# A folder with a blank in its name, as /D= takes it: the rest of the command line.
echo "== silent install into C:\\Lab Tools\\Tarsel"
wine "$installer" /S '/D=C:\Lab' 'Tools\Tarsel' </dev/null
settle
dir='C:\Lab Tools\Tarsel'
unix_dir="$drive/Lab Tools/Tarsel"
{ listing "$stage"; echo ./Uninstall.exe; } | LC_ALL=C sort >"$work/expected.files"
listing "$unix_dir" >"$work/installed.files"
diff -u "$work/expected.files" "$work/installed.files" || fail "the installed files differ"
[ ! -e "$unix_dir/OvxApi.dll" ] || fail "the simulated OvxApi.dll is beside the driver"
# Every DLL that an installed program or DLL imports is installed beside it, is Windows'
# own, or is the device library.
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
find "$unix_dir" -iname '*.exe' -o -iname '*.dll' | while read -r binary; do
    "$objdump" -p "$binary" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r' | while read -r dll; do
        [ "$dll" = OvxApi.dll ] && continue
        [ -e "$(dirname "$binary")/$dll" ] && continue
        find "$drive/windows/system32" -maxdepth 1 -iname "$dll" | grep -q . && continue
        fail "$binary imports $dll, which is neither installed beside it nor Windows' own"
    done
done

key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarsel'
check "DisplayVersion" "$version" \
    "$(win reg query "$key" /v DisplayVersion | sed -n 's/.*REG_SZ *//p')"
check "InstallLocation" "$dir" \
    "$(win reg query "$key" /v InstallLocation | sed -n 's/.*REG_SZ *//p')"
check "QuietUninstallString" "\"$dir\\Uninstall.exe\" /S" \
    "$(win reg query "$key" /v QuietUninstallString | sed -n 's/.*REG_SZ *//p')"
menu="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Tarsel"
[ -f "$menu/Tarsel command prompt (simulated board).lnk" ] || fail "no Start menu entries"
# Each entry's target is installed; each command prompt's PATH folder holds a tarsel.exe.
unix_path() { printf '%s\n' "$1" | sed 's|^[Cc]:||; s|\\|/|g; s|^|'"$drive"'|'; }
for entry in "$menu"/*.lnk; do
    target=$(strings "$entry" | grep '^[A-Za-z]:[\]' | tail -n 1)
    if [ -z "$target" ] || [ ! -e "$(unix_path "$target")" ]; then
        fail "$(basename "$entry") names '$target', which is not there"
    fi
    folder=$(strings -el "$entry" | sed -n 's/.*set PATH=\([^;]*\);.*/\1/p')
    if [ -n "$folder" ] && [ ! -f "$(unix_path "$folder")/tarsel.exe" ]; then
        fail "$(basename "$entry") puts $folder on the PATH, which holds no tarsel.exe"
    fi
done

echo "== one version: the installer, the DLL, the tool, the Python package"
check "installer's name" "tarsel-$version-win32-setup.exe" "$(basename "$installer")"
cp "$installer" "$drive/tarsel-test/setup.exe"
check "installer's version resource" "$version $version $version.0" \
    "$(win "$host" version 'C:\tarsel-test\setup.exe')"
check "the DLL's version resource" "$version $version $version.0" \
    "$(win "$host" version "$dir\\Tarsel Quenlo LV.dll")"
check "tarsel --version" "tarsel $version, driver $version" \
    "$(win "$dir\\Simulator\\tarsel.exe" --version)"
grep -qx "__version__ = \"$version\"" "$unix_dir/python/tarsel/__init__.py" ||
    fail "the Python package's __version__ is not $version"

echo "== the simulator's folder, and no device library elsewhere"
listed=$(WINEDEBUG=+loaddll win "$dir\\Simulator\\tarsel.exe" list 2>"$work/loaddll.txt")
echo "$listed"
echo "$listed" | grep -q 'Board # - 1 ' || fail "tarsel list shows no simulated board"
grep -qF 'Lab Tools\\Tarsel\\Simulator\\OvxApi.dll' "$work/loaddll.txt" ||
    fail "the simulator's tarsel did not load the simulator"
# Without the board maker's library, the tool beside the driver finds no OvxApi.dll.
if WINEDEBUG=err+module wine "$dir\\tarsel.exe" --version </dev/null >/dev/null 2>"$work/missing.txt"; then
    fail "tarsel.exe started without any OvxApi.dll"
fi
grep -qi 'OvxApi.dll' "$work/missing.txt" || fail "tarsel.exe failed, but not for want of OvxApi.dll"

# The board maker's library, where its installer puts it: a stand-in in System32. The
# tools beside the driver take it; a program that names the simulator's folder with
# SetDllDirectoryW (as the LabVIEW guide says) takes the simulator even so.
cp "$unix_dir/Simulator/OvxApi.dll" "$drive/windows/system32/OvxApi.dll"
WINEDEBUG=+loaddll win "$dir\\tarsel.exe" list 2>"$work/loaddll.txt" >/dev/null
grep -qiF 'windows\\system32\\OvxApi.dll' "$work/loaddll.txt" ||
    fail "tarsel.exe did not load the board maker's library"
check "the driver's device library, as installed" 'device library: C:\windows\system32\OvxApi.dll' \
    "$(win "$host" acquire "$dir\\Tarsel Quenlo LV.dll" 'C:\tarsel-test\maker.tlog' | head -n 1)"

echo "== the installed DLL in a LabVIEW stand-in: one acquisition, logged, on the simulator"
win "$host" acquire "$dir\\Tarsel Quenlo LV.dll" 'C:\tarsel-test\run.tlog' "$dir\\Simulator" |
    tee "$work/acquire.txt"
check "the driver's device library, with the simulator's folder named" \
    "device library: $dir\\Simulator\\OvxApi.dll" "$(head -n 1 "$work/acquire.txt")"
rm "$drive/windows/system32/OvxApi.dll"
win "$dir\\Simulator\\tarsel.exe" info --check 'C:\tarsel-test\run.tlog' | tee "$work/info.txt"
words=$(sed -n 's/^words: //p' "$work/acquire.txt")
grep -q "^words: *$words\$" "$work/info.txt" || fail "the log file does not hold the $words words"
grep -q '^frame check: continuous' "$work/info.txt" || fail "the log file's frames have a gap"

echo "== a file of the user's, an install over the installed one"
echo "mine" >"$unix_dir/Simulator/mine.txt"
wine "$installer" /S '/D=C:\Lab' 'Tools\Tarsel' </dev/null
settle
{ cat "$work/expected.files"; echo ./Simulator/mine.txt; } | LC_ALL=C sort >"$work/expected-mine.files"
listing "$unix_dir" >"$work/installed.files"
diff -u "$work/expected-mine.files" "$work/installed.files" ||
    fail "the installed files differ after the second install"

echo "== silent uninstall"
wine "$unix_dir/Uninstall.exe" /S </dev/null
settle
check "what the uninstaller left" "$(printf './Simulator\n./Simulator/mine.txt')" \
    "$(listing "$unix_dir")"
rm -r "$drive/Lab Tools"
snapshot after
diff -u "$work/before.files" "$work/after.files" || fail "the uninstall left files behind"
diff -u "$work/before.keys" "$work/after.keys" || fail "the uninstall left registry keys behind"
if grep -i tarsel "$work/after.reg"; then fail "the registry still names Tarsel"; fi
# The Wine session writes its registry into the prefix as it ends.
settle
rm -rf "$work"
echo "windows-installer: installed, worked, uninstalled without a trace"
