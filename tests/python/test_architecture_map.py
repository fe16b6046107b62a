"""docs/architecture.md against the tree it describes: every `git grep` it quotes still finds
a line, every path it names exists, its tests table has every test folder and program that
the CMakeLists.txt files make (and no other), and its stages table names the stages of
scripts/run-tests.sh in their order. Each failure names what is stale."""

import re
import shlex
import subprocess

from conftest import ROOT

DOC = ROOT / "docs" / "architecture.md"
TEXT = DOC.read_text()
# Inline code outside the fenced blocks, a span broken over lines joined again.
CODE = [" ".join(code.split()) for code in
        re.findall(r"`([^`]+)`", re.sub(r"^```.*?^```", "", TEXT, flags=re.S | re.M))]

# A path of the tree: it starts with one of its top folders (or is a top file).
TOP = ("bench/", "cmake/", "docs/", "include/", "packaging/", "python/", "scripts/", "sim/",
       "src/", "tests/", "tools/")
TOP_FILES = {"CMakeLists.txt", "CMakePresets.json", "README.md"}


def table_rows(heading):
    """The cells of each row of the first table after the line `heading`."""
    lines = TEXT.split("\n")
    assert heading in lines, f"docs/architecture.md has no line {heading!r}"
    start = lines.index(heading)
    rows, seen = [], False
    for line in lines[start + 1:]:
        if line.startswith("|"):
            seen = True
            cells = [cell.strip() for cell in line.strip("|").split("|")]
            if not set("".join(cells)) <= set("-: "):
                rows.append(cells)
        elif seen:
            break
    return rows[1:]  # without the header row


def names(cell):
    return re.findall(r"`([^`]+)`", cell)


def test_every_quoted_git_grep_finds_a_line():
    commands = [code for code in CODE if code.startswith("git grep ")]
    assert commands, "docs/architecture.md quotes no git grep command"
    stale = []
    for command in commands:
        found = subprocess.run(shlex.split(command), cwd=ROOT, capture_output=True, text=True)
        if found.returncode != 0 or not found.stdout.strip():
            stale.append(command)
    assert not stale, f"docs/architecture.md: these commands find nothing any more: {stale}"


def expand(path):
    """sim/sim_config.{h,cpp} -> both files."""
    match = re.search(r"\{([^}]*)\}", path)
    if not match:
        return [path]
    return [alt for part in match.group(1).split(",")
            for alt in expand(path[: match.start()] + part + path[match.end():])]


def test_every_named_path_exists():
    missing = []
    for code in CODE:
        path = code.split()[0] if " " in code else code
        if code.startswith("git ") or not (path.startswith(TOP) or path in TOP_FILES):
            continue
        if re.search(r"FOLDER|NAME", path):
            continue  # a placeholder: build/tests/FOLDER/, cmd_NAME.cpp
        for each in expand(path):
            if not any(ROOT.glob(each.rstrip("/"))):
                missing.append(each)
    assert not missing, f"docs/architecture.md names paths that are not in the tree: {missing}"


# add_test(NAME name ...): the name and the rest of the call.
ADD_TEST = re.compile(r"^\s*add_test\(NAME (\w+)(.*?)\)\s*$", re.M | re.S)


def cmake_programs():
    """{folder: programs} of every tests/*/CMakeLists.txt: executables, and tests that are
    commands of their own (a script run by CTest)."""
    folders = {}
    for lists in sorted(ROOT.glob("tests/*/CMakeLists.txt")):
        text = lists.read_text()
        made = re.findall(r"^\s*(?:tarsel_add_test|add_executable)\((\w+)", text, re.M)
        scripts = [name for name, args in ADD_TEST.findall(text) if "$<TARGET_FILE:" not in args]
        folders[f"tests/{lists.parent.name}"] = set(made) | set(scripts)
    return folders


def test_every_ctest_run_of_a_program_is_named():
    # add_test lines that run a program (the fuzzers' bounded runs) are named in the text.
    runs = {name for lists in ROOT.glob("tests/*/CMakeLists.txt")
            for name, args in ADD_TEST.findall(lists.read_text()) if "$<TARGET_FILE:" in args}
    unnamed = sorted(name for name in runs if f"`{name}`" not in TEXT)
    assert not unnamed, f"docs/architecture.md does not name these CTest tests: {unnamed}"


def test_tests_table_has_every_folder_and_program():
    table = {names(row[0])[0]: set(names(row[-1])) for row in
             table_rows("## How the tests are organised")}
    made = cmake_programs()
    problems = []
    for folder in sorted(set(made) | set(table)):
        if folder not in table:
            problems.append(f"folder {folder} has no row")
        elif folder not in made:
            problems.append(f"row {folder} is no folder with a CMakeLists.txt")
        else:
            for program in sorted(made[folder] - table[folder]):
                problems.append(f"{folder}: program {program} is not in its row")
            for program in sorted(table[folder] - made[folder]):
                problems.append(f"{folder}: {program} is in its row but not made there")
    assert not problems, "docs/architecture.md's tests table is stale: " + "; ".join(problems)


def test_stages_table_names_every_stage_in_order():
    script = (ROOT / "scripts" / "run-tests.sh").read_text()
    default = re.search(r"^stages=\$\{\*:-([^}]*)\}", script, re.M).group(1).split()
    cases = re.findall(r"^\s{8}([a-z0-9-]+)\)", script, re.M)
    table = [names(row[0])[0] for row in table_rows("### The stages")]
    assert set(cases) == set(default), (
        f"scripts/run-tests.sh: stages {sorted(set(cases) ^ set(default))} are not both in "
        "its default list and among its cases")
    assert table == default, (f"docs/architecture.md's stages table lists {table}; "
                              f"scripts/run-tests.sh runs {default}")
