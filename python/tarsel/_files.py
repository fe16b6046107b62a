"""Log files: the 40-byte stream header, the sample words behind it, and chains of files
that hold one recording in turn. Words are read with ordinary file reads, a piece at a
time, so that reading a recording of any length keeps memory bounded, or mapped a bounded
range at a time where counts are copied straight out of the file."""

import contextlib
import mmap
import os
import stat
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


# What the driver writes into each field of the header besides the signature and the rate:
# (attribute, the field's name, the values it can hold, what the message says of them). The
# sample rate is the low 32 bits of the rate registers' quotient, so that every value is one
# the driver can write (0: no rate).
_HEADER_RULES = (
    ("channel_count", "channelCount", range(0, MAX_CHANNELS + 1),
     "the driver writes 0 to 4 channels"),
    ("sample_bits", "sampleBits", (14,), "the driver writes 14"),
    ("range_words", "range words", ((2, 500), (5, 0), (10, 0)),
     "the driver writes 2 and 500, 5 and 0, or 10 and 0"),
    ("reserved1", "reserved1", (0,), "the driver writes 0"),
    ("control_bit6", "controlBit6", (0, 1), "a bit: the driver writes 0 or 1"),
    ("data_mode_bit", "dataModeBit", (0, 1), "a bit: the driver writes 0 or 1"),
    ("reserved2", "reserved2", (0,), "the driver writes 0"),
)


def header_problem(header):
    """Why the header is not one the driver writes, naming the field and its value; None when
    it is."""
    if header.signature != SIGNATURE:
        return f"signature 0x{header.signature:08X} (a log file starts with 0x{SIGNATURE:08X})"
    for attribute, name, allowed, said in _HEADER_RULES:
        if attribute == "range_words":
            value = (header.range_whole, header.range_thousandths)
            shown = f"{value[0]} and {value[1]}"
        else:
            value = shown = getattr(header, attribute)
        if value not in allowed:
            return f"{name} {shown} ({said})"
    return None


_KINDS = (
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISFIFO, "a FIFO (named pipe)"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)


def kind_of(mode):
    """What a file that is not a regular one is, for a message; None for a regular file."""
    if stat.S_ISREG(mode):
        return None
    return next((said for test, said in _KINDS if test(mode)), "not a regular file")


def open_regular(path, refuse):
    """A read-only descriptor of the regular file at path, opened so that it cannot block: what
    stat shows to be anything else is refused before it is opened, and a file swapped for one
    in between is opened without waiting (O_NONBLOCK) and refused by fstat. refuse(kind) makes
    the exception to raise. Raises FileNotFoundError, or OSError saying why it cannot be
    opened."""
    kind = kind_of(os.stat(path).st_mode)
    if kind:
        raise refuse(kind)
    flags = os.O_RDONLY | os.O_NONBLOCK
    for optional in ("O_NOCTTY", "O_CLOEXEC", "O_BINARY"):
        flags |= getattr(os, optional, 0)
    fd = os.open(path, flags)
    try:
        kind = kind_of(os.fstat(fd).st_mode)
        if kind:
            raise refuse(kind)
        if hasattr(os, "set_blocking"):
            os.set_blocking(fd, True)
    except BaseException:
        os.close(fd)
        raise
    return fd


def _read_at(fd, out, offset):
    """Fills the bytes of out from offset of the file; the count read."""
    view = memoryview(out).cast("B")
    got = 0
    while got < len(view):
        if hasattr(os, "preadv"):
            n = os.preadv(fd, [view[got:]], offset + got)
        else:
            os.lseek(fd, offset + got, os.SEEK_SET)
            data = os.read(fd, len(view) - got)
            n = len(data)
            view[got : got + n] = data
        if n == 0:
            break
        got += n
    return got


def _unreadable(path, error):
    """A file that cannot be opened or read (no permission, a loop of links, a failing disk),
    as the package's error with the system's reason."""
    return TarselError(f"{path}: cannot be read: {error.strerror or error}")


