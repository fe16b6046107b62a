"""The sidecar FILE.tlog.json beside a recording's first log file: the boards and their
inputs, ranges, rates and block sizes, the files of the chain, when it started, and what
the stream lost. Fields it does not know are ignored; the optional ones may be absent."""

import json
import os
from dataclasses import dataclass, field

from ._files import MAX_BOARD_BLOCK, MAX_CHANNELS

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


def _get(obj, key, kind, fallback):
    value = obj.get(key)
    if value is None:
        return fallback
    if kind is float and isinstance(value, int) and not isinstance(value, bool):
        return float(value)
    if kind is int and (isinstance(value, bool) or not isinstance(value, int) or value < 0):
        raise SidecarError(f'"{key}" must be a whole number of 0 or more, not {value!r}')
    if not isinstance(value, kind):
        raise SidecarError(f'"{key}" must be {kind.__name__}, not {value!r}')
    return value


def parse(text, path):
    try:
        doc = json.loads(text)
    except ValueError as error:
        raise SidecarError(str(error)) from None
    if not isinstance(doc, dict):
        raise SidecarError("not a JSON object")
    version = _get(doc, "format_version", int, FORMAT_VERSION)
    if version > FORMAT_VERSION:
        raise SidecarError(f"written in a newer format ({version}) than this package reads")
    boards = doc.get("boards")
    if not isinstance(boards, list) or not 1 <= len(boards) <= 2:
        raise SidecarError('"boards" must list one or two boards')
    out = []
    for entry in boards:
        if not isinstance(entry, dict):
            raise SidecarError('"boards" must list objects')
        inputs = _get(entry, "inputs", list, [])
        if not all(isinstance(i, int) and not isinstance(i, bool) and i >= 0 for i in inputs):
            raise SidecarError('"inputs" must list input numbers')
        out.append(
            SidecarBoard(
                number=_get(entry, "number", int, 0),
                subsystem_id=_get(entry, "subsystem_id", int, 0),
                model=_get(entry, "model", str, ""),
                inputs=tuple(inputs),
                range_volts=_get(entry, "range_volts", float, 0.0),
                sample_rate=_get(entry, "sample_rate", float, 0.0),
                block_words=_get(entry, "block_words", int, 0),
            )
        )
    files = _get(doc, "files", list, [])
    if not all(isinstance(name, str) for name in files):
        raise SidecarError('"files" must list file names')
    losses = _get(doc, "losses", list, [])
    if not all(isinstance(loss, dict) for loss in losses):
        raise SidecarError('"losses" must list objects')
    interrupted = doc.get("interrupted")
    annotated = doc.get("annotated") is True
    failure = doc.get("failure")
    return Sidecar(
        path=path,
        boards=tuple(out),
        files=tuple(files),
        start_time=_get(doc, "start_time", str, ""),
        tool_version=_get(doc, "tool_version", str, ""),
        driver_version=_get(doc, "driver_version", str, ""),
        words_lost=_get(doc, "words_lost", int, None),
        words_delivered=_get(doc, "words_delivered", int, None),
        losses=tuple(losses),
        interrupted=interrupted if isinstance(interrupted, dict) else None,
        annotated=annotated,
        words_lost_unknown="words_lost" in doc and doc["words_lost"] is None and not annotated,
        words_lost_at_least=_get(doc, "words_lost_at_least", int, None),
        in_progress=doc.get("in_progress") is True,
        failure=failure if isinstance(failure, str) else None,
    )


def read(log_path):
    """The sidecar of log_path, or None when there is none; SidecarError when it exists but
    cannot be read."""
    path = path_for(log_path)
    if not os.path.exists(path):
        return None
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8")
    except (OSError, UnicodeDecodeError) as error:
        raise SidecarError(f"cannot read the sidecar {path}: {error}") from None
    try:
        return parse(text, path)
    except SidecarError as error:
        raise SidecarError(f"the sidecar {path} cannot be read: {error}") from None


def mismatch(sidecar, header):
    """Why the sidecar does not describe the file, or None when it does."""
    first = sidecar.boards[0]
    if len(first.inputs) != header.channel_count:
        return (
            f"it names {len(first.inputs)} inputs, the header {header.channel_count} channels"
        )
    for board in sidecar.boards:
        if not 1 <= len(board.inputs) <= MAX_CHANNELS:
            return f"a board with {len(board.inputs)} inputs"
    if len(sidecar.boards) == 2 and not all(
        0 < b.block_words <= MAX_BOARD_BLOCK for b in sidecar.boards
    ):
        return "no block sizes for its two boards"
    return None
