#!/usr/bin/python3
"""The Python package's reading costs, each against numpy's own work on the same words:

1. one board's counts of a 1 GB log file as a memmap: the view costs no copy (no data of
   its own, resident memory unchanged until frames are touched);
2. volts over that 1 GB, through iter_volts and through volts() windows, against numpy's
   own conversion of the same words from a memmap (the raw recipe of docs/labview.md),
   and against one multiply straight from the mapped samples, each the best of three warm
   runs: the target is at least half the speed of the quicker numpy way;
3. memory over a long chain: peak resident memory of a process that goes through every
   volt of a chain of files with iter_volts, against one that goes through one file;
4. board(n).counts made and reduced once (.max(), .sum()), from tarsel.open on, beside a
   bare np.memmap view of the same words reduced alike, in turns (bare, package, bare,
   package, ...), for recordings that `tarsel stream` makes on simulated boards: one board,
   two boards (each), and the one board's words as a chain of files whose joins fall inside
   frames; the target is at most 1.2 x the bare view's time.

Usage: /usr/bin/python3 bench/python_read_bench.py (from the repository). The files go to
$TARSEL_BENCH_DIR (default build-bench/bench-data) and are deleted again.
TARSEL_BENCH_PY_BYTES sets the big file's size (default 1 GB), TARSEL_BENCH_PY_CHAIN the
chain's file count (default 32, of 64 MB each), TARSEL_BENCH_PY_COUNTS_BYTES the size of
each recording of figure 4 (default 512 MiB), TARSEL_BENCH_PY_ROUNDS its turns (default
7). The tool is the default build's (build/tools/tarsel/tarsel) or $TARSEL_TOOL;
TARSEL_BENCH_PY_PACKAGE names another folder to import the package from (to measure an
earlier version beside this one); TARSEL_BENCH_PY_ONLY=counts runs figure 4 alone."""

import json
import os
import shutil
import struct
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("TARSEL_BENCH_PY_PACKAGE", str(ROOT / "python")))
import tarsel  # noqa: E402

CHANNELS = 4
RANGE = 10.0
RATE = 100000
PIECE_FRAMES = 1 << 18