class LogFile:
    """One log file, checked to be one on opening: a regular file with a header the driver
    writes, then 4-byte words. A file cut short in the middle of a word is read up to its last
    whole word; stray_bytes tells how many bytes of the cut word are left over. Each read opens
    the file again as the check did, and reads it only while it is still the file checked (a
    chain of a thousand files holds no descriptors between reads)."""

    def __init__(self, path):
        self.path = os.fspath(path)
        self._identity = None
        with self._opened() as fd:
            st = os.fstat(fd)
            self._identity = (st.st_dev, st.st_ino)
            self.bytes = st.st_size
            raw = bytearray(HEADER_BYTES)
            got = self._read_into(fd, raw, 0)
        if got < HEADER_BYTES:
            raise NotALogFileError(
                f"{self.path}: not a log file of this driver: truncated header "
                f"({_plural(got, 'byte', 'bytes')}; a log file starts with a 40-byte "
                "stream header)"
            )
        self.header = Header(*struct.unpack("<10I", raw))
        problem = header_problem(self.header)
        if problem:
            raise NotALogFileError(f"{self.path}: not a log file of this driver: {problem}")
        self.words = (self.bytes - HEADER_BYTES) // 4
        self.stray_bytes = (self.bytes - HEADER_BYTES) % 4

    @contextlib.contextmanager
    def _opened(self):
        """A descriptor of the file, refused unless it is a regular file (and, after the
        first, the one checked on opening)."""

        def refuse(kind):
            return NotALogFileError(
                f"{self.path}: is {kind}, not a file; recordings are read from regular files "
                "only (copy what a pipe or a device holds into a file first)")

        try:
            fd = open_regular(self.path, refuse)
        except FileNotFoundError:
            raise
        except OSError as error:
            raise _unreadable(self.path, error) from None
        try:
            st = os.fstat(fd)
            if self._identity is not None and (st.st_dev, st.st_ino) != self._identity:
                raise TarselError(f"{self.path}: is another file than when it was opened "
                                  "(replaced while it was read)")
            yield fd
        finally:
            os.close(fd)

    def _read_into(self, fd, out, offset):
        try:
            return _read_at(fd, out, offset)
        except OSError as error:
            raise _unreadable(self.path, error) from None

    def read(self, first, count):
        """The sample words [first, first + count) as a little-endian uint32 array."""
        if first < 0 or count < 0 or first + count > self.words:
            raise TarselError(f"{self.path}: read past the end of the file")
        out = np.empty(count, WORD)
        if count == 0:
            return out
        with self._opened() as fd:
            got = self._read_into(fd, out, HEADER_BYTES + 4 * first)
        if got != 4 * count:
            raise TarselError(f"{self.path}: short read (the file changed while it was read?)")
        return out

    def mapped(self, first, count):
        """The words [first, first + count) as a read-only uint32 array over a mapping of just
        those bytes of the file checked on opening (no copy); TarselError when the file has
        since been cut shorter than that. The mapping is unmapped when the array is dropped."""
        if first < 0 or count < 0 or first + count > self.words:
            raise TarselError(f"{self.path}: read past the end of the file")
        if count == 0:
            return np.empty(0, WORD)
        start = HEADER_BYTES + 4 * first
        # A mapping begins at a multiple of the system's granularity.
        begin = start - start % mmap.ALLOCATIONGRANULARITY
        with self._opened() as fd:
            try:
                if os.fstat(fd).st_size < start + 4 * count:
                    raise TarselError(f"{self.path}: short read (the file changed while it was "
                                      "read?)")
                # The map keeps a descriptor of its own.
                view = mmap.mmap(fd, start + 4 * count - begin, access=mmap.ACCESS_READ,
                                 offset=begin)
            except OSError as error:
                raise _unreadable(self.path, error) from None
        return np.frombuffer(view, WORD, count, start - begin)

    def memmap_samples(self):
        """The samples of every word as a strided int16 view of the mapped file (no copy):
        bits 0-15 of each little-endian word are its first two bytes."""
        if self.words == 0:
            return np.empty(0, np.int16)
        # The map keeps a descriptor of its own, of the file checked here.
        with self._opened() as fd, os.fdopen(os.dup(fd), "rb") as f:
            halves = np.memmap(f, np.dtype("<i2"), "r", HEADER_BYTES, (2 * self.words,))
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
        except OSError as error:
            raise _unreadable(os.fspath(path), error) from None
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
