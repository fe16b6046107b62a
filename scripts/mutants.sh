#!/bin/sh
# Mutation check: applies each small fault of scripts/mutants.txt to a scratch copy of the
# tree, one at a time, rebuilds it incrementally and runs the tests; a mutant is killed
# when some test fails. Prints a table of the mutants, the test that killed each one and
# the time it took. Run on demand, like the benchmarks; it is not part of run-tests.sh.
#
# Usage: scripts/mutants.sh [NAME...]    (default: every mutant of the list)
#   TARSEL_MUTANTS_DIR      scratch tree and build directories (default build-mutants/)
#   TARSEL_MUTANTS_JOBS     parallel builds and tests (default 8, at most nproc)
#   TARSEL_MUTANTS_TIMEOUT  seconds a single test may run in the scratch build (default 60);
#                           a mutant that makes a call hang is killed by this time-out
#
# The working tree is never changed: the scratch copy holds every tracked and untracked
# (not ignored) file as it is now, and only the copy is mutated. The Spin model of the
# hand-over is checked once, its own broken variants included; as it does not read the
# driver's source, it is left out of the runs of the source mutants. Mutants marked tsan
# run in a ThreadSanitizer build of their own; those marked python run the Python
# package's tests (pytest with Debian's python3, the copy's package and its built tool),
# and those marked panel the panel's browser tests (node --test in headless chromium).
#
# Exit status: 0 when every mutant was killed; 1 when one survived or could not be applied
# or built (a pattern no longer found in the source is an error, so the list cannot rot
# unseen); 2 when the unmutated tree does not build or pass.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
list=$root/scripts/mutants.txt
work=${TARSEL_MUTANTS_DIR:-$root/build-mutants}
jobs=${TARSEL_MUTANTS_JOBS:-8}
[ "$jobs" -le "$(nproc)" ] || jobs=$(nproc)
timeout=${TARSEL_MUTANTS_TIMEOUT:-60}
tree=$work/tree
mkdir -p "$work"
results=$work/results.txt
: >"$results"

# The list and the copy are handled by a small helper: parse the list, sync the copy,
# apply one mutant as an exact, unique text replacement.
helper=$work/mutants_helper.py
cat >"$helper" <<'EOF'
import os, subprocess, sys

def parse(path):
    """Mutants of the list: dicts with name, file, kind, tests, rule, find, replace."""
    mutants, current, block = [], None, None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.startswith("=== "):
                fields = line[4:].split()
                if len(fields) < 2:
                    sys.exit(f"{path}:{number}: '=== NAME FILE [tsan|python|panel]' expected")
                current = {"name": fields[0], "file": fields[1],
                           "kind": fields[2] if len(fields) > 2 else "native",
                           "tests": "", "rule": "", "find": [], "replace": [],
                           "line": number}
                if current["kind"] not in ("native", "tsan", "python", "panel"):
                    sys.exit(f"{path}:{number}: unknown kind {current['kind']}")
                mutants.append(current)
                block = None
            elif current is None or (block is None and (line.startswith("#") or not line.strip())):
                continue
            elif line.startswith("rule: ") and block is None:
                current["rule"] = line[6:]
            elif line.startswith("tests: ") and block is None:
                current["tests"] = line[7:]
            elif line == "--- find":
                block = "find"
            elif line == "--- replace":
                block = "replace"
            elif line == "--- end":
                block = None
            elif block is not None:
                current[block].append(line)
            else:
                sys.exit(f"{path}:{number}: unexpected line: {line}")
    names = [m["name"] for m in mutants]
    for m in mutants:
        if names.count(m["name"]) > 1:
            sys.exit(f"{path}: mutant {m['name']} is listed twice")
        if not m["find"] or not m["rule"]:
            sys.exit(f"{path}:{m['line']}: mutant {m['name']} needs a rule and a find block")
    return mutants

def text(lines):
    return "\n".join(lines)

def tracked(root):
    out = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others",
                          "--exclude-standard"], check=True, capture_output=True).stdout
    return sorted({p for p in out.decode().split("\0") if p and os.path.isfile(os.path.join(root, p))})

