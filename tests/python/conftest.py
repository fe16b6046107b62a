"""Recordings made by the tarsel tool on simulated boards, and the tool's own exports and
checks of them, for the package's tests to agree with."""

import os
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

# Free-running simulated clocks make the words on demand, so streams take no real time.
ONE_BOARD = """
clock = "free"
[[board]]
channels = 0xF
rate = { numerator = 1, denominator = 1, divisor_a = 12, divisor_b = 1000 }   # 2500 S/s
buffer_threshold = 0xFF
"""

# Board 1: four channels at 100 kS/s; board 2: two channels at 50 kS/s, its own range and
# signals, blocks of equal duration.
TWO_RATES = """
clock = "free"
[[board]]
channels = 0xF
rate = { numerator = 1, denominator = 1, divisor_a = 1, divisor_b = 300 }
buffer_threshold = 0xFF
[[board]]
channels = 0x3
input_range = 1
rate = { numerator = 1, denominator = 1, divisor_a = 1, divisor_b = 600 }
buffer_threshold = 0x3F
signals = [ { kind = "triangle", amplitude = 7000, frequency = 10 },
            { kind = "constant", offset = -1234 } ]
"""


def tool_path():
    return Path(os.environ.get("TARSEL_TOOL", ROOT / "build" / "tools" / "tarsel" / "tarsel"))


class Tool:
    """The tarsel program, run as a user runs it."""

    def __init__(self, folder):
        self.path = tool_path()
        if not self.path.exists():
            pytest.fail(f"{self.path} is missing: build the tool first (cmake --preset default "
                        "&& cmake --build --preset default), or name it in TARSEL_TOOL")
        self.folder = folder

    def run(self, *args, config=None, check=True):
        env = dict(os.environ)
        env.pop("TARSEL_GNUPLOT", None)
        if config is not None:
            toml = self.folder / "sim.toml"
            toml.write_text(config)
            env["TARSEL_SIM_CONFIG"] = str(toml)
        result = subprocess.run([str(self.path), *map(str, args)], cwd=self.folder, env=env,
                                capture_output=True, text=True, timeout=300)
        if check and result.returncode != 0:
            raise AssertionError(f"tarsel {' '.join(map(str, args))}: exit "
                                 f"{result.returncode}\n{result.stdout}\n{result.stderr}")
        return result

    def record(self, name, config, *args):
        log = self.folder / name
        self.run("stream", *args, "--log", log, "--force", config=config)
        return log

    def export(self, files, fmt, *args):
        """The export of the recording as npy (one array) or hdf5 (board name -> dataset's
        array and attributes)."""
        out = self.folder / f"export-{len(os.listdir(self.folder))}.{fmt}"
        self.run("export", *files, "--format", fmt, "-o", out, *args)
        if fmt == "npy":
            return np.load(out)
        import h5py

        with h5py.File(out, "r") as f:
            return {name: (f[name][()], dict(f[name].attrs)) for name in f}

    def info_check(self, *files):
        """Whether `tarsel info --check` passes the recording."""
        result = self.run("info", "--check", *files, check=False)
        assert result.returncode in (0, 1), result.stderr
        return result.returncode == 0


@pytest.fixture
def tool(tmp_path):
    return Tool(tmp_path)


@pytest.fixture
def one_board(tool):
    return tool.record("one.tlog", ONE_BOARD, "--blocks", "20")


@pytest.fixture
def two_rates(tool):
    return tool.record("two.tlog", TWO_RATES, "-b", "1,2", "--blocks", "12")


def split(log, pieces, drop=0):
    """The recording's words cut into files of the given word counts, each with the header,
    as the driver's chain holds them, `drop` words left out between the first two files.
    The sidecar, when there is one, moves to the first file and names them all."""
    raw = log.read_bytes()
    header, words = raw[:40], raw[40:]
    names, at = [], 0
    for i, count in enumerate(pieces):
        name = log.with_name(f"{log.stem}-{i}.tlog")
        name.write_bytes(header + words[4 * at : 4 * (at + count)])
        names.append(name)
        at += count + (drop if i == 0 else 0)
    sidecar = Path(str(log) + ".json")
    if sidecar.exists():
        import json

        doc = json.loads(sidecar.read_text())
        doc["files"] = [n.name for n in names]
        if "words_delivered" in doc:
            doc["words_delivered"] = sum(pieces)
        Path(str(names[0]) + ".json").write_text(json.dumps(doc))
    return names


def log_header(rate, channels, range_whole=2, range_thousandths=500):
    return struct.pack("<10I", 962016, rate, channels, 14, range_whole, range_thousandths,
                       0, 0, 0, 0)


def counter_words(channels, frames, first=0, sample=lambda c, f: 100 * c + f % 100):
    """One board's words: frame counter in bits 16-31, a sample in bits 0-15."""
    out = []
    for f in range(first, first + frames):
        for c in range(channels):
            out.append(((f & 0xFFFF) << 16) | (sample(c, f) & 0xFFFF))
    return np.array(out, dtype="<u4")


def remove_sidecar(log):
    Path(str(log) + ".json").unlink()



_skipped = []


def pytest_runtest_logreport(report):
    if report.skipped and not hasattr(report, "wasxfail"):
        _skipped.append(report.nodeid)


def pytest_sessionfinish(session, exitstatus):
    # A test that cannot run fails the run: a skip must not pass for a pass.
    if _skipped and exitstatus == 0:
        print(f"\n{len(_skipped)} test(s) skipped: {', '.join(_skipped)}")
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
