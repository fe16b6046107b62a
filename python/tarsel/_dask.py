"""Each board of a recording as a dask array: frames x channels of int16 counts in chunks
that are views of the mapped log files, indexed where dask computes them (a worker of a
cluster maps the file itself, so the recording's files must be where the workers see them,
as on a lab's shared file system). dask is imported here only, when a board is first asked
for an array: the package itself does not need it."""

import os

import numpy as np

from ._files import HEADER_BYTES

DEFAULT_CHUNK_FRAMES = 1 << 20


class _FileWords:
    """One board's samples in one log file, in order: its words of the file (every word of
    a one-board file; its part of each block of a two-board file). What it carries to a
    worker is the path and the layout; the file is mapped where it is first read."""

    def __init__(self, file, layout, board, size):
        self.path = file.path
        self.words = file.words
        st = os.stat(self.path)
        self.identity = (self.path, st.st_size, st.st_mtime_ns)
        if layout.two_boards:
            self.block = layout.count_a + layout.count_b
            self.part = 0 if board == 0 else layout.count_a
            self.count = layout.count_a if board == 0 else layout.count_b
        else:
            self.block = self.part = self.count = 0
        self.size = size
        self._samples = None

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_samples"] = None  # mapped again where it is read
        return state

    def samples(self):
        if self._samples is None:
            halves = np.memmap(self.path, np.dtype("<i2"), "r", HEADER_BYTES, (2 * self.words,))
            self._samples = halves[::2]  # bits 0-15 of each little-endian word
        return self._samples

    def take(self, start, stop):
        """The board's samples [start, stop) of this file: a strided view of the mapping for
        a one-board file; for a two-board file a copy of just those words."""
        samples = self.samples()
        if self.block == 0:
            return samples[start:stop]
        whole = self.words // self.block
        parts = samples[: whole * self.block].reshape(whole, self.block)
        parts = parts[:, self.part : self.part + self.count]
        first = start // self.count
        last = min(-(-stop // self.count), whole)
        pieces = [parts[first:last].ravel()]
        if stop > whole * self.count:  # the last, partial block
            tail = samples[whole * self.block :][self.part : self.part + self.count]
            pieces.append(tail)
        out = np.concatenate(pieces) if len(pieces) > 1 else pieces[0]
        return out[start - first * self.count : stop - first * self.count]


class _FileFrames:
    """The whole frames of a board that lie in one file, as an array-like for
    dask.array.from_array: frames x channels, indexed with slices of frames and channels."""

    ndim = 2
    dtype = np.dtype(np.int16)

    def __init__(self, words, first_word, frames, channels):
        self.words = words
        self.first_word = first_word
        self.channels = channels
        self.shape = (frames, channels)

    def __dask_tokenize__(self):
        return ("tarsel-frames", self.words.identity, self.words.part, self.words.count,
                self.first_word, self.shape)

    def __getitem__(self, key):
        rows, cols = key if isinstance(key, tuple) else (key, slice(None))
        if not isinstance(rows, slice) or rows.indices(self.shape[0])[2] != 1:
            raise IndexError("the frames of a file are read by slices of frames")
        first, stop, _ = rows.indices(self.shape[0])
        stop = max(stop, first)
        ch = self.channels
        data = self.words.take(self.first_word + first * ch, self.first_word + stop * ch)
        return data.reshape(-1, ch)[:, cols]


def _gather(parts, channels):
    """Frames whose words lie in more than one file (a join that falls inside a frame)."""
    return np.concatenate([words.take(a, b) for words, a, b in parts]).reshape(-1, channels)


def board_array(board, chunk_frames=None):
    try:
        import dask
        import dask.array as da
    except ImportError as e:
        raise ImportError(
            "Board.dask() needs dask (Debian: python3-dask, and python3-distributed for a "
            "cluster; pip: dask[array] distributed)"
        ) from e
    chunk_frames = DEFAULT_CHUNK_FRAMES if chunk_frames is None else int(chunk_frames)
    if chunk_frames < 1:
        raise ValueError("chunk_frames must be 1 or more")
    stream = board._stream
    ch = board.channels
    total = board.frames
    files = [_FileWords(f, stream.layout, stream.board, n)
             for f, n in zip(stream.files, stream.per_file)]
    offsets = [int(o) for o in stream.offsets]

    def straddling(frame):
        lo, hi = frame * ch, (frame + 1) * ch
        parts = [(w, max(lo, o0) - o0, min(hi, o1) - o0)
                 for w, o0, o1 in zip(files, offsets, offsets[1:]) if o0 < hi and o1 > lo]
        return da.from_delayed(dask.delayed(_gather)(parts, ch), shape=(1, ch), dtype=np.int16)

    pieces = []
    frame = 0  # the next frame to place
    for words, o0, o1 in zip(files, offsets, offsets[1:]):
        first = -(-o0 // ch)
        last = min(o1 // ch, total)
        while frame < min(first, total):
            pieces.append(straddling(frame))
            frame += 1
        if last > first:
            frames = _FileFrames(words, first * ch - o0, last - first, ch)
            pieces.append(da.from_array(frames, chunks=(chunk_frames, ch), fancy=False,
                                        meta=np.empty((0, 0), np.int16)))
            frame = last
    while frame < total:
        pieces.append(straddling(frame))
        frame += 1
    if not pieces:
        return da.from_array(np.empty((0, ch), np.int16))
    return pieces[0] if len(pieces) == 1 else da.concatenate(pieces, axis=0)
