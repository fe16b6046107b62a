#!/bin/sh
# Every test: the Linux suite, the sanitizer builds, and the Windows DLL's suite under
# Wine. Installs what is missing first (as root), or says what to install.
# Stages can be picked: scripts/run-tests.sh format linux panel python asan tsan fuzz windows install tidy
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"

stages=${*:-format linux panel python asan tsan fuzz windows install tidy}
# TARSEL_JOBS caps the parallel builds and tests (default: every core).
jobs=${TARSEL_JOBS:-$(nproc)}

# Configures, builds and tests one preset: its build tree is the preset's (build/,
# build-asan/, ...), and its test preset shows a failing test's output and fails when it
# finds no tests.
run_preset() {
    preset=$1
    echo "== $preset: configure, build, test"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
}

for stage in $stages; do
    case $stage in
        linux) run_preset default ;;
        # tarsel panel in headless chromium, driven by puppeteer-core (npm ci installs the
        # locked version; it downloads no browser).
        panel)
            echo "== panel: browser tests of tarsel panel"
            cmake --preset default >/dev/null
            cmake --build --preset default -j "$jobs" --target tarsel OvxApi tarsel_stall_writes
            (cd "$root/tests/panel" && npm ci --no-audit --no-fund && node --test)
            ;;
        # The Python package's tests, with Debian's interpreter and packages, on recordings
        # that the default build's tarsel makes (built here when the linux stage did not).
        python)
            echo "== python: pytest (/usr/bin/python3)"
            cmake --preset default >/dev/null
            cmake --build --preset default -j "$jobs" --target tarsel OvxApi
            PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -rfEsx -p no:cacheprovider \
                "$root/tests/python"
            ;;
        asan) run_preset asan ;;
        tsan) run_preset tsan ;;
        fuzz)
            # The fuzz target only, and its bounded run with the regression inputs.
            echo "== fuzz: configure, build, bounded fuzz run"
            cmake --preset fuzz >/dev/null
            cmake --build --preset fuzz -j "$jobs"
            ctest --preset fuzz
            ;;
        windows) "$root/scripts/test-windows.sh" ;;
        # The packages as users install them: the Windows installer under Wine in a fresh
        # prefix, and the Debian package on this machine (root), purged again at the end.
        install)
            echo "== install: the Windows installer and the Debian package, installed and removed"
            "$root/scripts/package.sh" windows debian
            cmake --build --preset win32 -j "$jobs" --target installed_dll_host
            "$root/tests/install/windows-installer.sh" "$root/build-win32"
            version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$root/build-release/CMakeCache.txt")
            "$root/tests/install/debian-package.sh" \
                "$root/out/tarsel_$version-1_$(dpkg --print-architecture).deb"
            ;;
        # clang-format-14 over every C++ file, as .clang-format declares.
        format) "$root/scripts/format.sh" ;;
        # clang-tidy with the project's configuration over src/ and sim/, warnings as errors.
        tidy) "$root/scripts/tidy.sh" ;;
        *) echo "run-tests: unknown stage $stage" >&2; exit 2 ;;
    esac
done
echo "run-tests: all stages passed ($stages)"
