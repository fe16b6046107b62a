"""Log files: the 40-byte stream header, the sample words behind it, and chains of files
that hold one recording in turn. Words are read with ordinary file reads, a piece at a
time, so that reading a recording of any length keeps memory bounded."""

import os
import struct
from collections import namedtuple

import numpy as np

SIGNATURE = 962016  # 0x000EADE0
HEADER_BYTES = 40
MAX_CHANNELS = 4
# A sample of +8192 counts would be the full range: volts = counts x range / 8192.
FULL_SCALE_COUNTS = 8192.0
# Each board contributes at most 4 x (0x3FFFF + 1) words to a block.
MAX_BOARD_BLOCK = 1 << 20

WORD = np.dtype("<u4")


class TarselError(Exception):
    """A recording that cannot be read as asked, with a message for the user."""


class NotALogFileError(TarselError, ValueError):
    """A file that is not a Tarsel log file, or not one of the recording's files."""


class LayoutError(TarselError, ValueError):
    """Arguments that do not describe the recording (its frame counters say otherwise)."""


class TarselWarning(UserWarning):
    """Something the user should know before trusting the data (a cut file, a break)."""


_HEADER_FIELDS = (
    "signature sample_rate channel_count sample_bits range_whole range_thousandths "
    "reserved1 control_bit6 data_mode_bit reserved2"
)


class Header(namedtuple("Header", _HEADER_FIELDS)):
    """The stream header: ten little-endian 32-bit words, describing the primary board."""

    __slots__ = ()

    @property
    def range_volts(self):
        return self.range_whole + self.range_thousandths / 1000.0


def _plural(n, one, many):
    return f"{n} {one if n == 1 else many}"


class LogFile:
    """One log file, checked to be one on opening: a header with the signature, then 4-byte
    words. A file cut short in the middle of a word is read up to its last whole word;
    stray_bytes tells how many bytes of the cut word are left over."""

    def __init__(self, path):
        self.path = os.fspath(path)
        if os.path.isdir(self.path):
            raise NotALogFileError(f"{self.path}: is a directory, not a log file")
        # Raises FileNotFoundError / PermissionError with the path in its message.
        with open(self.path, "rb") as f:
            raw = f.read(HEADER_BYTES)
            self.bytes = os.fstat(f.fileno()).st_size
        if len(raw) < HEADER_BYTES:
            raise NotALogFileError(
                f"{self.path}: not a Tarsel log file: truncated header "
                f"({_plural(len(raw), 'byte', 'bytes')}; a log file starts with a 40-byte "
                "stream header)"
            )
        self.header = Header(*struct.unpack("<10I", raw))
        if self.header.signature != SIGNATURE:
            raise NotALogFileError(
                f"{self.path}: not a Tarsel log file: wrong signature "
                f"0x{self.header.signature:08X} (a log file starts with 0x{SIGNATURE:08X})"
            )
        self.words = (self.bytes - HEADER_BYTES) // 4
        self.stray_bytes = (self.bytes - HEADER_BYTES) % 4

    def read(self, first, count):
        """The sample words [first, first + count) as a little-endian uint32 array."""
        if first < 0 or count < 0 or first + count > self.words:
            raise TarselError(f"{self.path}: read past the end of the file")
        if count == 0:
            return np.empty(0, WORD)
        with open(self.path, "rb") as f:
            f.seek(HEADER_BYTES + 4 * first)
            out = np.fromfile(f, WORD, count)
        if len(out) != count:
            raise TarselError(f"{self.path}: short read (the file changed while it was read?)")
        return out

    def memmap_samples(self):
        """The samples of every word as a strided int16 view of the mapped file (no copy):
        bits 0-15 of each little-endian word are its first two bytes."""
        if self.words == 0:
            return np.empty(0, np.int16)
        halves = np.memmap(self.path, np.dtype("<i2"), "r", HEADER_BYTES, (2 * self.words,))
        return halves[::2]

    def cut_warning(self):
        if self.stray_bytes == 0:
            return None
        return (
            f"{self.path}: cut short {_plural(self.stray_bytes, 'byte', 'bytes')} into a sample "
            f"word; read up to its last whole word ({_plural(self.words, 'word', 'words')})"
        )


def open_chain(paths):
    """The log files of one recording in the order they were written. Every file must go
    on from the first: the same sample rate, channel count and range in its header."""
    if not paths:
        raise TarselError("no log file given")
    seen = set()
    files = []
    for path in paths:
        try:
            st = os.stat(path)
        except FileNotFoundError:
            raise FileNotFoundError(2, "No such file or directory (no log file there)",
                                    os.fspath(path)) from None
        if (st.st_dev, st.st_ino) in seen:
            raise NotALogFileError(f"{os.fspath(path)}: given twice in the chain")
        seen.add((st.st_dev, st.st_ino))
        files.append(LogFile(path))
        a, b = files[0].header, files[-1].header
        for what, x, y in (
            ("sample rate", a.sample_rate, b.sample_rate),
            ("channel count", a.channel_count, b.channel_count),
            ("range", a.range_volts, b.range_volts),
        ):
            if x != y:
                raise NotALogFileError(
                    f"{files[-1].path}: does not go on from {files[0].path}: another {what} "
                    f"({y:g}, not {x:g}); give the files of one recording only"
                )
    return files
