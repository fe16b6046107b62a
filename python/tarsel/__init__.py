"""Tarsel recordings as numpy arrays: the log files the tarsel tool and the driver write,
read as the tool reads them, without exporting first.

    import tarsel
    rec = tarsel.open("run.tlog")          # a file, or a chain (found through the sidecar,
                                           # or given as a list in order)
    volts = rec.board(1).volts()           # frames x channels, float64

Each board is on its own time axis at its own rate. Nothing is ever written."""

__version__ = "0.1.0"

from ._check import Check
from ._files import (
    Header,
    LayoutError,
    NotALogFileError,
    TarselError,
    TarselWarning,
)
from ._recording import Board, Counts, Recording, WindowError

__all__ = [
    "open",
    "Recording",
    "Board",
    "Counts",
    "Check",
    "Header",
    "TarselError",
    "NotALogFileError",
    "LayoutError",
    "WindowError",
    "TarselWarning",
]


def open(path, *, layout=None, channels_b=None, range_b=None, rate_b=None,  # noqa: A001
         inputs=None, inputs_b=None):
    """Opens a recording: one log file (with the rest of its chain when its sidecar names
    further files), or a list of log files in the order they were written.

    A later file of a chain given alone is read with the sidecar of its chain's first file
    (rec.part_of says which); files given out of the recording's order fail rec.check().

    For files without a sidecar, as the tool's options: layout=(count_a, count_b), the words
    of each board in every block of a two-board file (found from the frame counters of
    simulated boards when not given); channels_b, the second board's channels (default: the
    counters', else as many as the first, with a warning); range_b and rate_b, its range in
    volts (2.5, 5 or 10) and its samples per second per channel (default, with a warning: the
    header's range, and the rate at which its blocks take as long as the first board's);
    inputs and inputs_b, the input numbers of each board's channels in their order, as the
    tool's annotate takes them (inputs_b=[1, 3] names board 2's columns b2in1, b2in3; default
    ch0, ch1, ...). Arguments override the sidecar.

    What was assumed is marked: rec.board(n).assumed is the set of the board's values that
    nothing recorded or gave ("range_volts", "sample_rate", "channels"; "layout" where
    nothing shows a file without a sidecar to be one board's stream), and repr shows it.

    Raises FileNotFoundError for a missing file, NotALogFileError for a file that is not a
    log file of the driver (its header's field named), not part of the recording, or not a
    regular file (a named pipe, a device: never opened), LayoutError for arguments out of
    range or a layout that the frame counters contradict, TarselError (of which both are
    kinds) for a file that cannot be read for another reason (a loop of links). Warns
    (TarselWarning) of a file cut in a word, a break between files, a sidecar set aside (an
    entry out of bounds, named) or a file it names refused unopened (not a regular file of
    its own folder); the last two fail rec.check()."""
    return Recording(path, layout=layout, channels_b=channels_b, range_b=range_b,
                     rate_b=rate_b, inputs=inputs, inputs_b=inputs_b)
