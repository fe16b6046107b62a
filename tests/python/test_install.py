"""The package as users get it: installed beside the tool by cmake --install, or by pip
from the repository without a registry, and imported by Debian's interpreter."""

import os
import shutil
import subprocess
from pathlib import Path

from conftest import ROOT

READ = ("import sys, tarsel; rec = tarsel.open(sys.argv[1]); "
        "print(tarsel.__file__, rec.board(1).volts().shape)")


def run(*args, **env):
    result = subprocess.run(args, capture_output=True, text=True, timeout=300,
                            env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1", **env})
    assert result.returncode == 0, f"{args}: {result.stdout}\n{result.stderr}"
    return result.stdout


def test_cmake_install_puts_the_package_beside_the_tool(tmp_path, one_board):
    build = Path(os.environ.get("TARSEL_BUILD_DIR", ROOT / "build"))
    run("cmake", "--install", str(build), "--prefix", str(tmp_path / "prefix"))
    found = list((tmp_path / "prefix").glob("lib*/**/tarsel/python/tarsel/__init__.py"))
    assert len(found) == 1, found
    assert (found[0].parents[2] / "libOvxApi.so").exists()  # beside the tool's libraries
    out = run("/usr/bin/python3", "-c", READ, str(one_board),
              PYTHONPATH=str(found[0].parents[1]))
    assert out.startswith(str(found[0])) and "(5120, 4)" in out


def test_pip_installs_it_from_the_repository_without_a_registry(tmp_path, one_board):
    source = tmp_path / "source"  # pip builds in the tree: a copy keeps the repository clean
    shutil.copytree(ROOT / "python", source, ignore=shutil.ignore_patterns("__pycache__"))
    env = tmp_path / "env"
    run("/usr/bin/python3", "-m", "venv", "--system-site-packages", str(env))
    run(str(env / "bin" / "python"), "-m", "pip", "install", "--no-index",
        "--no-build-isolation", str(source), PIP_NO_CACHE_DIR="1")
    out = run(str(env / "bin" / "python"), "-c", READ, str(one_board), PYTHONPATH="")
    assert "site-packages/tarsel" in out and "(5120, 4)" in out

