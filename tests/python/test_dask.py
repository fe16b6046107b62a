"""Each board as a dask array: the counts of the files' mappings, chunk by chunk, equal to
numpy's of the same recording, for one file, a chain whose joins fall inside frames, and
two boards' blocks; statistics and a spectrum over it equal numpy's; the package imports
and reads without dask."""

import subprocess
import sys

import numpy as np
import pytest
from conftest import ROOT, split

import tarsel

da = pytest.importorskip("dask.array", reason="dask is missing (Debian: python3-dask; "
                         "scripts/install-deps.sh installs it)")


def boards_of(request, source):
    """(board of the source, the same board's counts read by numpy)."""
    if source == "one file":
        log = request.getfixturevalue("one_board")
        rec = tarsel.open(log)
        return [(rec.board(1), np.array(rec.board(1).counts))]
    if source == "chain":
        log = request.getfixturevalue("one_board")
        whole = np.array(tarsel.open(log).board(1).counts)
        files = split(log, [1001, 2, 998, 20480 - 2001])  # joins inside frames, a tiny file
        return [(tarsel.open(files).board(1), whole)]
    log = request.getfixturevalue("two_rates")
    rec = tarsel.open(log)
    return [(rec.board(n), np.array(rec.board(n).counts)) for n in (1, 2)]


@pytest.mark.parametrize("source", ["one file", "chain", "two boards"])
def test_a_boards_dask_array_equals_numpys(request, source):
    for board, expected in boards_of(request, source):
        for chunk in (None, 777):  # one chunk a file; chunks that end inside blocks
            counts = board.dask(chunk_frames=chunk)
            assert counts.shape == expected.shape and counts.dtype == np.int16
            np.testing.assert_array_equal(counts.compute(scheduler="sync"), expected)
            np.testing.assert_array_equal(counts[123:2345, 1:].compute(), expected[123:2345, 1:])
        volts = board.dask(chunk_frames=500) * board.volts_per_count
        want = expected * board.volts_per_count
        for got, ref in ((volts.mean(axis=0), want.mean(axis=0)),
                         (volts.std(axis=0), want.std(axis=0)),
                         (volts.min(axis=0), want.min(axis=0)),
                         (volts.max(axis=0), want.max(axis=0))):
            np.testing.assert_allclose(got.compute(), ref, rtol=1e-12, atol=1e-15)
        n = 256
        segments = volts[: len(want) // n * n].rechunk((4 * n, -1))
        power = segments.map_blocks(
            lambda b: (np.abs(np.fft.rfft(b.reshape(-1, n, b.shape[1]), axis=1)) ** 2)
            .sum(axis=0, keepdims=True), chunks=(1, n // 2 + 1, board.channels), new_axis=1,
            dtype=np.float64).sum(axis=0)
        ref = (np.abs(np.fft.rfft(want[: len(want) // n * n].reshape(-1, n, board.channels),
                                  axis=1)) ** 2).sum(axis=0)
        np.testing.assert_allclose(power.compute(), ref, rtol=1e-9)


def test_a_single_files_chunks_are_views_of_its_mapping(one_board):
    counts = tarsel.open(one_board).board(1).dask(chunk_frames=1000)
    assert counts.chunks == ((1000,) * 5 + (120,), (4,))
    block = counts.blocks[2].compute(scheduler="sync")
    assert not block.flags.owndata  # the mapping's pages, not a copy
    # The graph carries the path, not the words: it pickles small for a cluster's workers.
    import pickle

    assert len(pickle.dumps(dict(counts.__dask_graph__()))) < 20_000


def test_the_package_reads_without_dask(one_board):
    script = f"""
import sys
sys.path.insert(0, {str(ROOT / "python")!r})
import tarsel
assert "dask" not in sys.modules, "tarsel imported dask"
sys.modules["dask"] = None  # as if it were not installed
board = tarsel.open({str(one_board)!r}).board(1)
assert board.counts.shape == (5120, 4)
try:
    board.dask()
except ImportError as e:
    print(e)
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert "needs dask (Debian: python3-dask" in result.stdout
