"""Every code example of the README and the guides in docs/ runs as written: the Python ones
against recordings made here, the shell ones that use `tarsel` with the built tool on the
PATH, in a folder of their own, on the simulated board. What cannot run here is named below
with the reason, so that no example is left out unnoticed."""

import os
import re
import shutil
import subprocess

import pytest
from conftest import ROOT, TWO_RATES, tool_path

DOCS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

# The examples that do not run here, by their file and the start of their first line.
NOT_RUN = {
    ("README.md", "./scripts/run-demo.sh"): "the main job and the whole test suite, which "
    "runs this test",
    ("README.md", "cmake --install build --prefix ~/.local"): "installs into the home folder; "
    "test_install.py installs with cmake --install into a folder of its own",
    ("README.md", "PYTHONPATH=$PWD/python /usr/bin/python3"): "the package's places as "
    "installed; test_install.py imports it from the installed place",
    ("README.md", "/usr/bin/python3 -m venv"): "a pip install into the home folder; "
    "test_install.py runs it into an environment of its own",
    ("README.md", "cmake --preset default && cmake --build"): "builds and tests the tree that "
    "this stage runs on",
    ("README.md", "cmake --preset win32"): "the Windows build (the windows stage)",
    ("README.md", "scripts/test-windows.sh"): "the Windows build under Wine (the windows stage)",
    ("README.md", "i686-w64-mingw32-objdump"): "reads the Windows build",
    ("README.md", "cmake/wine-run.sh"): "a Windows test program under Wine",
    ("api.md", "Board # - 1 : Bus - 3"): "the listing's text, not a command",
    ("architecture.md", "LabVIEW program"): "a diagram",
    ("architecture.md", "cmake --preset asan"): "the sanitizer build (the asan stage)",
    ("architecture.md", "# native"): "single tests of every build, under Wine too",
    ("labview.md", "fid = fopen('run.tlog'"): "MATLAB",
    ("reliability.md", "scripts/fuzz.sh 3600"): "runs of an hour",
    ("reliability.md", "scripts/soak.sh 60"): "the soak's minute-long runs of the figures",
}

FENCE = re.compile(r"^```(\w*)[^\n]*\n(.*?)^```", re.S | re.M)
# A command line that runs the tool: `tarsel ...`, after variables set for it or after && .
RUNS_TARSEL = re.compile(r"(^|&&|;|\|)\s*(\w+=\S*\s+)*tarsel\s", re.M)


def examples():
    """(file, line, language, code, first line) of every fenced block."""
    for doc in DOCS:
        text = doc.read_text()
        for match in FENCE.finditer(text):
            code = match.group(2)
            first = next((line.strip() for line in code.splitlines() if line.strip()), "")
            yield doc, text[: match.start()].count("\n") + 1, match.group(1), code, first


def not_run_reason(doc, first):
    return next((why for (name, start), why in NOT_RUN.items()
                 if name == doc.name and first.startswith(start)), None)


def runnable():
    for doc, line, language, code, first in examples():
        if not_run_reason(doc, first):
            continue
        if language == "python" or (language == "sh" and RUNS_TARSEL.search(code)):
            yield pytest.param(language, code, id=f"{doc.name}:{line}")


def test_every_example_runs_or_is_listed_with_its_reason():
    runs = {p.id for p in runnable()}
    unplaced, used = [], set()
    for doc, line, _language, _code, first in examples():
        reason = not_run_reason(doc, first)
        if reason:
            used.add(next(key for key in NOT_RUN
                          if key[0] == doc.name and first.startswith(key[1])))
        elif f"{doc.name}:{line}" not in runs:
            unplaced.append(f"{doc.name}:{line} ({first})")
    assert not unplaced, ("examples that neither run here nor are listed in NOT_RUN with a "
                          f"reason: {unplaced}")
    assert used == set(NOT_RUN), f"NOT_RUN lists what no doc holds: {set(NOT_RUN) - used}"


@pytest.fixture
def folder(tool):
    """The examples' folder: run.tlog, two boards with their sidecar, long enough for the
    windows the examples read; labview.tlog, the same words as a LabVIEW program leaves them
    (no sidecar); the simulator's examples under sim/ as in the repository."""
    tool.record("run.tlog", TWO_RATES, "-b", "1,2", "--blocks", "40")
    shutil.copy(tool.folder / "run.tlog", tool.folder / "labview.tlog")
    (tool.folder / "sim").symlink_to(ROOT / "sim")
    (tool.folder / "sim.toml").unlink()
    return tool.folder


@pytest.mark.parametrize("language, code", runnable())
def test_the_example_runs_as_written(folder, language, code):
    # As a user runs it: a script of Debian's interpreter with the package on its path, or
    # the shell with the tool on the PATH.
    env = {k: v for k, v in os.environ.items() if k not in ("TARSEL_SIM_CONFIG",
                                                           "TARSEL_GNUPLOT")}
    env["PATH"] = f"{tool_path().parent}{os.pathsep}{env.get('PATH', '')}"
    if language == "python":
        (folder / "example.py").write_text(code)
        env.update(PYTHONPATH=str(ROOT / "python"), PYTHONDONTWRITEBYTECODE="1")
        command = ["/usr/bin/python3", "example.py"]
    else:
        command = ["/bin/sh", "-e", "-c", code]
    result = subprocess.run(command, cwd=folder, env=env, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, f"{code}\nexit {result.returncode}\n{result.stdout}\n" \
                                   f"{result.stderr}"


def test_the_readme_example_of_a_file_without_a_sidecar_says_what_it_reads(folder,
                                                                           monkeypatch):
    # The example's words are the recording's: what it names and assumes is checked here.
    monkeypatch.chdir(folder)
    scope = {}
    code = next(c for d, _, lang, c, _ in examples()
                if d.name == "README.md" and lang == "python" and "labview.tlog" in c)
    exec(compile(code, "example", "exec"), scope)
    rec = scope["rec"]
    assert rec.board(2).names == ("b2in1", "b2in3") and rec.board(2).assumed == frozenset()
    assert rec.board(2).range_volts == 5.0 and rec.board(2).sample_rate == 50000
