"""The sidecar FILE.tlog.json beside a recording's first log file: the boards and their
inputs, ranges, rates and block sizes, the files of the chain, when it started, and what
the stream lost. Fields it does not know are ignored; the optional ones may be absent."""

import json
import math
import os
import stat
import sys
from dataclasses import dataclass, field

from ._files import MAX_BOARD_BLOCK, MAX_CHANNELS, kind_of, open_regular

# Format 2 is written where the losses are not known (a count known only at least, a run
# that did not finish); it reads as format 1 does.
FORMAT_VERSION = 2


class SidecarError(ValueError):
    pass


@dataclass(frozen=True)
class SidecarBoard:
    number: int = 0
    subsystem_id: int = 0
    model: str = ""
    inputs: tuple = ()
    range_volts: float = 0.0
    sample_rate: float = 0.0
    block_words: int = 0


@dataclass(frozen=True)
class Sidecar:
    path: str
    boards: tuple
    files: tuple = ()
    start_time: str = ""
    tool_version: str = ""
    driver_version: str = ""
    words_lost: object = None  # None when unknown (a sidecar annotated afterwards)
    words_delivered: object = None
    losses: tuple = field(default_factory=tuple)
    interrupted: object = None
    annotated: bool = False
    # Where the stream could not count every word lost: words_lost is None, and this says
    # how many at least (None where not even that is known).
    words_lost_unknown: bool = False
    words_lost_at_least: object = None
    in_progress: bool = False  # written as the run began and never completed
    failure: object = None  # the error the run ended on, if it ended on one


def path_for(log_path):
    return os.fspath(log_path) + ".json"


# The largest sidecar read: far beyond what any run writes, and a bound on what a crafted
# one costs in memory.
MAX_SIDECAR_BYTES = 16 << 20
# Objects and lists within one another: the format has four levels; a crafted file with
# thousands would overflow the reader's stack.
MAX_DEPTH = 16
# The driver's table of log files holds 1024.
MAX_FILES = 1024
# Counts of words are unsigned 64-bit in the tool.
MAX_COUNT = (1 << 64) - 1
RANGES = (2.5, 5.0, 10.0)


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value):
    """A finite JSON number that converts to a float."""
    if _is_int(value):
        return abs(value) <= MAX_COUNT
    return isinstance(value, float) and math.isfinite(value)


def _show(value):
    """The value as JSON for a message, cut short: a sidecar's text may be of any length."""
    try:
        text = json.dumps(value, separators=(",", ":"))
    except (ValueError, RecursionError):
        text = type(value).__name__
    return text if len(text) <= 60 else text[:57] + "..."


def _bad(where, value, want):
    if value is None:
        return SidecarError(f"{where}: missing; it must be {want}")
    return SidecarError(f"{where}: {_show(value)} is not {want}")


class _Entry:
    """One JSON object of the sidecar, its fields read with their types and bounds checked;
    every error names the entry (boards[1].range_volts)."""

    def __init__(self, obj, name):
        if not isinstance(obj, dict):
            raise _bad(name, obj, "an object")
        self.obj, self.name = obj, name

    def where(self, key):
        return f"{self.name}.{key}" if self.name else key

    def get(self, key, check, want, fallback):
        """The value of key (fallback when it is missing or null), refused unless check."""
        value = self.obj.get(key)
        if value is None:
            return fallback
        if not check(value):
            raise _bad(self.where(key), value, want)
        return value

    def whole(self, key, low, high, fallback=0):
        return self.get(key, lambda v: _is_int(v) and low <= v <= high,
                        f"a whole number from {low} to {high}", fallback)

    def number(self, key, low, high, fallback=0.0):
        value = self.get(key, lambda v: _is_number(v) and low <= v <= high,
                         f"a number from {low:g} to {high:g}", fallback)
        return value if value is None else float(value)

    def text(self, key, fallback=""):
        return self.get(key, lambda v: isinstance(v, str), "a text", fallback)

    def items(self, key, most):
        """The list under key (empty when absent), of at most `most` entries, each with its
        name (boards[1])."""
        value = self.get(key, lambda v: isinstance(v, list) and len(v) <= most,
                         f"a list of at most {most} entries", [])
        return [(item, f"{self.where(key)}[{i}]") for i, item in enumerate(value)]


def _depth_problem(doc):
    stack = [(doc, 1)]
    while stack:
        value, depth = stack.pop()
        if depth > MAX_DEPTH:
            return f"nested deeper than {MAX_DEPTH} levels, which no sidecar is"
        if isinstance(value, dict):
            stack.extend((v, depth + 1) for v in value.values())
        elif isinstance(value, list):
            stack.extend((v, depth + 1) for v in value)
    return None


