"""A recording as the tarsel tool reads it: the chain of log files, the sidecar of its first
file when there is one, the block layout that divides the words between boards, and each
board's frames in counts, volts and seconds on its own time axis."""

import math
import os
import sys
import warnings

import numpy as np

from . import _dask, _sidecar
from ._chain import find_chain_of, order_problems
from ._check import BoardCheck, Check, sidecar_problems
from ._files import (
    FULL_SCALE_COUNTS,
    MAX_BOARD_BLOCK,
    MAX_CHANNELS,
    WORD,
    LayoutError,
    NotALogFileError,
    TarselError,
    TarselWarning,
    open_chain,
)
from ._frames import (
    CONFIRM_BLOCKS,
    FrameChecker,
    Layout,
    confirms,
    detect_two_boards,
    stream_counters,
)

# Words read at a time where a whole board's stream goes through (check, iteration).
PIECE_WORDS = 1 << 20
# A board's words mapped at a time where counts are copied out of the files: the pages of
# the file counted in the process's memory while it copies stay bounded.
MAP_WORDS = 1 << 24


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

    def samples(self, start, stop):
        """The samples of the board's words [start, stop) as an int16 array of its own: each
        file's words are mapped and their low halves cast straight into it, one pass over
        the mapping with no buffer in between (a narrowing cast of contiguous words is
        quicker than a copy of every other half-word), up to MAP_WORDS words a mapping."""
        stop = min(stop, self.words)
        out = np.empty(max(stop - start, 0), np.int16)
        k = int(np.searchsorted(self.offsets, start, side="right")) - 1
        at = start
        while at < stop:
            base = int(self.offsets[k])
            end = min(stop, int(self.offsets[k + 1]), at + MAP_WORDS)
            self._file_samples(self.files[k], at - base, end - base, out[at - start : end - start])
            at = end
            if at == int(self.offsets[k + 1]):
                k += 1
        return out

    def _file_samples(self, file, start, stop, out):
        """The board's samples [start, stop) of one file into out."""
        layout = self.layout
        if not layout.two_boards:
            np.copyto(out, file.mapped(start, stop - start), casting="unsafe")
            return
        block = layout.count_a + layout.count_b
        count = layout.count_a if self.board == 0 else layout.count_b
        part = 0 if self.board == 0 else layout.count_a
        first_block = start // count
        begin = first_block * block
        words = file.mapped(begin, min(((stop - 1) // count + 1) * block, file.words) - begin)

        def place(at):  # where the board's word `at` of the file lies in the mapped words
            return (at // count - first_block) * block + part + at % count

        def run(at, n):  # n of the board's words from `at` on, all within one block
            np.copyto(out[at - start : at - start + n], words[place(at) : place(at) + n],
                      casting="unsafe")

        at = start
        if at % count:  # the rest of the first block's part
            n = min(stop, at + count - at % count) - at
            run(at, n)
            at += n
        # The parts of every block the mapping holds whole, as rows of one strided view.
        rows = min((stop - at) // count, (len(words) - place(at) + part) // block)
        if rows > 0:
            lo = place(at) - part
            parts = words[lo : lo + rows * block].reshape(rows, block)[:, part : part + count]
            np.copyto(out[at - start : at - start + rows * count].reshape(rows, count), parts,
                      casting="unsafe")
            at += rows * count
        # What is left lies in one block: a part cut short by the end of the range or file.
        if at < stop:
            run(at, stop - at)

    def pieces(self, start=0, stop=None, piece=PIECE_WORDS):
        stop = self.words if stop is None else min(stop, self.words)
        while start < stop:
            end = min(start + piece, stop)
            yield self.read(start, end)
            start = end


def _samples(words):
    """The 14-bit samples, sign-extended by the board into bits 0-15 of each word."""
    return words.view("<i2")[::2]


def _counters(stream):
    """The frame-counter rule over a bounded sample spread through the board's stream."""
    return stream_counters(stream.read, stream.words)


def _has_counters(stream, channels):
    """Whether a board's words carry frame counters of one word per channel, as simulated
    boards' do."""
    verdict = _counters(stream)
    return verdict.fit(channels)


def _is_whole(value):
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def _checked_arguments(layout, channels_b, range_b, rate_b, inputs, inputs_b):
    """The arguments of tarsel.open in the forms the reading uses; LayoutError for one that
    no recording can have, as the tool's options are checked."""
    if layout is not None:
        if (isinstance(layout, (str, bytes)) or not hasattr(layout, "__len__")
                or len(layout) != 2
                or not all(_is_whole(c) and 0 < c <= MAX_BOARD_BLOCK for c in layout)):
            raise LayoutError(f"layout is two word counts, (count_a, count_b), each 1 to "
                              f"{MAX_BOARD_BLOCK}, not {layout!r}")
        layout = tuple(int(c) for c in layout)
    if channels_b is not None:
        if not (_is_whole(channels_b) and 1 <= channels_b <= MAX_CHANNELS):
            raise LayoutError(f"channels_b is 1 to {MAX_CHANNELS}, not {channels_b!r}")
        channels_b = int(channels_b)
    if range_b is not None:
        if not (isinstance(range_b, (int, float, np.number)) and not isinstance(range_b, bool)
                and float(range_b) in _sidecar.RANGES):
            raise LayoutError(f"range_b is 2.5, 5 or 10 (volts), not {range_b!r}")
        range_b = float(range_b)
    if rate_b is not None:
        if not (isinstance(rate_b, (int, float, np.number)) and not isinstance(rate_b, bool)
                and 0 < float(rate_b) < math.inf):
            raise LayoutError(f"rate_b is a number of samples per second above 0, not "
                              f"{rate_b!r}")
        rate_b = float(rate_b)
    checked = []
    for name, given in (("inputs", inputs), ("inputs_b", inputs_b)):
        if given is not None:
            try:
                numbers = tuple(given)
            except TypeError:
                numbers = None
            if (isinstance(given, (str, bytes)) or numbers is None
                    or not 1 <= len(numbers) <= MAX_CHANNELS
                    or not all(_is_whole(i) and 0 <= i < MAX_CHANNELS for i in numbers)
                    or list(numbers) != sorted(set(numbers))):
                raise LayoutError(f"{name} lists the board's input numbers, 0 to "
                                  f"{MAX_CHANNELS - 1}, in the order of the channels "
                                  f"(e.g. [1, 3]), not {given!r}")
            given = tuple(int(i) for i in numbers)
        checked.append(given)
    return (layout, channels_b, range_b, rate_b, *checked)


class Counts:
    """A board's counts, frames x channels of int16, read from the files as they are
    indexed: counts[a:b] copies frames a to b - 1 only, out of the mapped files, into an
    int16 array of its own. Used where the frames are not one evenly strided run of a single
    file (two boards' blocks, a chain of files). np.asarray of it copies every frame: the
    whole board in memory."""

    dtype = np.dtype(np.int16)
    ndim = 2

    def __init__(self, stream, channels, frames, phase=0):
        self._stream = stream
        self._channels = channels
        self._phase = phase
        self.shape = (frames, channels)

    def __len__(self):
        return self.shape[0]

    def _rows(self, first, stop):
        samples = self._stream.samples(self._phase + first * self._channels,
                                       self._phase + stop * self._channels)
        return samples.reshape(-1, self._channels)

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
        return rows if dtype is None or np.dtype(dtype) == rows.dtype else rows.astype(dtype)

    def __repr__(self):
        return f"<tarsel counts: {self.shape[0]} frames x {self.shape[1]} channels, int16>"


class Board:
    """One board of a recording: its channels' frames on its own time axis."""

    def __init__(self, recording, index, names, range_volts, sample_rate, sidecar_board,
                 inputs=None, assumed=frozenset()):
        layout = recording.layout
        self.number = index + 1
        self.channels = layout.channels(index)
        self.names = names
        self.range_volts = range_volts
        self.sample_rate = sample_rate
        self.volts_per_count = range_volts / FULL_SCALE_COUNTS
        self.inputs = inputs
        # The names of the values above that nothing recorded or gave, which were assumed.
        self.assumed = frozenset(assumed)
        self.model = sidecar_board.model if sidecar_board else None
        self.subsystem_id = sidecar_board.subsystem_id if sidecar_board else None
        self.board_number = sidecar_board.number if sidecar_board else None
        if layout.two_boards:
            self.block_words = layout.count_a if index == 0 else layout.count_b
        else:
            self.block_words = sidecar_board.block_words if sidecar_board else None
        self._stream = _BoardStream(recording.files, layout, index)
        self.words = self._stream.words
        # Frames begin where the counters show the first whole one.
        self._phase = min(layout.phase(index), self.words)
        self.frames = layout.whole_frames(index, self.words)
        self._counts = None

    @property
    def duration(self):
        """Seconds the board's frames cover, None when the recording has no rate."""
        return self.frames / self.sample_rate if self.sample_rate > 0 else None

    @property
    def counts(self):
        """frames x channels int16. A single file of one board gives a read-only strided
        view of the mapped file (no copy); two boards' blocks or a chain give a Counts that
        copies the frames it is indexed with into an array of its own."""
        if self._counts is None:
            stream = self._stream
            if len(stream.files) == 1 and not stream.layout.two_boards:
                samples = stream.files[0].memmap_samples()
                n = self.frames * self.channels
                p = self._phase
                self._counts = samples[p : p + n].reshape(self.frames, self.channels)
            else:
                self._counts = Counts(stream, self.channels, self.frames, self._phase)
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
        at = start * per_unit
        if not at < self.frames:
            raise WindowError(
                f"the window starts after the end of board {self.number}'s data "
                f"({unit(self.frames)})"
            )
        first = math.floor(at)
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
            words = self._stream.read(self._phase + (first + at) * self.channels,
                                      self._phase + (first + at + n) * self.channels)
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
            f"+/-{self.range_volts:g} V, {rate}, {self.frames} frames{_assumed(self.assumed)}>"
        )


def _assumed(names):
    return f"; assumed: {', '.join(sorted(names))}" if names else ""


class Recording:
    """A recording: see tarsel.open."""

    def __init__(self, paths, layout=None, channels_b=None, range_b=None, rate_b=None,
                 inputs=None, inputs_b=None):
        if isinstance(paths, (str, bytes, os.PathLike)):
            paths = [paths]
        paths = [os.fsdecode(p) for p in paths]
        if not paths:
            raise TarselError("no log file given")
        layout, channels_b, range_b, rate_b, inputs, inputs_b = _checked_arguments(
            layout, channels_b, range_b, rate_b, inputs, inputs_b)
        if channels_b is not None and layout is None:
            raise LayoutError("channels_b describes a two-board file given by layout")
        self.warnings = []
        # What makes the check fail besides the words: a sidecar set aside (what it may have
        # recorded, losses above all, is unknown), a file of it refused, files out of order.
        set_aside = []
        sidecar, sidecar_of, self.part_of = None, paths[0], None
        try:
            sidecar = _sidecar.read(paths[0])
        except _sidecar.SidecarError as error:
            set_aside.append(f"{error}; ignored")
        if sidecar is None:
            found = find_chain_of(paths[0])
            if found:
                sidecar_of, self.part_of, sidecar = found
        self.problems = order_problems(paths, sidecar_of, sidecar,
                                        self.part_of[1] if self.part_of else 0)
        if sidecar and not self.part_of and len(paths) == 1 and len(sidecar.files) > 1:
            folder = os.path.dirname(paths[0])
            for i, name in enumerate(sidecar.files[1:], 1):
                # Refuses what is not a log file of the sidecar's own folder, unopened.
                following, why = _sidecar.listed_file(sidecar, i)
                if why:
                    set_aside.append(
                        f"the sidecar {sidecar.path} names as files[{i}] {following}, which is "
                        f"{why}; it is not opened, so only the first {i} files are read")
                    break
                if following is None:
                    self._warn(
                        f"the sidecar names {len(sidecar.files)} files; "
                        f"{os.path.join(folder, name)} is missing, so only the first {i} are "
                        "read"
                    )
                    break
                paths.append(following)
        self.files = open_chain(paths)
        self.header = self.files[0].header
        if sidecar:
            why = _sidecar.mismatch(sidecar, self.header)
            if why:
                set_aside.append(f"{sidecar.path} does not fit the log file ({why}); ignored")
                sidecar, self.part_of = None, None
        self.sidecar = sidecar
        self.problems = set_aside + self.problems
        for problem in self.problems:
            self._warn(problem)
        for file in self.files:
            if file.cut_warning():
                self._warn(file.cut_warning())

        self._assumed = ({}, {})  # each board's assumed values: name -> what was taken
        self.layout, self.layout_how = self._resolve_layout(layout, channels_b)
        if self.layout.channels_a == 0:
            raise NotALogFileError(f"{self.files[0].path}: the header records no channel")
        if inputs_b is not None and not self.layout.two_boards:
            raise LayoutError("inputs_b: the recording has one board")
        # Each board's frame counters by the tool's rule; its frames begin at their phase.
        self._counters = []
        for index in range(self.layout.boards):
            found = _counters(_BoardStream(self.files, self.layout, index))
            self._counters.append(found)
            if found.fit(self.layout.channels(index)):
                self.layout = self.layout.with_phase(index, found.phase)
        if self.layout_how == "one board" and not self._counters[0].fit(self.layout.channels_a):
            # Nothing shows that the words are one board's: a file of two boards without a
            # sidecar reads the same way until a layout is given.
            self._assumed[0]["layout"] = "one board"
        self.boards = tuple(self._make_board(i, range_b, rate_b, (inputs, inputs_b)[i])
                            for i in range(self.layout.boards))
        for warning in self._check_joins():
            self._warn(warning)

    def _warn(self, text):
        self.warnings.append(text)
        _warn(text)

    def _resolve_layout(self, counts, channels_b):
        first = self.files[0]
        channels = self.header.channel_count
        boards = self.sidecar.boards if self.sidecar else ()
        if counts is None:
            # What the sidecar records is not looked for in the words.
            if len(boards) == 2:
                return Layout(len(boards[0].inputs), len(boards[1].inputs),
                              boards[0].block_words, boards[1].block_words), "from the sidecar"
            if boards:
                return Layout(len(boards[0].inputs)), "from the sidecar"
            found = detect_two_boards(first, channels) if channels > 0 else None
            if found:
                return found, "found from the frame counters"
            return Layout(channels), "one board"
        found = detect_two_boards(first, channels) if channels > 0 else None
        if channels_b is None:
            if found and (found.count_a, found.count_b) == counts:
                channels_b = found.channels_b
            elif len(boards) == 2:
                channels_b = len(boards[1].inputs)
            else:
                channels_b = channels
                self._assumed[1]["channels"] = channels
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
                or confirms(first, given)):
            return
        # The counters found the layout given, past a damaged start.
        if found and (found.count_a, found.count_b, found.channels_b) == (
                given.count_a, given.count_b, given.channels_b):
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

    def _make_board(self, index, range_b, rate_b, given_inputs):
        layout, header = self.layout, self.header
        boards = self.sidecar.boards if self.sidecar else ()
        entry = boards[index] if index < len(boards) else None
        # Names by input hold only while the layout is the one the sidecar describes.
        fits = (len(boards) == 2) == layout.two_boards
        inputs = entry.inputs if entry and fits and len(entry.inputs) == layout.channels(
            index) else None
        if given_inputs is not None:
            option = "inputs_b" if index else "inputs"
            if len(given_inputs) != layout.channels(index):
                raise LayoutError(f"{option}: {len(given_inputs)} inputs for a board of "
                                  f"{layout.channels(index)} channels")
            if inputs is not None and inputs != given_inputs:
                self._warn(f"{option} {list(given_inputs)} are not the sidecar's inputs, "
                           f"{list(inputs)}")
            inputs = given_inputs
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
                self._assumed[1]["sample_rate"] = rate
                self._warn(f"board 2's sample rate is recorded nowhere: taken as {rate:g} S/s, "
                           "which gives its blocks board 1's duration (give rate_b)")
            if range_b is not None:
                range_volts = float(range_b)
            elif not (entry and entry.range_volts > 0):
                self._assumed[1]["range_volts"] = range_volts
                self._warn(f"board 2's range is recorded nowhere: taken as board 1's, "
                           f"+/-{range_volts:g} V (give range_b)")
        return Board(self, index, names, range_volts, rate, entry if fits else None, inputs,
                     self._assumed[index])

    def _check_joins(self):
        """One warning per join between files where a board's frame counters break."""
        out = []
        for board in self.boards:
            stream, channels = board._stream, board.channels
            found = self._counters[board.number - 1]
            if not found.fit(channels):
                continue
            # Two frames on each side of the join and a word more: the counters must run on
            # within each side for the join between them to tell anything.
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
                    continue  # damage beside the join: the check tells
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
        frame counters through the whole chain, the words the sidecar counted lost (or could
        not count), a run that did not finish or ended on an error, every loss it lists, and
        the words it says were delivered against those in the files."""
        problems = list(self.problems) + sidecar_problems(self.sidecar, self.part_of, self.words)
        boards = []
        for board in self.boards:
            found = self._counters[board.number - 1]
            checker = FrameChecker(board.channels)
            # Words without counters are not read: nothing in them could be checked.
            if found.fit(board.channels):
                for words in board._stream.pieces():
                    checker.feed(words)
            boards.append(BoardCheck(board, checker, found, self._place(board, checker),
                                     board._phase, len(board._stream.files)))
        return Check(boards, problems)

    def _place(self, board, checker):
        """(file path, word of the file) of the board's word where its check first failed."""
        if checker.ok:
            return None
        stream, word = board._stream, checker.first_fault_word
        k = min(int(np.searchsorted(stream.offsets, word, side="right")) - 1, len(self.files) - 1)
        i = word - int(stream.offsets[k])
        layout = self.layout
        if layout.two_boards:
            count = layout.count_a if board.number == 1 else layout.count_b
            part = 0 if board.number == 1 else layout.count_a
            i = i // count * (layout.count_a + layout.count_b) + part + i % count
        return self.files[k].path, i

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def __repr__(self):
        layout = self.layout_how + (" (assumed)" if "layout" in self.boards[0].assumed else "")
        assumed = "".join(
            f"; board {b.number}'s {', '.join(sorted(b.assumed - {'layout'}))} assumed"
            for b in self.boards if b.assumed - {"layout"}
        )
        return (
            f"<tarsel recording {self.files[0].path}: {len(self.files)} file(s), "
            f"{len(self.boards)} board(s), layout {layout}{assumed}>"
        )