def sync(root, tree, timeout):
    """Makes tree a copy of the working tree; files already equal are left untouched, so
    that the next build stays incremental. The tests' time-out is lowered in the copy."""
    files = set(tracked(root))
    for path in sorted(files):
        with open(os.path.join(root, path), "rb") as f:
            data = f.read()
        if path == "tests/CMakeLists.txt":
            data = data.replace(b"PROPERTIES TIMEOUT 300", b"PROPERTIES TIMEOUT " + timeout.encode())
        target = os.path.join(tree, path)
        try:
            with open(target, "rb") as f:
                if f.read() == data:
                    continue
        except OSError:
            pass
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
        os.chmod(target, os.stat(os.path.join(root, path)).st_mode & 0o777)
    for folder, _, names in os.walk(tree):
        for name in names:
            path = os.path.relpath(os.path.join(folder, name), tree)
            if path not in files:
                os.remove(os.path.join(folder, name))

def main():
    command, path = sys.argv[1], sys.argv[2]
    if command == "sync":
        sync(sys.argv[2], sys.argv[3], sys.argv[4])
        return
    mutants = parse(path)
    if command == "list":
        for m in mutants:
            print("\t".join([m["name"], m["file"], m["kind"], m["tests"] or "-", m["rule"]]))
    elif command == "apply":
        name, tree = sys.argv[3], sys.argv[4]
        m = next((m for m in mutants if m["name"] == name), None)
        if m is None:
            sys.exit(f"no mutant {name}")
        target = os.path.join(tree, m["file"])
        try:
            with open(target, encoding="utf-8") as f:
                source = f.read()
        except OSError:
            print(f"{m['file']} not found")
            sys.exit(3)
        count = source.count(text(m["find"]))
        if count != 1:
            print(f"search text found {count} times in {m['file']}")
            sys.exit(3)
        with open(target, "w", encoding="utf-8") as f:
            f.write(source.replace(text(m["find"]), text(m["replace"])))

main()
EOF
py() { python3 "$helper" "$@"; }

# Every mutant's line of the list, or those named on the command line.
py list "$list" >"$work/list.tsv"
if [ $# -gt 0 ]; then
    for name in "$@"; do
        grep -q "^$name	" "$work/list.tsv" || { echo "mutants: no mutant named $name" >&2; exit 2; }
    done
    for name in "$@"; do grep "^$name	" "$work/list.tsv"; done >"$work/selected.tsv"
else
    cp "$work/list.tsv" "$work/selected.tsv"
fi

runner=""
current=""
cleanup() {
    if [ -n "$runner" ]; then kill -TERM -- "-$runner" 2>/dev/null || true; fi
    # The copy goes back to the unmutated source, so that a later run starts clean.
    if [ -n "$current" ]; then cp "$root/$current" "$tree/$current" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'cleanup; trap - EXIT; echo "mutants: interrupted" >&2; exit 130' INT TERM

started=$(date +%s)
echo "== mutants: scratch copy in $tree"
py sync "$root" "$tree" "$timeout"

# configure NAME EXTRA...: the build directory NAME of the copy, configured once.
configure() {
    dir=$work/$1
    shift
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S "$tree" -B "$dir" -G Ninja "$@" >"$work/configure.log" 2>&1 ||
            { cat "$work/configure.log"; echo "mutants: configure failed" >&2; exit 2; }
    fi
}
build() { ninja -C "$work/$1" -j "$jobs" >"$work/build.log" 2>&1; }

# run_tests DIR REGEX LOG: runs the tests (all but the model when REGEX is -) and stops at
# the first failure. Prints the first failing test, or nothing when all passed.
run_tests() {
    dir=$work/$1
    if [ "$2" = - ]; then filter="-E ^handover_model$"; else filter="-R $2"; fi
    # shellcheck disable=SC2086 # the filter is two words
    setsid ctest --test-dir "$dir" -j "$jobs" --no-tests=error $filter >"$3" 2>&1 &
    runner=$!
    while kill -0 "$runner" 2>/dev/null; do
        if grep -q '\*\*\*\|Child aborted\|No tests were found' "$3"; then
            kill -TERM -- "-$runner" 2>/dev/null || true
            break
        fi
        sleep 1
    done
    wait "$runner" 2>/dev/null || true
    runner=""
    failed=$(sed -n 's/.*Test *#[0-9]*: \([^ ]*\) [ .]*\*\*\*\([A-Za-z]*\).*/\1 (\2)/p' "$3" | head -1)
    if [ -z "$failed" ] && ! grep -q '100% tests passed' "$3"; then failed="ctest failed or did not finish"; fi
    echo "$failed"
}

# run_python REGEX LOG: the Python package's tests in the copy, against the copy's tool;
# stops at the first failure and prints the failing test, or nothing when all passed.
# REGEX (a pytest -k expression) picks the tests; - runs them all, but for the map of the
# architecture document, which asks git about the source and the copy is no repository.
run_python() {
    if [ "$1" = - ]; then select=""; else select="$1"; fi
    status=0
    (cd "$tree" && TARSEL_TOOL="$work/obj/tools/tarsel/tarsel" TARSEL_BUILD_DIR="$work/obj" \
        PYTHONDONTWRITEBYTECODE=1 \
        timeout "$((timeout * 10))" /usr/bin/python3 -m pytest -x -q -p no:cacheprovider \
        --ignore=tests/python/test_architecture_map.py ${select:+-k "$select"} tests/python) \
        >"$2" 2>&1 || status=$?
    case $status in
        0) ;;
        5) echo "no Python test selected" ;;
        # The test's id up to pytest's " - " before the message (a parameter's id may hold blanks).
        *) sed -n 's/^FAILED \(.*\) - .*/\1/p; t; s/^FAILED \(.*\)/\1/p' "$2" | head -1 | grep . ||
               echo "pytest failed (status $status)" ;;
    esac
}

