"""The package's frame-counter rule against the table of cases that the tool's C++ tests
run as well (tests/data/frame_rule_cases.json): words in, verdict out."""

import json
from pathlib import Path

import numpy as np
import pytest

from tarsel import _frames

CASES = json.loads((Path(__file__).resolve().parents[1] / "data" / "frame_rule_cases.json")
                   .read_text())["cases"]


def xorshift(seed, n):
    out, x = np.empty(n, "<u4"), seed
    for i in range(n):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = x
    return out


def segment_words(segment, channels):
    kind, args = next(iter(segment.items()))
    low = lambda i: (i * 37 % 16384).astype("<u4")  # noqa: E731
    if kind == "counter":
        ch, first, step = args["channels"], args.get("first", 0), args.get("step", 1)
        f = np.repeat(first + step * np.arange(args["frames"], dtype=np.int64), ch)
        c = np.tile(np.arange(ch, dtype=np.int64), args["frames"])
        return (((f & 0xFFFF) << 16) | (100 * c + f % 100)).astype("<u4")
    if kind == "zeros":
        return np.zeros(args, "<u4")
    if kind == "literal":
        return np.array(args, "<u4")
    if kind == "random":
        return xorshift(args["seed"], args["words"])
    i = np.arange(args["words"], dtype=np.int64)
    if kind == "tag":
        return ((i % args.get("values", channels)).astype("<u4") << 16) | low(i)
    if kind == "sign":
        return np.where(i % args["period"] < args["high"], 0xFFFF0000, 0).astype("<u4") | low(i)
    raise AssertionError(f"unknown segment {segment}")


def case_words(case, channels):
    words = np.concatenate([segment_words(s, channels) for s in case["words"]])
    for edit in case.get("edits", []):
        kind, (at, count, *rest) = next(iter(edit.items()))
        if kind == "remove":
            words = np.delete(words, np.arange(at, at + count))
        elif kind == "zero":
            words[at : at + count] = 0
        elif kind == "xor":
            words[at : at + count] ^= np.uint32(rest[0])
        elif kind == "scramble":
            words[at : at + count] = xorshift(rest[0], count)
        else:
            raise AssertionError(f"unknown edit {edit}")
    return words


@pytest.mark.parametrize("case, channels", [
    (case, ch) for case in CASES
    for ch in (case["channels"] if isinstance(case["channels"], list) else [case["channels"]])
], ids=lambda v: v["name"] if isinstance(v, dict) else str(v))
def test_every_case_of_the_shared_table(case, channels):
    words = case_words(case, channels)
    expect = case["expect"]
    verdict = _frames.detect_counters(words)
    assert verdict.counters == expect["counters"]
    if not verdict.counters:
        return
    assert (verdict.frame_words, verdict.phase) == (expect["frame_words"], expect["phase"])
    checker = _frames.FrameChecker(channels)
    checker.feed(words)
    assert checker.ok == expect["continuous"], checker.first_fault
    if "first_fault_word" in expect:
        assert checker.first_fault_word == expect["first_fault_word"], checker.first_fault
    if "missing_frames" in expect:
        assert checker.missing_frames % _frames.COUNTER_PERIOD == expect["missing_frames"]