# Names that Windows opens as a device in any folder (NUL, COM1.tlog, ...).
_DEVICE_STEMS = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"} | {
    f"{port}{n}" for port in ("COM", "LPT") for n in range(10)}


def is_plain_name(name):
    """Whether name is a plain name of a file in the sidecar's own folder on either system:
    no folder, drive or stream, no control character, and nothing that Windows reads as a
    device (NUL, COM1.tlog) or, dropping a trailing dot or blank, as another file's name."""
    if not isinstance(name, str) or name in ("", ".", "..") or len(name) > 255:
        return False
    if any(c in "/\\:" or ord(c) < 0x20 for c in name) or name[-1] in ". ":
        return False
    return name.split(".")[0].rstrip(" ").upper() not in _DEVICE_STEMS


def _board(entry, two_boards):
    inputs = []
    for value, name in entry.items("inputs", MAX_CHANNELS):
        if not (_is_int(value) and 0 <= value < MAX_CHANNELS):
            raise _bad(name, value, f"a whole number from 0 to {MAX_CHANNELS - 1}")
        if value in inputs:
            raise SidecarError(f"{name}: input {value} is named twice")
        inputs.append(value)
    if not inputs:
        raise SidecarError(f"{entry.where('inputs')}: a board reads 1 to {MAX_CHANNELS} inputs")
    # A range of none of the three would scale every sample wrong; without one, the header's
    # (board 1's) or an assumption.
    range_volts = entry.get("range_volts", lambda v: _is_number(v) and v in RANGES,
                            "2.5, 5 or 10", 0.0)
    block_words = entry.whole("block_words", 0, MAX_BOARD_BLOCK)
    if two_boards and block_words == 0:
        raise _bad(entry.where("block_words"), None,
                   f"the board's words per block (1 to {MAX_BOARD_BLOCK})")
    return SidecarBoard(
        number=entry.whole("number", 0, 10),
        subsystem_id=entry.whole("subsystem_id", 0, 0xFFFFFFFF),
        model=entry.text("model"),
        inputs=tuple(inputs),
        range_volts=float(range_volts),
        # 0: the board ran on an external clock, so that its rate is unknown.
        sample_rate=entry.number("sample_rate", 0, 0xFFFFFFFF),
        block_words=block_words,
    )


def _loss(entry):
    if not entry.text("kind"):
        raise SidecarError(f'{entry.name}: a loss without its "kind"')
    # words: null where nobody could count the words lost, with what is known beside it.
    entry.whole("words", 0, MAX_COUNT, None)
    entry.whole("words_at_least", 0, MAX_COUNT, None)
    entry.whole("stream_word", 0, MAX_COUNT, None)
    entry.text("time")
    entry.whole("board", 1, 2, None)
    entry.whole("file_index", 0, MAX_FILES - 1, None)
    entry.text("message")
    entry.get("code", lambda v: _is_int(v) and -(1 << 31) <= v < (1 << 31),
              "a driver's code (a 32-bit whole number)", None)
    return entry.obj


def _interrupted(doc):
    value = doc.obj.get("interrupted")
    if value is None:
        return None
    entry = _Entry(value, "interrupted")
    entry.text("signal")
    requested = entry.obj.get("requested")
    if requested is not None:
        if not isinstance(requested, dict) or len(requested) > 1:
            raise SidecarError('"interrupted" must name one thing requested')
        _Entry(requested, "interrupted.requested").number(next(iter(requested), ""), 0,
                                                         sys.float_info.max)
    return value


