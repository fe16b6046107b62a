"""A recording as the tarsel tool reads it: the chain of log files, the sidecar of its first
file when there is one, the block layout that divides the words between boards, and each
board's frames in counts, volts and seconds on its own time axis."""

import math
import os
import sys
import warnings

import numpy as np

from . import _dask, _sidecar
from ._files import (
    FULL_SCALE_COUNTS,
    WORD,
    LayoutError,
    NotALogFileError,
    TarselError,
    TarselWarning,
    open_chain,
)
from ._frames import CONFIRM_BLOCKS, FrameChecker, Layout, _confirms, detect_two_boards

# Words read at a time where a whole board's stream goes through (check, iteration).
PIECE_WORDS = 1 << 20


class WindowError(TarselError, ValueError):
    """A window of time that holds no frame of the board."""


def _warn(text):
    # Points at the first caller outside this package: the user's call of tarsel.open.
    package = os.path.dirname(os.path.abspath(__file__))
    frame, level = sys._getframe(1), 2
    while frame is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) \
            == package:
        frame, level = frame.f_back, level + 1
    warnings.warn(text, TarselWarning, stacklevel=level)


class _BoardStream:
    """One board's words in order across the files of a chain: only that board's parts of
    the blocks, read a piece at a time."""

    def __init__(self, files, layout, board):
        self.files = files
        self.layout = layout
        self.board = board
        self.per_file = [layout.board_words(board, f.words) for f in files]
        self.offsets = np.cumsum([0] + self.per_file)
        self.words = int(self.offsets[-1])

    def read(self, start, stop):
        """The board's words [start, stop) as uint32."""
        stop = min(stop, self.words)
        if start >= stop:
            return np.empty(0, WORD)
        pieces = []
        k = int(np.searchsorted(self.offsets, start, side="right")) - 1
        while start < stop:
            base = int(self.offsets[k])
            end = min(stop, int(self.offsets[k + 1]))
            pieces.append(self._read_file(self.files[k], start - base, end - base))
            start = end
            k += 1
        return pieces[0] if len(pieces) == 1 else np.concatenate(pieces)

    def _read_file(self, file, start, stop):
        layout = self.layout
        if not layout.two_boards:
            return file.read(start, stop - start)
        block = layout.count_a + layout.count_b
        count = layout.count_a if self.board == 0 else layout.count_b
        part = 0 if self.board == 0 else layout.count_a
        first_block = start // count
        last_block = (stop - 1) // count + 1
        if last_block - first_block == 1:  # within one block's part: read just those words
            return file.read(first_block * block + part + start % count, stop - start)
        begin = first_block * block
        data = file.read(begin, min(last_block * block, file.words) - begin)
        whole = len(data) // block * block
        mine = data[:whole].reshape(-1, block)[:, part : part + count].ravel()
        tail = data[whole:][part : part + count]
        if len(tail):
            mine = np.concatenate((mine, tail))
        skip = start - first_block * count
        return mine[skip : skip + stop - start]

    def pieces(self, start=0, stop=None, piece=PIECE_WORDS):
        stop = self.words if stop is None else min(stop, self.words)
        while start < stop:
            end = min(start + piece, stop)
            yield self.read(start, end)
            start = end


def _samples(words):
    """The 14-bit samples, sign-extended by the board into bits 0-15 of each word."""
    return words.view("<i2")[::2]


def _has_counters(stream, channels):
    """Whether a board's first frames carry counters that run on, as simulated boards' do."""
    words = stream.read(0, 2 * channels + 1)
    checker = FrameChecker(channels)
    checker.feed(words)
    return len(words) == 2 * channels + 1 and checker.ok


