"""Files that are not what they claim: a header the driver cannot have written, a sidecar
whose numbers, types or file list are out of bounds, names of files outside the recording,
named pipes and devices, and random damage to real recordings. Each is a clear error of the
package's own (or a warning and the sidecar set aside), never a crash, a read of another
file, or a wait for ever."""

import contextlib
import json
import os
import random
import re
import shutil
import signal
import struct
import time
import warnings
from pathlib import Path

import numpy as np
import pytest
from conftest import split

import tarsel


class Hang(BaseException):
    """Raised by the watchdog: the package waited where it must not (a BaseException, so
    that no `except Exception` in the package can swallow it)."""


@contextlib.contextmanager
def watchdog(seconds=120):
    """Fails what runs inside if it has not returned after a generous time: a read that
    blocks on a named pipe would otherwise hang the test run for ever."""

    def expire(signum, frame):
        raise Hang(f"still running after {seconds} s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


def sidecar_of(log):
    return Path(str(log) + ".json")


def with_header_word(log, word, value):
    raw = bytearray(log.read_bytes())
    raw[4 * word : 4 * word + 4] = struct.pack("<I", value)
    log.write_bytes(bytes(raw))


@pytest.mark.parametrize("word, value, says", [
    (0, 0x000EADE1, "signature 0x000EADE1 (a log file starts with 0x000EADE0)"),
    (2, 5, "channelCount 5 (the driver writes 0 to 4 channels)"),
    (2, 100, "channelCount 100 (the driver writes 0 to 4 channels)"),
    (2, 0xFFFFFFFF, "channelCount 4294967295 "),
    (3, 16, "sampleBits 16 (the driver writes 14)"),
    (4, 3, "range words 3 and 0 (the driver writes 2 and 500, 5 and 0, or 10 and 0)"),
    (5, 500, "range words 10 and 500 "),  # the recording's range is 10 V: 10 and 0
    (6, 1, "reserved1 1 (the driver writes 0)"),
    (7, 2, "controlBit6 2 (a bit: the driver writes 0 or 1)"),
    (8, 0x80000000, "dataModeBit 2147483648 (a bit: the driver writes 0 or 1)"),
    (9, 7, "reserved2 7 (the driver writes 0)"),
])
def test_a_header_the_driver_cannot_write_is_no_log_file(tool, one_board, word, value, says):
    first, later = split(one_board, [4096, 16384])
    with_header_word(one_board, word, value)
    with pytest.raises(tarsel.NotALogFileError, match=re.escape(
            f"one.tlog: not a log file of this driver: {says}")) as refused:
        tarsel.open(one_board)
    result = tool.run("info", one_board, check=False)  # the tool says the same
    assert result.returncode == 1 and str(refused.value) in result.stderr
    # As a later file of a chain too: each file is checked before its words are used.
    with_header_word(later, word, value)
    with pytest.raises(tarsel.NotALogFileError, match=re.escape(f"one-1.tlog: not a log file of "
                                                                f"this driver: {says}")):
        tarsel.open(first)


def test_every_header_the_driver_writes_reads(tool, one_board):
    raw = one_board.read_bytes()
    for channels, range_words, bit6, data_mode, rate in [
        (0, (2, 500), 0, 0, 0), (1, (5, 0), 1, 1, 1), (4, (10, 0), 0, 1, 0xFFFFFFFF),
    ]:
        one_board.write_bytes(struct.pack("<10I", 962016, rate, channels, 14, *range_words, 0,
                                          bit6, data_mode, 0) + raw[40:])
        sidecar_of(one_board).unlink(missing_ok=True)
        if channels == 0:
            with pytest.raises(tarsel.NotALogFileError, match="the header records no channel"):
                tarsel.open(one_board)
            continue
        rec = tarsel.open(one_board)
        assert rec.board(1).channels == channels
        assert rec.board(1).range_volts == range_words[0] + range_words[1] / 1000


def _sidecar_case(doc, path, value):
    """doc with the value at path (a list of keys and indexes) replaced."""
    doc = json.loads(json.dumps(doc))
    where = doc
    for key in path[:-1]:
        where = where[key]
    where[path[-1]] = value
    return doc


WHOLE_64 = "a whole number from 0 to 18446744073709551615"
PLAIN = "is not a plain file name in the sidecar's folder"


@pytest.mark.parametrize("path, value, says", [
    (["boards", 0, "inputs"], [0, 1, 2, 9], "boards[0].inputs[3]: 9 is not a whole number from 0 "
     "to 3"),
    (["boards", 0, "inputs"], [0, 0, 1, 2], "boards[0].inputs[1]: input 0 is named twice"),
    (["boards", 0, "inputs"], [0, 1, 2, 3, 0], "boards[0].inputs: [0,1,2,3,0] is not a list "
     "of at most 4 entries"),
    (["boards", 0, "inputs"], [], "boards[0].inputs: a board reads 1 to 4 inputs"),
    (["boards", 0, "inputs"], "0123", 'boards[0].inputs: "0123" is not a list'),
    (["boards", 0, "range_volts"], 7, "boards[0].range_volts: 7 is not 2.5, 5 or 10"),
    (["boards", 0, "range_volts"], -10.0, "boards[0].range_volts: -10.0 is not 2.5, 5 or 10"),
    (["boards", 0, "sample_rate"], -1, "boards[0].sample_rate: -1 is not a number from 0 to "
     "4.29497e+09"),
    (["boards", 0, "sample_rate"], 10 ** 400, "boards[0].sample_rate: 1000000000000000000000"),
    (["boards", 0, "sample_rate"], "fast", 'boards[0].sample_rate: "fast" is not a number'),
    (["boards", 0, "block_words"], 1 << 40, "boards[0].block_words: 1099511627776 is not a whole "
     "number from 0 to 1048576"),
    (["boards", 0, "number"], 11, "boards[0].number: 11 is not a whole number from 0 to 10"),
    (["boards", 0, "model"], 3, "boards[0].model: 3 is not a text"),
    (["boards", 0], [1], "boards[0]: [1] is not an object"),
    (["boards"], [], '"boards" must list one or two boards'),
    (["boards"], [{}, {}, {}], "boards: [{},{},{}] is not a list of at most 2 entries"),
    (["words_lost"], -5, f"words_lost: -5 is not {WHOLE_64}"),
    (["words_delivered"], 1.5, f"words_delivered: 1.5 is not {WHOLE_64}"),
    (["losses"], [{"words": 5}], 'losses[0]: a loss without its "kind"'),
    (["losses"], [{"kind": "gap", "words": -1}], f"losses[0].words: -1 is not {WHOLE_64}"),
    (["losses"], [{"kind": "gap", "board": 3}], "losses[0].board: 3 is not a whole number from 1 "
     "to 2"),
    (["losses"], [{"kind": "x", "code": 1 << 31}], "losses[0].code: 2147483648 is not a driver's "
     "code (a 32-bit whole number)"),
    (["interrupted"], {"signal": "SIGINT", "requested": {"seconds": "five"}},
     'interrupted.requested.seconds: "five" is not a number from 0 to 1.79769e+308'),
    (["annotated"], "yes", 'annotated: "yes" is not true or false'),
    (["format_version"], 3, "written in a newer format (3)"),
    (["format_version"], 0, "format_version: 0 is not a format (1 or more)"),
    # A file list names only plain files of the sidecar's own folder, on either system.
    (["files"], ["one.tlog", "../../../../etc/passwd"], f'files[1]: "../../../../etc/passwd" '
     f"{PLAIN}"),
    (["files"], ["one.tlog", "/dev/zero"], f'files[1]: "/dev/zero" {PLAIN}'),
    (["files"], ["one.tlog", "sub\\x.tlog"], f'files[1]: "sub\\\\x.tlog" {PLAIN}'),
    (["files"], ["one.tlog", ".."], f'files[1]: ".." {PLAIN}'),
    (["files"], ["one.tlog", ""], f'files[1]: "" {PLAIN}'),
    (["files"], ["one.tlog", 7], f"files[1]: 7 {PLAIN}"),
    (["files"], ["one.tlog", "C:x.tlog"], f'files[1]: "C:x.tlog" {PLAIN}'),
    (["files"], ["one.tlog", "x" * 256], f"{PLAIN}"),
    (["files"], ["one.tlog", "a\nb"], f'files[1]: "a\\nb" {PLAIN}'),
    # What Windows opens as a device, or as another file, in any folder.
    (["files"], ["one.tlog", "NUL"], f'files[1]: "NUL" {PLAIN}'),
    (["files"], ["one.tlog", "com1.tlog"], f'files[1]: "com1.tlog" {PLAIN}'),
    (["files"], ["one.tlog", "one-1.tlog."], f'files[1]: "one-1.tlog." {PLAIN}'),
    (["files"], ["one.tlog"] * 1025, "files: [\"one.tlog\",\"one.tlog\","),
])
def test_a_sidecar_out_of_bounds_is_set_aside_with_the_entry_named(tool, one_board, path,
                                                                   value, says):
    sidecar = sidecar_of(one_board)
    doc = json.loads(sidecar.read_text())
    sidecar.write_text(json.dumps(_sidecar_case(doc, path, value)))
    with pytest.warns(tarsel.TarselWarning,
                      match=re.escape(f"{sidecar} cannot be read: ") + ".*" + re.escape(says)):
        rec = tarsel.open(one_board)
    # Read as the log file alone: its header and words, nothing the sidecar named; what the
    # sidecar may have recorded is unknown, so that the check fails, as the tool's does.
    assert rec.sidecar is None and rec.paths == (str(one_board),) and not rec.check().ok
    assert rec.board(1).names == ("ch0", "ch1", "ch2", "ch3")
    assert not tool.info_check(one_board)
    # In the tool's words, but where its JSON reader stops first or it names itself.
    if not says.startswith(("written in a newer format", "boards[0].sample_rate: 1000000")):
        assert str(rec.warnings[0]) in tool.run("info", one_board, check=False).stderr


@pytest.mark.parametrize("change, says", [
    ({"range_volts": 5.0}, "it gives board 1 a range of 5 V, the header 10 V"),
    ({"inputs": [0, 1]}, "it names 2 inputs, the header 4 channels"),
])
def test_a_sidecar_that_does_not_fit_the_file_is_set_aside(one_board, change, says):
    sidecar = sidecar_of(one_board)
    doc = json.loads(sidecar.read_text())
    doc["boards"][0].update(change)
    sidecar.write_text(json.dumps(doc))
    with pytest.warns(tarsel.TarselWarning, match=re.escape(f"{sidecar} does not fit the log "
                                                            f"file ({says}); ignored")):
        rec = tarsel.open(one_board)
    assert rec.sidecar is None and not rec.check().ok


@pytest.mark.parametrize("text, says", [
    ("[" * 100000 + "]" * 100000, "nested deeper than 16 levels, which no sidecar is"),
    ('{"boards": [{"inputs": [0, 1, 2, 3]}], "x": ' + "[" * 40 + "]" * 40 + "}",
     "nested deeper than 16 levels, which no sidecar is"),
    ('{"boards": [{"inputs": [0, 1, 2, 3], "sample_rate": NaN}]}', "NaN is not a number"),
    ('{"boards": [{"inputs": [0, 1, 2, 3], "sample_rate": 1e999}]}',
     "boards[0].sample_rate: Infinity is not a number"),
    ('{"boards": [{"inputs": [0, 1, 2, 3]}], "words_lost": ' + "9" * 5000 + "}",
     "cannot be read"),
    ("\xff\xfe{", "cannot be read"),
], ids=["deep", "deeper than read", "NaN", "infinite", "5000 digits", "not UTF-8"])
def test_a_sidecar_that_no_writer_makes_is_set_aside(one_board, text, says):
    sidecar_of(one_board).write_bytes(text.encode("latin-1"))
    with pytest.warns(tarsel.TarselWarning, match=re.escape(says)):
        rec = tarsel.open(one_board)
    assert rec.sidecar is None and rec.board(1).frames == 5120
    assert not rec.check().ok  # what it may have recorded is unknown


def test_what_the_stream_may_add_to_a_sidecar_reads(one_board):
    # Losses of unknown size, fields this package does not know, a run still in progress.
    sidecar = sidecar_of(one_board)
    doc = json.loads(sidecar.read_text())
    doc.update(losses=[{"kind": "gap", "words": None, "stream_word": 4096, "file_index": 1,
                        "extent": "unknown", "time": "2027-01-01T00:00:00Z"}],
               running={"pid": 123}, words_lost=None)
    sidecar.write_text(json.dumps(doc))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        rec = tarsel.open(one_board)
    assert rec.losses[0]["words"] is None and rec.losses[0]["extent"] == "unknown"
    assert not rec.check().ok and "gap" in str(rec.check())


def test_a_sidecars_files_that_are_not_its_own_are_refused_unopened(tool, tmp_path,
                                                                   one_board):
    first, later = split(one_board, [4096, 16384])
    sidecar = sidecar_of(first)
    doc = json.loads(sidecar.read_text())
    fifo = tmp_path / "pipe.tlog"
    os.mkfifo(fifo)
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    shutil.copy(later, outside / "later.tlog")
    (tmp_path / "out.tlog").symlink_to(outside / "later.tlog")
    (tmp_path / "in.tlog").symlink_to(later.name)  # a link within the folder is the file
    (tmp_path / "dev.tlog").symlink_to("/dev/zero")
    (tmp_path / "loop.tlog").symlink_to("loop.tlog")
    cases = [
        ("pipe.tlog", "pipe.tlog, which is a FIFO (named pipe), not a file;"),
        ("out.tlog", f"out.tlog, which is a link that leads out of its folder (to "
                     f"{outside / 'later.tlog'}), not a file;"),
        ("dev.tlog", "dev.tlog, which is a link that leads out of its folder (to /dev/zero), "
                     "not a file;"),
        ("elsewhere", "elsewhere, which is a directory, not a file;"),
        ("loop.tlog", "loop.tlog, which is a name that cannot be looked up ("),
    ]
    with watchdog():
        for name, says in cases:
            sidecar.write_text(json.dumps({**doc, "files": [first.name, name, later.name]}))
            with pytest.warns(tarsel.TarselWarning, match=re.escape(
                    f"the sidecar {sidecar} names as files[1] {tmp_path}/{says}") + ".* it is not "
                    "opened, so only the first 1 files are read"):
                rec = tarsel.open(first)
            assert rec.paths == (str(first),) and not rec.check().ok
            if name != "loop.tlog":  # the tool takes a loop of links for a missing file
                assert rec.problems[0] in tool.run("info", first, check=False).stderr
                assert not tool.info_check(first)
        sidecar.write_text(json.dumps({**doc, "files": [first.name, "in.tlog"]}))
        assert tarsel.open(first).words == 20480 and tarsel.open(first).check().ok


def test_nothing_that_is_not_a_regular_file_is_opened_or_waited_for(tmp_path, one_board):
    fifo = tmp_path / "pipe.tlog"
    os.mkfifo(fifo)
    with watchdog():
        for path, says in [(fifo, "pipe.tlog: is a FIFO (named pipe), not a file; recordings "
                                  "are read from regular files only"),
                           ("/dev/zero", "/dev/zero: is a character device, not a file"),
                           ([one_board, fifo], "pipe.tlog: is a FIFO (named pipe)")]:
            with pytest.raises(tarsel.NotALogFileError, match=re.escape(says)):
                tarsel.open(path)
        first, later = split(one_board, [4096, 16384])
        # A named pipe in the sidecar's place: set aside, never opened (opening it would wait
        # for a writer for ever).
        sidecar_of(one_board).unlink()
        os.mkfifo(sidecar_of(one_board))
        with pytest.warns(tarsel.TarselWarning, match=r"json: is a FIFO \(named pipe\), not the "
                          "recording's sidecar"):
            rec = tarsel.open(one_board)
        assert rec.board(1).frames == 5120
        # A sidecar that is a link to a file elsewhere: refused unread (a parse error would
        # show its bytes); a link to one beside it is the recording's.
        os.unlink(sidecar_of(one_board))
        (tmp_path / "elsewhere").mkdir()
        shutil.copy(sidecar_of(first), tmp_path / "elsewhere" / "s.json")
        sidecar_of(one_board).symlink_to(tmp_path / "elsewhere" / "s.json")
        with pytest.warns(tarsel.TarselWarning, match=re.escape(
                f"json: is a link that leads out of its folder (to {tmp_path}/elsewhere/s.json), "
                "not the recording's sidecar")):
            assert not tarsel.open(one_board).check().ok
        shutil.copy(sidecar_of(first), tmp_path / "beside.txt")
        os.unlink(sidecar_of(one_board))
        sidecar_of(one_board).symlink_to("beside.txt")
        with pytest.warns(tarsel.TarselWarning, match="does not go on"):  # the chain's sidecar
            assert tarsel.open(one_board).sidecar is not None
        os.unlink(sidecar_of(one_board))
        # A file swapped after the open for a named pipe, or for another file: each read
        # reads the file that was checked, or fails.
        os.replace(one_board, tmp_path / "kept.tlog")
        for swap, error, says in [
            (lambda: os.mkfifo(one_board), tarsel.NotALogFileError, "is a FIFO (named pipe)"),
            (lambda: shutil.copy(tmp_path / "kept.tlog", one_board), tarsel.TarselError,
             "one.tlog: is another file than when it was opened"),
        ]:
            swap()
            with pytest.raises(error, match=re.escape(says)):
                rec.board(1).volts()
            os.unlink(one_board)
        # A named pipe among the sidecars of the folder looked at for a later file's chain.
        os.mkfifo(tmp_path / "zz.tlog.json")
        assert tarsel.open(later).part_of == (str(first), 1, 2)


# The package's own errors, and a missing file: anything else out of a damaged recording is
# a fault (a crash of the reading, not a message for the user).
ITS_OWN = (tarsel.TarselError, FileNotFoundError)

INTERESTING_WORDS = (0, 1, 2, 3, 4, 5, 14, 100, 500, 962016, 0x7FFFFFFF, 0x80000000,
                     0xFFFFFFFF)
INTERESTING_VALUES = (None, True, -1, 0, 1, 3, 4, 5, 2.5, 10.0, 1e308, -1e308, 2 ** 64,
                      2 ** 70, 1 << 20, (1 << 20) + 1, "", "x", "../x", "/dev/zero",
                      "pipe.tlog", "one-1.tlog", [], [0, 1, 2, 3], [0, 0, 0, 0, 0], {},
                      {"kind": "gap", "words": None}, "[" * 5)
# Names in a sidecar's file list of what is not a file of its recording (each case's folder
# holds the pipe and the links).
HOSTILE_NAMES = ("pipe.tlog", "link-out.tlog", "link-dev.tlog", "loop.tlog", "../one.tlog",
                 "/dev/zero", "/proc/self/mem", "sub/x.tlog", ".", "", "x" * 300)


def _mutate_words(raw, rng):
    if len(raw) < 48:  # cut short by an earlier mutation: random bytes after it
        return raw + bytes(rng.randrange(256) for _ in range(rng.randrange(1, 48)))
    raw = bytearray(raw)
    how = rng.randrange(6)
    if how == 0:  # a header word set to a value at or near a bound
        word = rng.randrange(10)
        raw[4 * word : 4 * word + 4] = struct.pack("<I", rng.choice(INTERESTING_WORDS))
    elif how == 1:  # bytes flipped in the header or the first words
        for _ in range(rng.randrange(1, 8)):
            raw[rng.randrange(min(len(raw), 4096))] ^= 1 << rng.randrange(8)
    elif how == 2:  # cut anywhere, the header included
        del raw[rng.randrange(len(raw)) :]
    elif how == 3:  # words left out or put in
        at = rng.randrange(len(raw))
        if rng.random() < 0.5:
            del raw[at : at + rng.randrange(1, 9000)]
        else:
            raw[at:at] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64)))
    elif how == 4:  # a block of zeros, as a failed transfer leaves
        at = rng.randrange(40, len(raw))
        raw[at : at + 4096] = bytes(len(raw[at : at + 4096]))
    else:  # random words throughout
        words = np.frombuffer(bytes(raw[40 : 40 + (len(raw) - 40) // 4 * 4]), "<u4").copy()
        picked = np.random.default_rng(rng.randrange(1 << 30)).integers(0, len(words), 50)
        words[picked] = rng.choice(INTERESTING_WORDS)
        raw[40 : 40 + 4 * len(words)] = words.tobytes()
    return bytes(raw)


def _places(value, path=()):
    yield path
    if isinstance(value, dict):
        for key, item in value.items():
            yield from _places(item, path + (key,))
    elif isinstance(value, list):
        for i, item in enumerate(value):
            yield from _places(item, path + (i,))


def _mutate_sidecar(raw, rng):
    try:
        text = raw.decode()
        json.loads(text)
    except (ValueError, RecursionError):  # damaged by an earlier mutation: damaged further
        return raw[: rng.randrange(len(raw) + 1)]
    how = rng.randrange(6)
    doc = json.loads(text)
    if how == 5 and isinstance(doc.get("files"), list) and doc["files"]:
        # A file of the chain swapped for what is not one of the recording's files.
        doc["files"][rng.randrange(len(doc["files"]))] = rng.choice(HOSTILE_NAMES)
        return json.dumps(doc).encode()
    if how == 0:  # the text damaged
        raw = bytearray(raw)
        for _ in range(rng.randrange(1, 6)):
            raw[rng.randrange(len(raw))] = rng.randrange(256)
        return bytes(raw)
    if how == 1:
        return text.encode()[: rng.randrange(len(text))]
    path = rng.choice(list(_places(doc))[1:])
    parent = doc
    for key in path[:-1]:
        parent = parent[key]
    if how == 2:  # one value replaced
        parent[path[-1]] = rng.choice(INTERESTING_VALUES)
    elif how == 3:  # one value removed
        del parent[path[-1]]
    else:  # one value nested in lists or objects, shallow or deep (written as text: too
        # deep for json.dumps)
        inner = json.dumps(parent[path[-1]])
        parent[path[-1]] = "NESTED"
        depth = rng.choice((1, 2, 40, 3000))
        opening, closing = rng.choice((("[", "]"), ('{"a": ', "}")))
        return json.dumps(doc).replace(
            '"NESTED"', opening * depth + inner + closing * depth, 1).encode()
    return json.dumps(doc).encode()


def _read_everything(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        rec = tarsel.open(path)
        repr(rec)
        for board in rec.boards:
            repr(board)
            np.asarray(board.counts[:100])
            board.volts()
            board.time(board.duration / 2 if board.duration else 0)
            for _ in board.iter_volts(frames=3000):
                pass
        str(rec.check())
        return rec.words_lost, rec.losses, rec.interrupted, rec.start_time


# Bounds of the fuzz run: cases and seconds, whichever comes first (the seconds bound what
# the run costs on a slow machine; nothing is measured). TARSEL_FUZZ_SEED and
# TARSEL_FUZZ_CASES explore further by hand.
FUZZ_CASES = int(os.environ.get("TARSEL_FUZZ_CASES", 2000))
FUZZ_SECONDS = 120
FUZZ_SEED = int(os.environ.get("TARSEL_FUZZ_SEED", 28))


def test_damaged_recordings_raise_only_the_packages_errors(tmp_path_factory, tool, one_board,
                                                           two_rates):
    chain = split(one_board, [4096, 8192, 8192])
    sources = [[one_board], [two_rates], chain]
    rng = random.Random(FUZZ_SEED)
    deadline = time.monotonic() + FUZZ_SECONDS
    faults = []
    for case in range(FUZZ_CASES):
        if time.monotonic() > deadline:
            break
        folder = tmp_path_factory.mktemp(f"case{case}")
        source = rng.choice(sources)
        for file in source:
            for origin in (file, sidecar_of(file)):
                if origin.exists():
                    shutil.copy(origin, folder / origin.name)
        os.mkfifo(folder / "pipe.tlog")
        (folder / "link-out.tlog").symlink_to(source[0])
        (folder / "link-dev.tlog").symlink_to("/dev/zero")
        (folder / "loop.tlog").symlink_to("loop.tlog")
        targets = [folder / f.name for f in source]
        what = []
        for _ in range(rng.randrange(1, 4)):
            target = rng.choice(targets)
            sidecar = sidecar_of(target)
            if sidecar.exists() and rng.random() < 0.03:
                sidecar.unlink()
                os.mkfifo(sidecar)
                what.append(f"sidecar of {target.name} a named pipe")
            elif sidecar.exists() and not sidecar.is_fifo() and rng.random() < 0.5:
                sidecar.write_bytes(_mutate_sidecar(sidecar.read_bytes(), rng))
                what.append(f"sidecar of {target.name}")
            else:
                target.write_bytes(_mutate_words(target.read_bytes(), rng))
                what.append(target.name)
        try:
            with watchdog():
                _read_everything(targets[0])
        except ITS_OWN:
            pass
        except (Exception, Hang) as error:  # noqa: BLE001 - every other kind is the fault
            faults.append(f"case {case} ({', '.join(what)}; files in {folder}): "
                          f"{type(error).__name__}: {error}")
        else:
            shutil.rmtree(folder)
    assert not faults, "\n".join(faults[:20])