# run_panel PATTERN LOG: the panel's browser tests in the copy, against the copy's tool.
# The copy shares the working tree's node_modules (npm ci there first).
run_panel() {
    if [ ! -d "$tree/tests/panel/node_modules" ]; then
        ln -s "$root/tests/panel/node_modules" "$tree/tests/panel/node_modules"
    fi
    status=0
    if [ "$1" = - ]; then pattern=""; else pattern="$1"; fi
    (cd "$tree/tests/panel" && TARSEL_TOOL="$work/obj/tools/tarsel/tarsel" \
        TARSEL_STALL_WRITES="$work/obj/tests/tool/libtarsel_stall_writes.so" \
        TARSEL_PANEL_OUTPUT="$work/panel-output" timeout "$((timeout * 10))" \
        node --test ${pattern:+--test-name-pattern="$pattern"}) >"$2" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        sed -n 's/^not ok [0-9]* - \(.*\)/\1/p' "$2" | head -1 | grep . || echo "node --test failed (status $status)"
    elif ! grep -q '^# pass [1-9]' "$2"; then
        echo "no panel test ran"
    fi
}

release="-DCMAKE_BUILD_TYPE=Release"
tsan_flags="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
    -DTARSEL_SANITIZER=thread -DTARSEL_BUILD_TOOLS=OFF"

echo "== baseline: the unmutated copy builds and passes"
configure obj $release
build obj || { tail -30 "$work/build.log"; echo "mutants: the unmutated tree does not build" >&2; exit 2; }
model_log=$work/model.log
if [ -f "$tree/tests/model/check.sh" ]; then
    sh "$tree/tests/model/check.sh" >"$model_log" 2>&1 &
    model=$!
else
    model=""
fi
failed=$(run_tests obj - "$work/baseline.log")
if [ -n "$failed" ]; then
    grep '\*\*\*' "$work/baseline.log" || tail -20 "$work/baseline.log"
    echo "mutants: the unmutated tree fails: $failed" >&2
    exit 2