def _identity(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino


# A folder of many recordings: the sidecars looked at for a file's chain are bounded.
MAX_SIDECARS_LOOKED_AT = 1000


def _find_chain_of(path):
    """(first file, (first file, file index, files), sidecar) of the chain whose sidecar in
    path's folder lists path as a later file (a chain's later files have none of their own);
    None when there is none."""
    own = _identity(path)
    folder = os.path.dirname(path)
    try:
        names = os.listdir(folder or ".")
    except OSError:
        return None
    looked = 0
    for name in names:
        if not name.endswith(".json") or len(name) <= len(".json"):
            continue
        looked += 1
        if looked > MAX_SIDECARS_LOOKED_AT:
            break
        log = os.path.join(folder, name[: -len(".json")])
        try:
            found = _sidecar.read(log)
        except _sidecar.SidecarError:
            continue  # a JSON file that is no sidecar
        if not found:
            continue
        for k, listed in enumerate(found.files[1:], 1):
            if _identity(os.path.join(folder, listed)) == own:
                return log, (log, k, len(found.files)), found
    return None


def _order_problems(paths, sidecar_of, sidecar, first_index):
    """Files given in another order than the recording's: each must be the file that the
    sidecar lists at its place, and a file with a sidecar of its own begins a recording."""
    folder = os.path.dirname(sidecar_of)
    if sidecar and sidecar.files:
        for i, path in enumerate(paths[1:], 1):
            k = first_index + i
            if k >= len(sidecar.files) or (
                _identity(os.path.join(folder, sidecar.files[k])) != _identity(path)
            ):
                return [f"the files are not given in the recording's order: the sidecar "
                        f"{_sidecar.path_for(sidecar_of)} lists {', '.join(sidecar.files)}; give "
                        "them in that order, or the first alone"]
    for before, path in zip(paths, paths[1:]):
        if os.path.exists(_sidecar.path_for(path)):
            return [f"{path} has a sidecar of its own, so it begins a recording, yet it is "
                    f"given after {before}; give the files of one recording in order"]
    return []


class Counts:
    """A board's counts, frames x channels of int16, read from the files as they are
    indexed: counts[a:b] reads frames a to b - 1 only. Used where the frames are not one
    evenly strided run of a single file (two boards' blocks, a chain of files). np.asarray
    of it reads every frame into memory: a copy of the whole board."""

    dtype = np.dtype(np.int16)
    ndim = 2

    def __init__(self, stream, channels, frames):
        self._stream = stream
        self._channels = channels
        self.shape = (frames, channels)

    def __len__(self):
        return self.shape[0]

    def _rows(self, first, stop):
        words = self._stream.read(first * self._channels, stop * self._channels)
        return _samples(words).reshape(-1, self._channels)

    def __getitem__(self, key):
        rest = ()
        if isinstance(key, tuple):
            key, rest = key[0], key[1:]
        frames = self.shape[0]
        if isinstance(key, slice):
            wanted = np.arange(*key.indices(frames))
            if len(wanted) == 0:
                rows = self._rows(0, 0)
            elif key.step in (None, 1):
                rows = self._rows(int(wanted[0]), int(wanted[-1]) + 1)
            else:
                low = int(wanted.min())
                rows = self._rows(low, int(wanted.max()) + 1)[wanted - low]
        elif isinstance(key, (int, np.integer)) and not isinstance(key, bool):
            index = int(key) + frames if key < 0 else int(key)
            if not 0 <= index < frames:
                raise IndexError(f"frame {int(key)} is out of range for {frames} frames")
            rows = self._rows(index, index + 1)[0]
        elif key is Ellipsis:
            rows = self._rows(0, frames)
        else:
            raise TypeError("index the counts with a frame number or a slice of frames")
        if not rest:
            return rows
        # The rest of the key picks columns of every row read (or of the one row).
        return rows[rest] if rows.ndim == 1 else rows[(slice(None),) + rest]

    def __array__(self, dtype=None, copy=None):
        rows = self._rows(0, self.shape[0])
        return rows if dtype is None else rows.astype(dtype)

    def __repr__(self):
        return f"<tarsel counts: {self.shape[0]} frames x {self.shape[1]} channels, int16>"


class Board:
    """One board of a recording: its channels' frames on its own time axis."""

    def __init__(self, recording, index, names, range_volts, sample_rate, sidecar_board):
        layout = recording.layout
        self.number = index + 1
        self.channels = layout.channels(index)
        self.names = names
        self.range_volts = range_volts
        self.sample_rate = sample_rate
        self.volts_per_count = range_volts / FULL_SCALE_COUNTS
        self.inputs = sidecar_board.inputs if sidecar_board else None
        self.model = sidecar_board.model if sidecar_board else None
        self.subsystem_id = sidecar_board.subsystem_id if sidecar_board else None
        self.board_number = sidecar_board.number if sidecar_board else None
        if layout.two_boards:
            self.block_words = layout.count_a if index == 0 else layout.count_b
        else:
            self.block_words = sidecar_board.block_words if sidecar_board else None
        self._stream = _BoardStream(recording.files, layout, index)
        self.words = self._stream.words
        self.frames = self.words // self.channels
        self._counts = None

    @property
    def duration(self):
        """Seconds the board's frames cover, None when the recording has no rate."""
        return self.frames / self.sample_rate if self.sample_rate > 0 else None

    @property
    def counts(self):
        """frames x channels int16. A single file of one board gives a strided view of the
        mapped file (no copy); two boards' blocks or a chain give a Counts view that reads
        the frames it is indexed with."""
        if self._counts is None:
            stream = self._stream
            if len(stream.files) == 1 and not stream.layout.two_boards:
                samples = stream.files[0].memmap_samples()
                n = self.frames * self.channels
                self._counts = samples[:n].reshape(self.frames, self.channels)
            else:
                self._counts = Counts(stream, self.channels, self.frames)
        return self._counts

    def window(self, start=0.0, length=None):
        """(first frame, frames) of the window from start for length seconds at the board's
        rate (frames when the recording has no rate); to the end without a length."""
        rate = self.sample_rate
        per_unit = rate if rate > 0 else 1.0

        def unit(n):
            return f"{n / per_unit:.6g} s" if rate > 0 else f"{n} frames"

        if self.frames == 0:
            raise WindowError(f"board {self.number} holds no whole frame")
        if not start >= 0:
            raise WindowError("the window cannot start before 0")
        first = math.floor(start * per_unit)
        if first >= self.frames:
            raise WindowError(
                f"the window starts after the end of board {self.number}'s data "
                f"({unit(self.frames)})"
            )
        left = self.frames - first
        if length is None:
            return first, left
        if not length > 0:
            raise WindowError("the window length must be above 0")
        wanted = length * per_unit
        return first, left if wanted >= left else max(math.ceil(wanted), 1)

    def _volts(self, first, count):
        out = np.empty((count, self.channels), np.float64)
        step = max(PIECE_WORDS // self.channels, 1)
        for at in range(0, count, step):
            n = min(step, count - at)
            words = self._stream.read((first + at) * self.channels,
                                      (first + at + n) * self.channels)
            np.multiply(_samples(words).reshape(n, self.channels), self.volts_per_count,
                        out=out[at : at + n])
        return out

    def volts(self, start=0.0, length=None):
        """float64 volts, frames x channels, for the window from start for length seconds
        (the whole rest without a length); read piece by piece."""
        return self._volts(*self.window(start, length))

    def time(self, start=0.0, length=None):
        """Seconds from the recording's start of each frame of the window, at the board's
        own rate (the frame numbers when the recording has no rate)."""
        first, count = self.window(start, length)
        frames = np.arange(first, first + count, dtype=np.float64)
        return frames / self.sample_rate if self.sample_rate > 0 else frames

    def iter_volts(self, frames=65536, start=0.0, length=None):
        """The window's volts in arrays of up to `frames` frames, in order: memory stays
        bounded over a recording of any length."""
        if frames < 1:
            raise ValueError("frames must be 1 or more")
        first, count = self.window(start, length)
        for at in range(0, count, frames):
            yield self._volts(first + at, min(frames, count - at))

    def dask(self, chunk_frames=None):
        """The counts as a dask array, frames x channels int16, in chunks of chunk_frames
        frames (default 1,048,576) that are views of the mapped files, chains included; a
        frame split by a join between files is a chunk of its own. Needs dask."""
        return _dask.board_array(self, chunk_frames)

    def __repr__(self):
        rate = f"{self.sample_rate:g} S/s" if self.sample_rate > 0 else "no rate"
        return (
            f"<tarsel board {self.number}: {self.channels} channels {self.names}, "
            f"+/-{self.range_volts:g} V, {rate}, {self.frames} frames>"
        )


class BoardCheck:
    def __init__(self, number, checker, counters):
        self.number = number
        self.frames = checker.frames
        self.faults = checker.faults
        self.missing_frames = checker.missing_frames
        self.first_fault = checker.first_fault
        self.counters = counters
        if checker.words == 0:
            self.verdict, self.gap = "no words", False
        elif checker.ok:
            # Whole frames only, as the tool counts them, and the counter's wraps said.
            whole, cut = divmod(checker.words, checker.channels)
            last = (checker.first_frame + whole - 1) % 65536
            wraps = (checker.first_frame + whole - 1) // 65536 if whole else 0
            verdict = f"continuous, {whole} frames (counter {checker.first_frame} to {last}"
            if wraps:
                verdict += f", wrapping {wraps} time{'' if wraps == 1 else 's'} past 65535"
            verdict += ")"
            if cut:
                verdict += f", then {cut} word{'' if cut == 1 else 's'} of a cut frame"
            self.verdict, self.gap = verdict, False
        elif not counters:
            self.verdict, self.gap = "no frame counters (not data of a simulated board)", False
        else:
            self.verdict, self.gap = (
                f"GAP: {checker.first_fault}; {checker.faults} faults, "
                f"{checker.missing_frames} frames missing"
            ), True


class Check:
    """The verdict of Recording.check(): true when nothing is known lost."""

    def __init__(self, boards, problems):
        self.boards = boards
        self.problems = problems
        self.ok = not problems and not any(b.gap for b in boards)

    def __bool__(self):
        return self.ok

    def __str__(self):
        lines = [f"board {b.number} frame check: {b.verdict}" for b in self.boards]
        return "\n".join(lines + self.problems + ["check: " + ("ok" if self.ok else "FAILED")])

    __repr__ = __str__


class Recording:
    """A recording: see tarsel.open."""

    def __init__(self, paths, layout=None, channels_b=None, range_b=None, rate_b=None):
        if isinstance(paths, (str, bytes, os.PathLike)):
            paths = [paths]
        paths = [os.fspath(p) for p in paths]
        if not paths:
            raise TarselError("no log file given")
        if channels_b is not None and layout is None:
            raise LayoutError("channels_b describes a two-board file given by layout")
        self.warnings = []
        sidecar, sidecar_of, self.part_of = None, paths[0], None
        try:
            sidecar = _sidecar.read(paths[0])
        except _sidecar.SidecarError as error:
            self._warn(f"{error}; ignored")
        if sidecar is None:
            found = _find_chain_of(paths[0])
            if found:
                sidecar_of, self.part_of, sidecar = found
        self.problems = _order_problems(paths, sidecar_of, sidecar,
                                        self.part_of[1] if self.part_of else 0)
        if sidecar and not self.part_of and len(paths) == 1 and len(sidecar.files) > 1:
            folder = os.path.dirname(paths[0])
            for i, name in enumerate(sidecar.files[1:], 1):
                following = os.path.join(folder, name)
                if not os.path.exists(following):
                    self._warn(
                        f"the sidecar names {len(sidecar.files)} files; {following} is "
                        f"missing, so only the first {i} are read"
                    )
                    break
                paths.append(following)
        self.files = open_chain(paths)
        self.header = self.files[0].header
        if sidecar:
            why = _sidecar.mismatch(sidecar, self.header)
            if why:
                self._warn(f"{sidecar.path} does not fit the log file ({why}); ignored")
                sidecar, self.part_of = None, None
        self.sidecar = sidecar
        for problem in self.problems:
            self._warn(problem)
        for file in self.files:
            if file.cut_warning():
                self._warn(file.cut_warning())

        self.layout, self.layout_how = self._resolve_layout(layout, channels_b)
        if self.layout.channels_a == 0:
            raise NotALogFileError(f"{self.files[0].path}: the header records no channel")
        self.boards = tuple(self._make_board(i, range_b, rate_b)
                            for i in range(self.layout.boards))
        for warning in self._check_joins():
            self._warn(warning)

    def _warn(self, text):
        self.warnings.append(text)
        _warn(text)

    def _resolve_layout(self, counts, channels_b):
        first = self.files[0]
        channels = self.header.channel_count
        found = detect_two_boards(first, channels) if channels > 0 else None
        boards = self.sidecar.boards if self.sidecar else ()
        if counts is None:
            if len(boards) == 2:
                return Layout(len(boards[0].inputs), len(boards[1].inputs),
                              boards[0].block_words, boards[1].block_words), "from the sidecar"
            if boards:
                return Layout(len(boards[0].inputs)), "from the sidecar"
            if found:
                return found, "found from the frame counters"
            return Layout(channels), "one board"
        if len(counts) != 2 or not all(isinstance(c, int) and c > 0 for c in counts):
            raise LayoutError("layout is two word counts, (count_a, count_b), both above 0")
        counts = tuple(counts)
        if channels_b is None:
            if found and (found.count_a, found.count_b) == counts:
                channels_b = found.channels_b
            elif len(boards) == 2:
                channels_b = len(boards[1].inputs)
            else:
                channels_b = channels
                self._warn(f"board 2's channel count is recorded nowhere: taken as board 1's, "
                           f"{channels} (give channels_b)")
        given = Layout(channels, channels_b, counts[0], counts[1])
        self._refuse_contradiction(given, found)
        if len(boards) == 2 and (boards[0].block_words, boards[1].block_words) != counts:
            self._warn(f"layout {counts[0]},{counts[1]} is not the sidecar's layout, blocks of "
                       f"{boards[0].block_words} + {boards[1].block_words} words")
        return given, "as given"

    def _refuse_contradiction(self, given, found):
        """A layout given by hand that the frame counters of simulated boards' data show to
        be wrong: they run on under another layout, and not under this one."""
        first = self.files[0]
        # A file shorter than one block cannot show either way.
        if (given.channels_a == 0 or first.words < given.count_a + given.count_b
                or _confirms(first, given)):
            return
        if found:
            raise LayoutError(
                f"{first.path}: the frame counters contradict the layout given "
                f"({given.count_a} + {given.count_b} words, {given.channels_b} channels on "
                f"board 2): they run on as blocks of {found.count_a} + {found.count_b} words, "
                f"{found.channels_b} channels on board 2"
            )
        # As one board's stream, over as many words as confirming the layout took.
        one = FrameChecker(given.channels_a)
        words = first.read(0, min(first.words, CONFIRM_BLOCKS * (given.count_a + given.count_b)))
        one.feed(words)
        if len(words) > 2 * given.channels_a and one.ok:
            raise LayoutError(
                f"{first.path}: the frame counters contradict the layout given "
                f"({given.count_a} + {given.count_b} words): they run on as one board's stream"
            )

    def _make_board(self, index, range_b, rate_b):
        layout, header = self.layout, self.header
        boards = self.sidecar.boards if self.sidecar else ()
        entry = boards[index] if index < len(boards) else None
        # Names by input hold only while the layout is the one the sidecar describes.
        fits = (len(boards) == 2) == layout.two_boards
        inputs = entry.inputs if entry and fits and len(entry.inputs) == layout.channels(
            index) else None
        prefix = f"b{index + 1}" if layout.two_boards else ""
        if inputs:
            names = tuple(f"{prefix}in{i}" for i in inputs)
        else:
            names = tuple(f"{prefix}ch{c}" for c in range(layout.channels(index)))
        # The sidecar's range and rate, else the header's (which holds the first board's).
        range_volts = entry.range_volts if entry and entry.range_volts > 0 else header.range_volts
        rate = entry.sample_rate if entry and entry.sample_rate > 0 else float(header.sample_rate)
        if index == 0 and not layout.two_boards and (range_b is not None or rate_b is not None):
            self._warn("the recording has one board; range_b and rate_b are not used")
        if index == 1:
            if rate_b is not None:
                rate = float(rate_b)
            elif not (entry and rate > 0) and header.sample_rate > 0:
                # The driver moves one block of each board per call, so that a recording
                # without overflow has blocks of one duration on both boards.
                rate = (header.sample_rate * (layout.count_b / layout.channels_b)
                        / (layout.count_a / layout.channels_a))
                self._warn(f"board 2's sample rate is recorded nowhere: taken as {rate:g} S/s, "
                           "which gives its blocks board 1's duration (give rate_b)")
            if range_b is not None:
                range_volts = float(range_b)
            elif not entry:
                self._warn(f"board 2's range is recorded nowhere: taken as board 1's, "
                           f"+/-{range_volts:g} V (give range_b)")
        return Board(self, index, names, range_volts, rate, entry if fits else None)

    def _check_joins(self):
        """One warning per join between files where a board's frame counters break."""
        out = []
        for board in self.boards:
            stream, channels = board._stream, board.channels
            side = 2 * channels + 1
            for k in range(1, len(self.files)):
                before = int(stream.offsets[k])
                if before < side or stream.per_file[k] < side:
                    continue
                words = stream.read(before - side, before + side)
                tail, head, join = (FrameChecker(channels) for _ in range(3))
                tail.feed(words[:side])
                head.feed(words[side:])
                if not (tail.ok and head.ok):
                    continue  # no counters: nothing to tell
                join.feed(words)
                if join.ok:
                    continue
                which = f" (board {board.number})" if self.layout.two_boards else ""
                out.append(
                    f"{self.files[k].path} does not go on from {self.files[k - 1].path}{which}: "
                    f"frame counter {head.first_frame} after {tail.last_frame}; words are "
                    "missing between the files, or they are not one recording"
                )
        return out

    def board(self, number):
        """Board 1 (the primary) or 2."""
        if number not in range(1, len(self.boards) + 1):
            raise IndexError(
                f"no board {number}: the recording holds "
                f"{'boards 1 and 2' if len(self.boards) == 2 else 'board 1 only'}"
            )
        return self.boards[number - 1]

    @property
    def paths(self):
        return tuple(f.path for f in self.files)

    @property
    def words(self):
        return sum(f.words for f in self.files)

    @property
    def start_time(self):
        return (self.sidecar.start_time or None) if self.sidecar else None

    @property
    def words_lost(self):
        return self.sidecar.words_lost if self.sidecar else None

    @property
    def words_delivered(self):
        return self.sidecar.words_delivered if self.sidecar else None

    @property
    def losses(self):
        return list(self.sidecar.losses) if self.sidecar else []

    @property
    def interrupted(self):
        return self.sidecar.interrupted if self.sidecar else None

    def check(self):
        """The frame check `tarsel info --check` makes, with the same verdict: each board's
        frame counters through the whole chain, the words the sidecar counted lost, every
        loss it lists, and the words it says were delivered against those in the files."""
        problems = list(self.problems)
        sidecar = self.sidecar
        if sidecar:
            if sidecar.words_lost:
                problems.append(f"words lost: {sidecar.words_lost} (counted while streaming)")
            for loss in sidecar.losses:
                problems.append(f"loss: {loss}")
            # The count delivered is the whole chain's: no check of a part of it.
            if (sidecar.words_delivered is not None and not self.part_of
                    and sidecar.words_delivered != self.words):
                held, delivered = self.words, sidecar.words_delivered
                problems.append(
                    f"word check: the files hold {held} words, {abs(delivered - held)} "
                    f"{'fewer' if held < delivered else 'more'} than were delivered"
                )
        boards = []
        for board in self.boards:
            checker = FrameChecker(board.channels)
            for words in board._stream.pieces():
                checker.feed(words)
            boards.append(BoardCheck(board.number, checker,
                                     _has_counters(board._stream, board.channels)))
        return Check(boards, problems)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def __repr__(self):
        return (
            f"<tarsel recording {self.files[0].path}: {len(self.files)} file(s), "
            f"{len(self.boards)} board(s), layout {self.layout_how}>"
        )