def parse(text, path):
    try:
        doc = json.loads(text, parse_constant=_refuse_constant)
    except RecursionError:
        raise SidecarError(f"nested deeper than {MAX_DEPTH} levels, which no sidecar is") \
            from None
    except ValueError as error:
        raise SidecarError(str(error)) from None
    if not isinstance(doc, dict):
        raise SidecarError("not a JSON object")
    problem = _depth_problem(doc)
    if problem:
        raise SidecarError(problem)
    top = _Entry(doc, "")
    version = top.whole("format_version", 0, 0xFFFFFFFF, FORMAT_VERSION)
    if version == 0:
        raise _bad("format_version", version, "a format (1 or more)")
    if version > FORMAT_VERSION:
        raise SidecarError(f"written in a newer format ({version}) than this package reads")
    boards = top.items("boards", 2)
    if not boards:
        raise SidecarError('"boards" must list one or two boards')
    files = []
    for name, where in top.items("files", MAX_FILES):
        if not is_plain_name(name):
            raise _bad(where, name, "a plain file name in the sidecar's folder")
        files.append(name)
    annotated = top.get("annotated", lambda v: isinstance(v, bool), "true or false", False)
    return Sidecar(
        path=path,
        boards=tuple(_board(_Entry(*board), len(boards) == 2) for board in boards),
        files=tuple(files),
        start_time=top.text("start_time"),
        tool_version=top.text("tool_version"),
        driver_version=top.text("driver_version"),
        words_lost=top.whole("words_lost", 0, MAX_COUNT, None),
        words_delivered=top.whole("words_delivered", 0, MAX_COUNT, None),
        losses=tuple(_loss(_Entry(*loss)) for loss in top.items("losses", sys.maxsize)),
        interrupted=_interrupted(top),
        annotated=annotated,
        words_lost_unknown="words_lost" in doc and doc["words_lost"] is None and not annotated,
        words_lost_at_least=top.whole("words_lost_at_least", 0, MAX_COUNT, None),
        in_progress=top.get("in_progress", lambda v: isinstance(v, bool), "true or false",
                            False),
        failure=top.get("failure", lambda v: isinstance(v, str), "a text", None),
    )


def _refuse_constant(name):
    raise ValueError(f"{name} is not a number a sidecar holds")


def read(log_path):
    """The sidecar of log_path, or None when there is none; SidecarError when it exists but
    cannot be read. Only a regular file is opened, so that a named pipe in its place cannot
    make the reader wait."""
    path = path_for(log_path)
    if not os.path.lexists(path):
        return None

    def refuse(kind):
        return SidecarError(f"the sidecar {path}: is {kind}, not the recording's sidecar")

    try:
        # Never a FIFO or a device, which would hang or flood the reader, nor a file outside
        # the recording's folder.
        kind = kind_in_folder(path)
        if kind:
            raise refuse(kind)
        fd = open_regular(path, refuse)
        with os.fdopen(fd, "rb") as f:
            data = f.read(MAX_SIDECAR_BYTES + 1)
    except FileNotFoundError:
        return None  # a link to nothing, or gone since
    except OSError as error:
        raise SidecarError(f"cannot read the sidecar {path}: {error.strerror or error}") from None
    if len(data) > MAX_SIDECAR_BYTES:
        raise SidecarError(f"the sidecar {path} is larger than {MAX_SIDECAR_BYTES >> 20} MiB; "
                           "not read")
    try:
        return parse(data.decode("utf-8"), path)
    except UnicodeDecodeError as error:
        raise SidecarError(f"the sidecar {path} cannot be read: not UTF-8 text ({error.reason} "
                           f"at byte {error.start})") from None
    except SidecarError as error:
        raise SidecarError(f"the sidecar {path} cannot be read: {error}") from None


def kind_in_folder(path):
    """What the file at path is when it is not a regular file of its own folder: a link that
    leads to a file elsewhere is "a link that leads out of its folder (to TARGET)". None for a
    regular file there (or a link to one beside it); FileNotFoundError when nothing is there.
    Nothing is opened."""
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        target = os.path.realpath(path)
        if os.path.dirname(target) != os.path.realpath(os.path.dirname(path) or "."):
            return f"a link that leads out of its folder (to {target})"
        st = os.stat(path)
    return kind_of(st.st_mode)


def listed_file(sidecar, index):
    """(path, why) of the sidecar's file entry index: why it is refused, unopened, unless it is
    a regular file in the sidecar's folder (None when it is not refused); the path None when
    nothing is there."""
    path = os.path.join(os.path.dirname(sidecar.path), sidecar.files[index])
    try:
        kind = kind_in_folder(path)
    except FileNotFoundError:
        return None, None
    except OSError as error:  # a loop of links
        return path, f"a name that cannot be looked up ({error.strerror or error})"
    return path, (f"{kind}, not a file" if kind else None)


def mismatch(sidecar, header):
    """Why the sidecar does not describe the file, or None when it does."""
    first = sidecar.boards[0]
    if len(first.inputs) != header.channel_count:
        return (
            f"it names {len(first.inputs)} inputs, the header {header.channel_count} channels"
        )
    if first.range_volts and first.range_volts != header.range_volts:
        return (f"it gives board 1 a range of {first.range_volts:g} V, the header "
                f"{header.range_volts:g} V")
    for board in sidecar.boards:
        if not 1 <= len(board.inputs) <= MAX_CHANNELS:
            return f"a board with {len(board.inputs)} inputs"
    if len(sidecar.boards) == 2 and not all(
        0 < b.block_words <= MAX_BOARD_BLOCK for b in sidecar.boards
    ):
        return "no block sizes for its two boards"
    return None
