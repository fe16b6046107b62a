"""The sidecar FILE.tlog.json beside a recording's first log file: the boards and their
inputs, ranges, rates and block sizes, the files of the chain, when it started, and what
the stream lost. Fields it does not know are ignored; the optional ones may be absent."""

import json
import math
import os
import stat
from dataclasses import dataclass, field

from ._files import MAX_BOARD_BLOCK, MAX_CHANNELS, kind_of, open_regular

FORMAT_VERSION = 1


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


class _Entry:
    """One JSON object of the sidecar, its fields read with their types and bounds checked;
    every error names the entry (boards[1].range_volts)."""

    def __init__(self, obj, name):
        if not isinstance(obj, dict):
            raise SidecarError(f"{name or 'the sidecar'} must be an object, not {_show(obj)}")
        self.obj, self.name = obj, name

    def where(self, key):
        return f"{self.name}.{key}" if self.name else key

    def get(self, key, check, said, fallback):
        value = self.obj.get(key)
        if value is None:
            return fallback
        if not check(value):
            raise SidecarError(f"{self.where(key)} must be {said}, not {_show(value)}")
        return value

    def whole(self, key, low, high, fallback=0):
        return self.get(key, lambda v: _is_int(v) and low <= v <= high,
                        f"a whole number from {low} to {high}", fallback)

    def text(self, key, fallback=""):
        return self.get(key, lambda v: isinstance(v, str), "text", fallback)

    def items(self, key):
        """The list under key (empty when absent) with each item's name."""
        value = self.get(key, lambda v: isinstance(v, list), "a list", [])
        return [(item, f"{self.where(key)}[{i}]") for i, item in enumerate(value)]


def _show(value):
    """The value for a message, cut short: a sidecar's text may be of any length."""
    if isinstance(value, str) and len(value) > 40:
        value = value[:37] + "..."
    text = json.dumps(value) if not isinstance(value, (dict, list)) else type(value).__name__
    return text if len(text) <= 60 else text[:57] + "..."


def _depth_problem(doc):
    stack = [(doc, 1)]
    while stack:
        value, depth = stack.pop()
        if depth > MAX_DEPTH:
            return f"nested deeper than {MAX_DEPTH} levels"
        if isinstance(value, dict):
            stack.extend((v, depth + 1) for v in value.values())
        elif isinstance(value, list):
            stack.extend((v, depth + 1) for v in value)
    return None


# Names that Windows opens as a device in any folder (NUL, COM1.tlog, ...).
_DEVICE_STEMS = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"} | {
    f"{port}{n}" for port in ("COM", "LPT") for n in range(10)}


def file_name_problem(name):
    """Why name is not a plain name of a file in the sidecar's own folder, on either system;
    None when it is."""
    if not isinstance(name, str) or not name:
        return "is no file name"
    if name in (".", ".."):
        return "names a folder"
    if len(name) > 255 or any(c in "/\\:" or ord(c) < 0x20 for c in name):
        return "is not a plain file name in the sidecar's folder"
    # Windows drops a trailing dot or blank, which makes it another file's name.
    if name[-1] in ". " or name.split(".")[0].rstrip(" ").upper() in _DEVICE_STEMS:
        return "is not a plain file name in the sidecar's folder (Windows reads it as another)"
    return None


def _board(entry):
    inputs = []
    for value, name in entry.items("inputs"):
        if not (_is_int(value) and 0 <= value < MAX_CHANNELS) or value in inputs:
            raise SidecarError(f"{name} must be an input number from 0 to {MAX_CHANNELS - 1}, "
                               f"each once, not {_show(value)}")
        inputs.append(value)
    if not 1 <= len(inputs) <= MAX_CHANNELS:
        raise SidecarError(f"{entry.where('inputs')}: a board reads 1 to {MAX_CHANNELS} inputs")
    return SidecarBoard(
        number=entry.whole("number", 0, 10),
        subsystem_id=entry.whole("subsystem_id", 0, 0xFFFFFFFF),
        model=entry.text("model"),
        inputs=tuple(inputs),
        range_volts=float(entry.get("range_volts", lambda v: _is_number(v) and v in RANGES,
                                    "2.5, 5 or 10 (volts)", 0.0)),
        sample_rate=float(entry.get("sample_rate", lambda v: _is_number(v) and v >= 0,
                                    "a number of samples per second, 0 or more", 0.0)),
        block_words=entry.whole("block_words", 0, MAX_BOARD_BLOCK),
    )