fi
if grep -q '	tsan	' "$work/selected.tsv"; then
    # shellcheck disable=SC2086 # one flag a word
    configure obj-tsan $tsan_flags
    build obj-tsan || { tail -30 "$work/build.log"; echo "mutants: the TSan build fails" >&2; exit 2; }
    # The tests that the TSan mutants run must pass there unmutated.
    awk -F '\t' '$3 == "tsan" { print $4 }' "$work/selected.tsv" | sort -u >"$work/tsan-tests.txt"
    while read -r tests; do
        failed=$(run_tests obj-tsan "$tests" "$work/baseline-tsan.log")
        if [ -n "$failed" ]; then
            echo "mutants: the unmutated tree fails under TSan: $failed" >&2
            exit 2
        fi
    done <"$work/tsan-tests.txt"
fi
# The Python and panel mutants' tests must pass unmutated too.
if grep -q '	python	' "$work/selected.tsv"; then
    failed=$(run_python - "$work/baseline-python.log")
    if [ -n "$failed" ]; then
        tail -20 "$work/baseline-python.log"
        echo "mutants: the unmutated tree fails its Python tests: $failed" >&2
        exit 2
    fi
fi
if grep -q '	panel	' "$work/selected.tsv"; then
    [ -d "$root/tests/panel/node_modules" ] ||
        (cd "$root/tests/panel" && npm ci --no-audit --no-fund >/dev/null)
    failed=$(run_panel - "$work/baseline-panel.log")
    if [ -n "$failed" ]; then
        tail -20 "$work/baseline-panel.log"
        echo "mutants: the unmutated tree fails its panel tests: $failed" >&2
        exit 2
    fi
fi
if [ -n "$model" ]; then
    model_status=0
    wait "$model" || model_status=$?
    grep '^model:' "$model_log" || true
    case $model_status in
        0) sed -n 's/^model: \([A-Z_]*\): counterexample found, \([^:]*\):.*/model:\1	killed	Spin model (handover_model)	\2/p' \
               "$model_log" >>"$results" ;;
        77) echo "model	skipped	spin is not installed	-" >>"$results" ;;
        *) echo "model	ERROR	tests/model/check.sh failed	-" >>"$results" ;;
    esac
fi
echo "== baseline passed in $(($(date +%s) - started)) s"

total=$(wc -l <"$work/selected.tsv")
index=0
# One mutant at a time: copy it in, build, test, put the source back.
while IFS='	' read -r name file kind tests rule; do
    index=$((index + 1))
    begin=$(date +%s)
    dir=obj
    [ "$kind" = tsan ] && dir=obj-tsan
    printf '[%d/%d] %-32s ' "$index" "$total" "$name"
    current=$file
    if ! note=$(py apply "$list" "$name" "$tree"); then
        verdict=ERROR
        note="does not apply: $note"
    elif ! build "$dir"; then
        verdict=ERROR
        note="does not build: $(grep -m1 'error:' "$work/build.log" || echo 'see build.log')"
        cp "$work/build.log" "$work/build-$name.log"
    else
        case $kind in
            python) killer=$(run_python "$tests" "$work/test-$name.log") ;;
            panel) killer=$(run_panel "$tests" "$work/test-$name.log") ;;
            *) killer=$(run_tests "$dir" "$tests" "$work/test-$name.log") ;;
        esac
        if [ -n "$killer" ]; then
            verdict=killed
            note=$killer
        else
            verdict=SURVIVED
            note="every test passed"
        fi
    fi
    cp "$root/$file" "$tree/$file"
    current=""
    seconds=$(($(date +%s) - begin))
    echo "$verdict  $note  (${seconds} s)"
    printf '%s\t%s\t%s\t%s s\n' "$name" "$verdict" "$note" "$seconds" >>"$results"
done <"$work/selected.tsv"

# The copy is unmutated again; rebuilding it leaves the build directories as they were.
build obj || true

echo
echo "== mutants: $(grep -c '	killed	' "$results" || true) killed," \
    "$(grep -c '	SURVIVED	' "$results" || true) survived," \
    "$(grep -c '	ERROR	' "$results" || true) errors, in $(($(date +%s) - started)) s"
awk -F '\t' '{ printf "%-33s %-9s %s  %s\n", $1, $2, $3, ($4 == "-" ? "" : $4) }' "$results"
if grep -q '	SURVIVED	\|	ERROR	' "$results"; then exit 1; fi
exit 0