def write_log(path, words, first=0):
    """A one-board log file of `words` words from word `first` of the stream on, whose frame
    counters run on."""
    header = struct.pack("<10I", 962016, RATE, CHANNELS, 14, int(RANGE), 0, 0, 0, 0, 0)
    step = 1 << 22
    with open(path, "wb") as f:
        f.write(header)
        for at in range(0, words, step):
            n = min(step, words - at)
            i = np.arange(first + at, first + at + n, dtype=np.uint64)
            frame = (i // CHANNELS) & 0xFFFF
            sample = ((i * 37) % 16384).astype(np.int64) - 8192
            word = (frame << 16) | (sample.astype(np.uint64) & 0xFFFF)
            f.write(word.astype("<u4").tobytes())


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


def best(runs, fn):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def numpy_volts(path):
    """numpy's own conversion of the same words: the raw recipe, a piece at a time."""
    n = (os.path.getsize(path) - 40) // 4
    words = np.memmap(path, dtype="<u4", mode="r", offset=40, shape=(n,))
    step = PIECE_FRAMES * CHANNELS
    for at in range(0, n, step):
        w = words[at : at + step]
        counts = (w & 0xFFFF).astype(np.uint16).view(np.int16).reshape(-1, CHANNELS)
        counts * RANGE / 8192


def numpy_volts_direct(path):
    """numpy's quickest way: one multiply straight from the samples of the mapped words."""
    n = (os.path.getsize(path) - 40) // 4
    samples = np.memmap(path, dtype="<i2", mode="r", offset=40, shape=(2 * n,))[::2]
    samples = samples.reshape(-1, CHANNELS)
    for at in range(0, len(samples), PIECE_FRAMES):
        np.multiply(samples[at : at + PIECE_FRAMES], RANGE / 8192)


def child(paths):
    """In a process of its own: every volt of the recording, then the peak resident memory."""
    rec = tarsel.open(paths)
    frames = 0
    for piece in rec.board(1).iter_volts(frames=65536):
        frames += len(piece)
    # The peak of this program's own memory (getrusage would count the parent's from
    # before the exec).
    with open("/proc/self/status") as f:
        peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM")) / 1000
    print(json.dumps({"frames": frames, "peak_mb": peak}))


def measure_child(paths):
    out = subprocess.run([sys.executable, __file__, "--child", *map(str, paths)],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


# Simulated boards whose free-running clock makes the words on demand: board 1 four
# channels, board 2 two channels at half its rate (blocks of one duration), FIFOs deep
# enough for blocks of 262,144 words.
ONE_BOARD = """
clock = "free"
[[board]]
channels = 0xF
fifo_depth = 1048576
rate = { numerator = 1, denominator = 1, divisor_a = 1, divisor_b = 300 }
"""
TWO_BOARDS = ONE_BOARD + """
[[board]]
channels = 0x3
fifo_depth = 1048576
rate = { numerator = 1, denominator = 1, divisor_a = 1, divisor_b = 600 }
"""
CHAIN_FILES = 8
REDUCTIONS = (("max", np.max), ("sum", np.sum))


def stream(folder, name, config, *args):
    """A recording that `tarsel stream` makes, with its sidecar."""
    tool = Path(os.environ.get("TARSEL_TOOL", ROOT / "build" / "tools" / "tarsel" / "tarsel"))
    toml = folder / f"{name}.toml"
    toml.write_text(config)
    log = folder / f"{name}.tlog"
    subprocess.run([str(tool), "stream", *args, "--log", str(log), "--force", "-q"],
                   env=dict(os.environ, TARSEL_SIM_CONFIG=str(toml)), check=True,
                   stderr=subprocess.DEVNULL)
    return log


def as_chain(log, files):
    """The recording's words in `files` files of as many words each, give or take three so
    that every join falls inside a frame, each with the header; the sidecar names them."""
    raw = log.read_bytes()
    header, words = raw[:40], (len(raw) - 40) // 4
    cuts = [words * i // files + (3 if i % 2 else 1) for i in range(1, files)]
    names = []
    for i, (a, b) in enumerate(zip([0] + cuts, cuts + [words])):
        path = log.with_name(f"{log.stem}-chain-{i}.tlog")
        path.write_bytes(header + raw[40 + 4 * a : 40 + 4 * b])
        names.append(path)
    doc = json.loads(Path(f"{log}.json").read_text())
    doc["files"] = [p.name for p in names]
    Path(f"{names[0]}.json").write_text(json.dumps(doc))
    return names


def bare_parts(paths, layout, board):
    """The board's samples as bare np.memmap views, one per file: a strided view of each
    word's low half; for two boards the board's part of every whole block, and of the last
    block cut short."""
    views = []
    for path in paths:
        words = (os.path.getsize(path) - 40) // 4
        halves = np.memmap(path, "<i2", "r", 40, (2 * words,))[::2]
        if not layout:
            views.append(halves)
            continue
        count_a, count_b = layout
        block = count_a + count_b
        lo, hi = (0, count_a) if board == 1 else (count_a, block)
        whole = words // block
        views.append(halves[: whole * block].reshape(whole, block)[:, lo:hi])
        views.append(halves[whole * block :][lo:hi])
    return views


def bare(paths, layout, board, reduce):
    results = [reduce(v) for v in bare_parts(paths, layout, board) if v.size]
    return np.max(results) if reduce is np.max else np.sum(results)


def package(path, board, reduce):
    return reduce(np.asarray(tarsel.open(path).board(board).counts))


def counts_figures(folder):
    """Figure 4: each case's best time of each way, taken in turns."""
    size = int(float(os.environ.get("TARSEL_BENCH_PY_COUNTS_BYTES", 1 << 29)))
    rounds = int(os.environ.get("TARSEL_BENCH_PY_ROUNDS", 7))
    frames = size // 16
    one = stream(folder, "one", ONE_BOARD, "--samples", str(frames), "--block", "262144")
    # Blocks of 262,144 + 65,536 words: as many as make the size.
    two = stream(folder, "two", TWO_BOARDS, "-b", "1,2", "--block", "262144,65536",
                 "--blocks", str(max(size // (4 * 327680), 1)))
    chain = as_chain(one, CHAIN_FILES)
    layout = tuple(b["block_words"] for b in json.loads(Path(f"{two}.json").read_text())[
        "boards"])
    cases = [
        (f"one board, 1 file of {os.path.getsize(one) / 2**20:.0f} MiB", one, [one], (), 1),
        (f"two boards, board 1, 1 file of {os.path.getsize(two) / 2**20:.0f} MiB", two, [two],
         layout, 1),
        ("two boards, board 2, the same file", two, [two], layout, 2),
        (f"one board, a chain of {CHAIN_FILES} files (joins inside frames)", chain[0], chain,
         (), 1),
    ]
    for path in [one, two, *chain]:
        with open(path, "rb") as f:  # from the page cache, as every later turn reads
            while f.read(1 << 24):
                pass
    print(f"counts made and reduced once, from tarsel.open on, beside a bare np.memmap view "
          f"of the same words; best of {rounds} turns each, taken in turns")
    for what, first, paths, blocks, board in cases:
        for name, reduce in REDUCTIONS:
            ours, theirs = [], []
            for _ in range(rounds):
                start = time.perf_counter()
                want = bare(paths, blocks, board, reduce)
                theirs.append(time.perf_counter() - start)
                start = time.perf_counter()
                got = package(first, board, reduce)
                ours.append(time.perf_counter() - start)
            same = "same result" if got == want else f"RESULTS DIFFER ({got} != {want})"
            print(f"counts, {what}: .{name}(): package {min(ours):.4f} s, bare np.memmap "
                  f"{min(theirs):.4f} s: {min(ours) / min(theirs):.2f} x (target at most 1.2; "
                  f"{same})")
    for path in [one, two, *chain]:
        path.unlink()


def main():
    folder = Path(os.environ.get("TARSEL_BENCH_DIR", ROOT / "build-bench" / "bench-data"))
    folder = folder / "python"
    folder.mkdir(parents=True, exist_ok=True)
    if os.environ.get("TARSEL_BENCH_PY_ONLY") == "counts":
        try:
            counts_figures(folder)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        return
    size = int(float(os.environ.get("TARSEL_BENCH_PY_BYTES", 1e9)))
    chain_files = int(os.environ.get("TARSEL_BENCH_PY_CHAIN", 32))
    try:
        big = folder / "big.tlog"
        words = size // 4 // CHANNELS * CHANNELS
        write_log(big, words)
        gb = (os.path.getsize(big) - 40) / 1e9
        print(f"file: {big}, {gb:.3f} GB of words, {CHANNELS} channels")
        # Warm the page cache, so that every run reads from memory alike.
        with open(big, "rb") as f:
            while f.read(1 << 24):
                pass

        # 1. counts as a memmap.
        rec = tarsel.open(big)
        before = rss_mb()
        start = time.perf_counter()
        counts = rec.board(1).counts
        made = time.perf_counter() - start
        grew = rss_mb() - before
        print(f"counts: {type(counts).__name__} {counts.shape} {counts.dtype}, owns data: "
              f"{counts.flags.owndata}, made in {made * 1e3:.2f} ms, resident memory "
              f"+{grew:.1f} MB (of {gb * 1e3 / 2:.0f} MB of samples)")

        # 2. volts against numpy's own conversion.
        board = rec.board(1)
        ours_iter = best(3, lambda: [None for _ in board.iter_volts(frames=PIECE_FRAMES)])
        window = PIECE_FRAMES / board.sample_rate

        def windows():
            for k in range(board.frames // PIECE_FRAMES + 1):
                if k * PIECE_FRAMES < board.frames:
                    board.volts(k * window, window)

        ours_volts = best(3, windows)
        recipe = best(3, lambda: numpy_volts(big))
        direct = best(3, lambda: numpy_volts_direct(big))
        print(f"numpy's own conversion of the same words: the docs' recipe {recipe:.3f} s "
              f"({gb / recipe:.2f} GB/s), one multiply from the mapped samples {direct:.3f} s "
              f"({gb / direct:.2f} GB/s)")
        theirs = min(recipe, direct)
        for what, t in (("iter_volts", ours_iter), ("volts() windows", ours_volts)):
            print(f"volts over {gb:.3f} GB: {what} {t:.3f} s ({gb / t:.2f} GB/s): "
                  f"{theirs / t:.2f} of numpy's quicker way (target at least 0.5)")
        del rec, board, counts
        big.unlink()

        # 3. memory over a chain of files.
        per_file = 64_000_000 // 4 // CHANNELS * CHANNELS
        paths = []
        for i in range(chain_files):
            path = folder / f"chain-{i}.tlog"
            write_log(path, per_file, i * per_file)
            paths.append(path)
        (folder / "chain-0.tlog.json").write_text(json.dumps({
            "format_version": 1, "files": [p.name for p in paths],
            "boards": [{"inputs": list(range(CHANNELS)), "range_volts": RANGE,
                        "sample_rate": RATE}]}))
        one = measure_child([paths[-1]])  # the last file alone: it has no sidecar
        chain = measure_child([paths[0]])  # the whole chain, through the first file's sidecar
        print(f"memory: one file of 64 MB read in full: peak {one['peak_mb']:.1f} MB resident; "
              f"the chain of {chain_files} files ({chain_files * 64 / 1000:.2f} GB, "
              f"{chain['frames']} frames): peak {chain['peak_mb']:.1f} MB")
        for path in paths:
            path.unlink()

        # 4. counts against a bare np.memmap view.
        counts_figures(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2:])
    else:
        main()