def _loss(entry):
    entry.get("kind", lambda v: isinstance(v, str) and v, "the name of its kind", None)
    if entry.obj.get("kind") is None:
        raise SidecarError(f"{entry.where('kind')} is missing")
    # words: null where the extent of the loss is unknown.
    entry.whole("words", 0, MAX_COUNT, None)
    entry.whole("stream_word", 0, MAX_COUNT, None)
    entry.text("time")
    entry.whole("board", 1, 2, None)
    entry.whole("file_index", 0, MAX_FILES - 1, None)
    entry.text("message")
    entry.whole("code", -(1 << 31), (1 << 31) - 1, None)
    return entry.obj


def _interrupted(doc):
    value = doc.obj.get("interrupted")
    if value is None:
        return None
    entry = _Entry(value, "interrupted")
    entry.text("signal")
    requested = _Entry(entry.obj.get("requested") or {}, "interrupted.requested")
    if len(requested.obj) > 1:
        raise SidecarError("interrupted.requested must name one thing requested")
    for key in requested.obj:
        requested.get(key, _is_number, "a number", None)
    return value


def parse(text, path):
    try:
        doc = json.loads(text, parse_constant=_refuse_constant)
    except RecursionError:
        raise SidecarError("nested too deeply to read") from None
    except ValueError as error:
        raise SidecarError(str(error)) from None
    if not isinstance(doc, dict):
        raise SidecarError("not a JSON object")
    problem = _depth_problem(doc)
    if problem:
        raise SidecarError(problem)
    top = _Entry(doc, "")
    version = top.whole("format_version", 0, MAX_COUNT, FORMAT_VERSION)
    if version > FORMAT_VERSION:
        raise SidecarError(f"written in a newer format ({version}) than this package reads")
    boards = top.items("boards")
    if not 1 <= len(boards) <= 2:
        raise SidecarError("boards must list one or two boards")
    files = []
    if len(top.items("files")) > MAX_FILES:
        raise SidecarError(f"files lists more than {MAX_FILES} files")
    for name, where in top.items("files"):
        problem = file_name_problem(name)
        if problem:
            raise SidecarError(f"{where}, {_show(name)}, {problem}")
        files.append(name)
    return Sidecar(
        path=path,
        boards=tuple(_board(_Entry(*board)) for board in boards),
        files=tuple(files),
        start_time=top.text("start_time"),
        tool_version=top.text("tool_version"),
        driver_version=top.text("driver_version"),
        words_lost=top.whole("words_lost", 0, MAX_COUNT, None),
        words_delivered=top.whole("words_delivered", 0, MAX_COUNT, None),
        losses=tuple(_loss(_Entry(*loss)) for loss in top.items("losses")),
        interrupted=_interrupted(top),
        annotated=top.get("annotated", lambda v: isinstance(v, bool), "true or false", False),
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
        return SidecarError(f"the sidecar {path}: is {kind}, not a file; not opened")

    try:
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


def listed_file(sidecar, index):
    """(path, why) of the sidecar's file entry index: why it is refused, unopened, unless it is
    a regular file in the sidecar's folder, reached through no link that leads out of it (None
    when it is not refused); the path None when nothing is there."""
    folder = os.path.dirname(sidecar.path)
    path = os.path.join(folder, sidecar.files[index])
    try:
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            target = os.path.realpath(path)
            if os.path.dirname(target) != os.path.realpath(folder or "."):
                return path, f"a link that leads out of the sidecar's folder (to {target})"
            st = os.stat(path)
    except FileNotFoundError:
        return None, None
    except OSError as error:  # a loop of links, a name too long
        return path, f"a name that cannot be looked up ({error.strerror or error})"
    kind = kind_of(st.st_mode)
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
