"""The package's constants against the C++ definitions they mirror, read from the sources:
a value changed on one side only fails here."""

import re
from pathlib import Path

import pytest

from tarsel import _files, _frames

ROOT = Path(__file__).resolve().parents[2]

# The sources whose constants are read, in the order they build on each other; a path is
# a pattern, so that the file may move within its folder.
SOURCES = ["src/common/register_map.h", "src/common/stream_header.h",
           "tools/common/frame_rule.h", "tools/**/logfile.h", "tools/**/logfile.cpp"]

# Each Python constant and the C++ one it mirrors.
MIRRORED = [
    (_files, "SIGNATURE", "kStreamSignature"),
    (_files, "HEADER_BYTES", "kStreamHeaderBytes"),
    (_files, "MAX_CHANNELS", "kMaxChannels"),
    (_files, "FULL_SCALE_COUNTS", "kFullScaleCounts"),
    (_files, "MAX_BOARD_BLOCK", "kMaxBoardBlock"),
    (_frames, "PROBE_WORDS", "kProbePiece"),
    (_frames, "MAX_JUMPS", "kMaxJumps"),
    (_frames, "LONGEST_RUN", "kLongestRun"),
    (_frames, "DETECT_WORDS", "kDetectWords"),
    (_frames, "CONFIRM_BLOCKS", "kConfirmBlocks"),
    (_frames, "COUNTER_PERIOD", "kCounterPeriod"),
    (_frames, "WINDOW_WORDS", "kWindowWords"),
    (_frames, "SAMPLE_WINDOWS", "kSampleWindows"),
    (_frames, "MIN_CHAIN", "kMinChain"),
]


def cpp_constants():
    """Every `constexpr TYPE kName = EXPRESSION;` of the sources whose expression is plain
    arithmetic on numbers and the constants before it."""
    values = {}
    for pattern in SOURCES:
        found = sorted(ROOT.glob(pattern))
        assert len(found) == 1, f"{pattern} names {len(found)} files"
        text = found[0].read_text()
        for name, expression in re.findall(r"constexpr [\w:]+ (k\w+) = ([^;{]+);", text):
            python = re.sub(r"\b\w+::", "", expression.replace("'", ""))
            python = re.sub(r"\b(0[xX][0-9A-Fa-f]+|\d+)(?:[uU][lL]{0,2}|[lL]{1,2})\b", r"\1",
                            python)
            try:
                value = eval(python, {"__builtins__": {}}, dict(values))  # noqa: S307
            except (NameError, SyntaxError, TypeError, AttributeError):
                continue
            assert name not in values, f"{name} is defined twice"
            values[name] = value
    return values


CPP = cpp_constants()


@pytest.mark.parametrize("module, python, cpp", MIRRORED, ids=[m[1] for m in MIRRORED])
def test_each_constant_agrees_with_the_cpp_one(module, python, cpp):
    assert cpp in CPP, f"{cpp} is not found as a plain constant in {SOURCES}"
    assert getattr(module, python) == CPP[cpp]
