"""The package reads the recordings the tool makes on simulated boards as the tool does:
counts, volts, times, names and the check agree exactly with the tool's exports and its
`info --check`."""

import json
import os
import re
import warnings
from pathlib import Path

import numpy as np
import pytest
from conftest import counter_words, log_header, remove_sidecar, split

import tarsel


def frame_check_lines(tool, *files):
    """The tool's verdict of each board's frame counters."""
    out = tool.run("info", *files, check=False).stdout
    return re.findall(r"frame check: (.*)", out)


def assert_agrees_with_hdf5(rec, exported, board_numbers=(1, 2)):
    for number in board_numbers:
        if f"board{number}" not in exported:
            continue
        counts, attrs = exported[f"board{number}"]
        board = rec.board(number)
        first = int(attrs["first_frame"])
        np.testing.assert_array_equal(board.counts[first : first + len(counts)], counts)
        assert list(board.names) == list(attrs["channel_names"])
        assert board.sample_rate == attrs["sample_rate"]
        assert board.range_volts == attrs["range_volts"]


def test_one_board_agrees_with_the_exports_and_maps_the_file(tool, one_board):
    rec = tarsel.open(one_board)
    board = rec.board(1)
    # A view of the mapped file: nothing copied.
    assert isinstance(board.counts, np.memmap) and not board.counts.flags.owndata
    assert board.counts.shape == (5120, 4) and board.counts.dtype == np.int16
    np.testing.assert_array_equal(board.counts, tool.export([one_board], "npy", "--raw"))
    assert np.array_equal(board.volts(), tool.export([one_board], "npy"))
    assert board.names == ("in0", "in1", "in2", "in3")
    assert rec.words_lost == 0 and re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", rec.start_time)
    assert (board.model, board.subsystem_id, board.block_words) == ("Quenlo 4ch 100MS",
                                                                     0x3A21, 1024)

    # A window: the same frames, volts and times as the tool's.
    window = ("--start", "0.5", "--length", "0.01")
    volts, attrs = tool.export([one_board], "hdf5", *window)["board1"]
    assert np.array_equal(board.volts(0.5, 0.01), volts)
    times = (attrs["first_frame"] + np.arange(len(volts))) / attrs["sample_rate"]
    assert np.array_equal(board.time(0.5, 0.01), times)
    csv = tool.run("export", one_board, *window).stdout.splitlines()[1:]
    assert [f"{t:.9g}" for t in board.time(0.5, 0.01)] == [line.split(",")[0] for line in csv]

    pieces = list(board.iter_volts(frames=1000))
    assert [len(p) for p in pieces] == [1000] * 5 + [120]
    assert np.array_equal(np.concatenate(pieces), board.volts())
    assert rec.check().ok and tool.info_check(one_board)


def test_two_boards_at_two_rates_each_on_its_own_time_axis(tool, two_rates):
    rec = tarsel.open(two_rates)
    b1, b2 = rec.boards
    assert (b1.sample_rate, b2.sample_rate) == (100000.0, 50000.0)
    assert (b1.channels, b2.channels, b1.range_volts, b2.range_volts) == (4, 2, 10.0, 5.0)
    # Equal block durations: the boards cover the same time with their own frame counts.
    assert b1.frames == 2 * b2.frames and b1.duration == b2.duration
    assert b2.time()[-1] == (b2.frames - 1) / 50000.0
    assert len(b1.time(0.1, 0.01)) == 1000 and len(b2.time(0.1, 0.01)) == 500
    assert b2.names == ("b2in0", "b2in1")
    assert np.all(b2.counts[:, 1] == -1234)  # board 2's constant channel
    assert rec.check().ok and tool.info_check(two_rates)
    assert frame_check_lines(tool, two_rates) == [b.verdict for b in rec.check().boards]

    exported = tool.export([two_rates], "hdf5", "--raw")
    assert_agrees_with_hdf5(rec, exported, (2,))
    assert len(exported["board1"][0]) == b1.frames
    assert_agrees_with_hdf5(rec, exported, (1,))
    volts = tool.export([two_rates], "hdf5")
    assert np.array_equal(b1.volts(), volts["board1"][0])
    assert np.array_equal(b2.volts(), volts["board2"][0])


@pytest.mark.parametrize("recording, block", [("one_board", 1024), ("two_rates", 10000)])
def test_a_chain_reads_as_one_recording_with_time_running_on(tool, request, recording, block):
    log = request.getfixturevalue(recording)
    whole = tarsel.open(log)
    files = split(log, [3 * block, 5 * block, whole.words - 8 * block])
    via_sidecar, via_list = tarsel.open(files[0]), tarsel.open(files)
    assert via_sidecar.paths == via_list.paths == tuple(map(str, files))
    for rec in (via_sidecar, via_list):
        for board, alone in zip(rec.boards, whole.boards):
            assert isinstance(board.counts, tarsel.Counts)
            np.testing.assert_array_equal(np.asarray(board.counts), alone.counts[:])
            assert np.array_equal(board.time(), alone.time())
            assert board.time()[-1] == (board.frames - 1) / board.sample_rate
        assert rec.check().ok
    assert tool.info_check(files[0])
    if recording == "one_board":
        np.testing.assert_array_equal(np.asarray(via_sidecar.board(1).counts),
                                      tool.export([files[0]], "npy", "--raw"))
        assert np.array_equal(via_list.board(1).volts(), tool.export(files, "npy"))
    else:
        assert_agrees_with_hdf5(via_sidecar, tool.export([files[0]], "hdf5", "--raw"), (2,))


def test_files_out_of_order_fail_and_a_later_file_alone_reads_with_its_chains_sidecar(
        tool, one_board):
    files = split(one_board, [4096, 8192, 8192])
    shuffled = [files[0], files[2], files[1]]
    with pytest.warns(tarsel.TarselWarning, match="the files are not given in the recording's "
                      "order"):
        rec = tarsel.open(shuffled)
    assert not rec.check().ok and not tool.info_check(*shuffled)

    later = tarsel.open(files[1])
    assert later.part_of == (str(files[0]), 1, 3) and later.paths == (str(files[1]),)
    assert later.board(1).names == ("in0", "in1", "in2", "in3")
    assert later.words_delivered == 20480 and later.words == 8192  # the chain's, not checked
    assert later.check().ok and tool.info_check(files[1])


@pytest.mark.parametrize("source", ["chain", "two boards"])
def test_the_lazy_counts_index_like_an_array(tool, request, source):
    if source == "chain":
        log = request.getfixturevalue("one_board")
        files = split(log, [1000, 1000, 18480])  # frames cross both joins
        counts = tarsel.open(files).board(1).counts
        expected = tarsel.open(log).board(1).counts
    else:  # board 2's parts between board 1's, each 1000 frames
        log = request.getfixturevalue("two_rates")
        counts = tarsel.open(log).board(2).counts
        expected = tool.export([log], "hdf5", "--raw")["board2"][0]
    assert isinstance(counts, tarsel.Counts) and counts.shape == expected.shape
    for key in (slice(245, 255), slice(None, None, 7), slice(300, 240, -3), -1, 249,
                (slice(990, 1010), 1), (slice(None), slice(1, 3)), slice(5000, 9000),
                slice(10, 10), slice(1000, 2000), Ellipsis):
        np.testing.assert_array_equal(counts[key], expected[key])
    with pytest.raises(IndexError):
        counts[len(expected)]


def numbered_words(channels, frames):
    """One board's words with frame counters, each sample telling its frame and channel
    (negative ones too), and the counts they hold, frames x channels."""
    f = np.repeat(np.arange(frames), channels)
    samples = (f * 5 + np.tile(np.arange(channels), frames) * 3001) % 16384 - 8192
    words = ((f & 0xFFFF) << 16) | (samples & 0xFFFF)
    return words.astype("<u4"), samples.astype(np.int16).reshape(frames, channels)


def blocks_of(a, b, count_a, count_b):
    """Two boards' words in blocks of count_a + count_b words, as long as both have words."""
    blocks = min(len(a) // count_a, len(b) // count_b)
    return np.concatenate([w for k in range(blocks) for w in (
        a[k * count_a : (k + 1) * count_a], b[k * count_b : (k + 1) * count_b])])


def chain_of(tmp_path, channels, words, pieces):
    """Log files holding the words in turn, `pieces` words each (the rest in the last)."""
    cuts = np.cumsum(pieces)
    paths = []
    for i, part in enumerate(np.split(words, cuts)):
        path = tmp_path / f"made-{i}.tlog"
        path.write_bytes(log_header(1000, channels) + part.tobytes())
        paths.append(path)
    return paths


# (channels of board 1, of board 2 (0: one board), block words of each, words cut at the
# start of board 1's stream, words of the files before the last (one board's joins inside
# frames; two boards' files begin with a block, as the driver writes them), words cut at
# the end of the last file).
COUNTS_CASES = [
    (1, 0, 0, 0, 0, (), 0),
    (4, 0, 0, 0, 3, (), 2),
    (3, 0, 0, 0, 1, (1001, 2, 4099), 1),
    (2, 0, 0, 0, 1, (7, 5000), 0),
    (4, 2, 96, 32, 0, (), 40),  # the file ends inside board 1's part
    (3, 1, 48, 16, 0, (), 9),  # and inside board 2's
    (1, 4, 16, 64, 0, (80, 80 * 7), 0),
    (2, 3, 40, 24, 0, (64 * 3, 64 * 9), 53),
]


@pytest.mark.parametrize("case", COUNTS_CASES)
@pytest.mark.parametrize("map_words", [None, 37])  # 37: mappings end inside frames and blocks
def test_counts_of_every_layout_are_the_words_samples(tmp_path, monkeypatch, case, map_words):
    if map_words:
        monkeypatch.setattr(tarsel._recording, "MAP_WORDS", map_words)
    channels_a, channels_b, count_a, count_b, cut, pieces, short = case
    words_a, expected_a = numbered_words(channels_a, 3000)
    words_a = words_a[cut:]
    # Board 1's first whole frame follows the rest of the one cut.
    expected = [expected_a[1 if cut else 0 :]]
    if channels_b:
        words_b, expected_b = numbered_words(channels_b, 3000)
        words = blocks_of(words_a, words_b, count_a, count_b)
        expected.append(expected_b)
        layout = dict(layout=(count_a, count_b), channels_b=channels_b)
    else:
        words, layout = words_a, {}
    words = words[: len(words) - short]
    paths = chain_of(tmp_path, channels_a, words, pieces)
    written = [p.read_bytes() for p in paths]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # board 2's range and rate are recorded nowhere
        rec = tarsel.open(paths, **layout)
    assert len(rec.boards) == len(expected)
    for board, full in zip(rec.boards, expected):
        counts = board.counts
        want = full[: board.frames]
        assert board.frames == (board.words - (1 if cut and board.number == 1 else 0) * (
            channels_a - cut)) // board.channels
        assert counts.shape == want.shape
        got = np.asarray(counts)
        np.testing.assert_array_equal(got, want)
        # Pieces across every join and block, from every alignment.
        for first in range(0, board.frames, 13):
            np.testing.assert_array_equal(counts[first : first + 29], want[first : first + 29])
        for key in (-1, (slice(None), -1), slice(None, None, 7), slice(-3, 2, -1)):
            np.testing.assert_array_equal(counts[key], want[key])
        # The volts read the words the other way: both agree.
        np.testing.assert_array_equal(board.volts(), want * board.volts_per_count)
        if isinstance(counts, tarsel.Counts):
            # Each read is an array of its own: writing to it changes nothing else.
            got[:] = 0
            counts[5:9][:] = 0
            np.testing.assert_array_equal(np.asarray(counts), want)
        else:
            # One board's single file: a view of the mapped file, which cannot be written.
            assert not counts.flags.writeable
            with pytest.raises(ValueError):
                counts[0, 0] = 1
    assert [p.read_bytes() for p in paths] == written


def test_counts_of_a_file_cut_or_replaced_after_the_open_fail_with_a_message(tmp_path):
    words, _ = numbered_words(4, 3000)
    for damage, says in [
        (lambda path: os.truncate(path, path.stat().st_size - 4),
         "short read (the file changed while it was read?)"),
        (lambda path: (os.replace(path, tmp_path / "kept.tlog"),
                       path.write_bytes(log_header(1000, 4) + words.tobytes())),
         "is another file than when it was opened"),
    ]:
        paths = chain_of(tmp_path, 4, words, (4001,))
        counts = tarsel.open(paths).board(1).counts
        damage(paths[1])
        with pytest.raises(tarsel.TarselError, match=re.escape(says)):
            np.asarray(counts)
        np.testing.assert_array_equal(counts[:1000], np.asarray(counts[:1000]))  # file 1 only


def test_a_file_without_its_sidecar(tool, one_board, two_rates):
    remove_sidecar(one_board)
    rec = tarsel.open(one_board)
    assert (rec.words_lost, rec.start_time, rec.board(1).names) == (None, None,
                                                                    ("ch0", "ch1", "ch2", "ch3"))
    np.testing.assert_array_equal(rec.board(1).counts, tool.export([one_board], "npy", "--raw"))
    assert rec.check().ok and tool.info_check(one_board)

    # Two boards: the layout found from the frame counters, board 2's range given and its
    # rate from the equal duration of the blocks.
    with_sidecar = tarsel.open(two_rates)
    remove_sidecar(two_rates)
    with pytest.warns(tarsel.TarselWarning, match="board 2's sample rate is recorded nowhere: "
                      r"taken as 50000 S/s, which gives its blocks board 1's duration") as caught:
        rec = tarsel.open(two_rates, range_b=5.0)
    assert {w.filename for w in caught} == {__file__}  # each names the user's call
    assert rec.layout_how == "found from the frame counters"
    b2 = rec.board(2)
    assert (b2.sample_rate, b2.range_volts, b2.names) == (50000.0, 5.0, ("b2ch0", "b2ch1"))
    assert np.array_equal(b2.volts(), with_sidecar.board(2).volts())
    exported = tool.export([two_rates], "hdf5", "--raw")
    for number in (1, 2):
        counts, attrs = exported[f"board{number}"]
        np.testing.assert_array_equal(rec.board(number).counts[: len(counts)], counts)
        assert list(rec.board(number).names) == list(attrs["channel_names"])
    assert rec.check().ok and tool.info_check(two_rates)

    # The layout given: right, and contradicted by the counters.
    given = tarsel.open(two_rates, layout=(8000, 2000), channels_b=2, rate_b=50000)
    assert given.layout == rec.layout and given.layout_how == "as given"
    for wrong, says in [
        (dict(layout=(2000, 8000)), "they run on as blocks of 8000 + 2000 words"),
        (dict(layout=(8000, 2000), channels_b=4), "2 channels on board 2"),
    ]:
        with pytest.raises(tarsel.LayoutError, match=re.escape(says)):
            tarsel.open(two_rates, **wrong)
    with pytest.raises(tarsel.LayoutError, match="one board's stream"):
        tarsel.open(one_board, layout=(512, 512))


def test_a_file_cut_in_a_word_reads_to_its_last_whole_word(tool, one_board):
    size = one_board.stat().st_size
    with open(one_board, "r+b") as f:
        f.truncate(size - 4 * 6 - 3)  # a frame and a half and three bytes short
    with pytest.warns(tarsel.TarselWarning, match=r"cut short 1 byte into a sample word; read "
                      r"up to its last whole word \(20473 words\)") as caught:
        rec = tarsel.open(one_board)
    assert caught[0].filename == __file__  # the warning names the user's call
    board = rec.board(1)
    assert board.frames == 20473 // 4
    np.testing.assert_array_equal(board.counts, tool.export([one_board], "npy", "--raw"))
    assert rec.check().ok == tool.info_check(one_board)
    assert frame_check_lines(tool, one_board) == [b.verdict for b in rec.check().boards]


def test_a_recording_with_a_gap_fails_the_check(tool, one_board, two_rates):
    # Words missing between two files of a chain.
    files = split(one_board, [4096, 20480 - 4096 - 40], drop=40)
    with pytest.warns(tarsel.TarselWarning, match="does not go on from .*frame counter 1034 "
                      "after 1023"):
        rec = tarsel.open(files)
    check = rec.check()
    assert not check.ok and not tool.info_check(*files)
    assert frame_check_lines(tool, *files) == [b.verdict for b in check.boards]

    # A whole block left out inside a two-board file: both boards' counters jump.
    raw = two_rates.read_bytes()
    cut = 40 + 4 * 3 * 10000
    two_rates.write_bytes(raw[:cut] + raw[cut + 4 * 10000 :])
    remove_sidecar(two_rates)
    rec = tarsel.open(two_rates, layout=(8000, 2000), channels_b=2)
    check = rec.check()
    assert [b.gap for b in check.boards] == [True, True] and not check.ok
    layout = ("--layout", "8000,2000", "--channels-b", "2")
    assert not tool.info_check(*layout, two_rates)
    assert frame_check_lines(tool, *layout, two_rates) == [b.verdict for b in check.boards]


@pytest.mark.parametrize("name, words, verdict_part", [
    ("continuous", counter_words(3, 50), "continuous, 50 frames (counter 0 to 49)"),
    ("a jump", np.concatenate((counter_words(3, 10), counter_words(3, 10, first=14))),
     "GAP at word 30 of {log}: frame 14 follows frame 9; 1 fault, 4 frames, or 4 plus a "
     "multiple of 65,536 missing"),
    ("a short frame", np.delete(counter_words(3, 20), 31),
     "GAP at word 32 of {log}: frame 10 has 2 of 3 words; 1 fault, 1 word of frames missing"),
    ("a long frame", np.insert(counter_words(3, 20), 31, counter_words(3, 20)[31]),
     "GAP at word 33 of {log}: frame 10 has more than 3 words; 2 faults"),
    # Whole frames counted from the first whole one, as the tool reads the file.
    ("partial ends", counter_words(3, 20)[2:-1], "1 word of a frame cut at the start, then "
     "continuous, 18 frames (counter 1 to 18), then 2 words of a cut frame"),
    ("counter wraps", counter_words(3, 20, first=65530), "continuous, 20 frames (counter "
     "65530 to 13, wrapping 1 time past 65535)"),
    ("no counters", np.zeros(60, "<u4") | 5, "no frame counters"),
])
def test_the_frame_check_gives_the_tools_verdict(tool, tmp_path, name, words, verdict_part):
    # A sidecar that names one board: a break could otherwise pass for two boards' blocks.
    log = tmp_path / "made.tlog"
    log.write_bytes(log_header(1000, 3) + words.tobytes())
    Path(str(log) + ".json").write_text(json.dumps(
        {"format_version": 1, "boards": [{"inputs": [0, 1, 2]}], "files": ["made.tlog"]}))
    rec = tarsel.open(log)
    verdict = rec.check().boards[0].verdict
    assert verdict.startswith(verdict_part.format(log=log))
    assert frame_check_lines(tool, log) == [verdict]
    assert rec.check().ok == tool.info_check(log)
    # Fed in pieces of any size, the checker gives the same verdict (words without counters
    # are not checked at all).
    for piece in (1, 2, 5, 7) if rec.check().boards[0].counters else ():
        checker = tarsel._frames.FrameChecker(3)
        for at in range(0, len(words), piece):
            checker.feed(words[at : at + piece])
        assert (checker.ok, checker.faults, checker.first_fault) == (
            rec.check().boards[0].faults == 0, rec.check().boards[0].faults,
            rec.check().boards[0].first_fault)


@pytest.mark.parametrize("name, damage", [
    ("a frame removed near the start", lambda w: np.delete(w, np.arange(6, 9))),
    ("a first block of zeros", lambda w: np.concatenate((np.zeros(3000, "<u4"), w[3000:]))),
    ("words cut out of the first frame", lambda w: np.delete(w, [0, 1])),
    ("a frame cut short late", lambda w: np.delete(w, 25000)),
])
def test_damaged_recordings_read_and_check_as_the_tool_reads_them(tool, tmp_path, name, damage):
    log = tmp_path / "damaged.tlog"
    log.write_bytes(log_header(1000, 3) + damage(counter_words(3, 10000)).tobytes())
    rec = tarsel.open(log)
    check = rec.check()
    assert frame_check_lines(tool, log) == [b.verdict for b in check.boards]
    assert check.ok == tool.info_check(log)
    # The columns begin at the first whole frame, as the tool's export has them.
    np.testing.assert_array_equal(rec.board(1).counts, tool.export([log], "npy", "--raw"))
    if not check.ok:
        path, word = check.boards[0].first_fault_place
        assert path == str(log) and f"GAP at word {word} of {log}" in check.boards[0].verdict


def test_the_sidecars_loss_fields(tool, one_board):
    sidecar = Path(str(one_board) + ".json")
    doc = json.loads(sidecar.read_text())

    def with_fields(**fields):
        sidecar.write_text(json.dumps({**doc, **fields}))
        return tarsel.open(one_board)

    rec = with_fields(losses=[{"kind": "overflow", "words": 0, "stream_word": 4096,
                               "time": "2026-12-26T01:02:03Z", "board": 1}],
                      interrupted={"signal": "SIGINT", "requested": {"seconds": 5}})
    assert rec.losses[0]["kind"] == "overflow" and rec.interrupted["signal"] == "SIGINT"
    assert not rec.check().ok and "overflow" in str(rec.check())
    assert not tool.info_check(one_board)

    rec = with_fields(words_lost=2000, losses=[{"kind": "gap", "words": 2000,
                                                "stream_word": 8192, "file_index": 1}])
    assert rec.words_lost == 2000 and not rec.check().ok and not tool.info_check(one_board)

    # Losses the stream could not count, a run that did not finish, a run that ended on an
    # error: each fails the check here and in `tarsel info --check`, whatever the losses say.
    for fields, says in [
        ({"format_version": 2, "words_lost": None, "words_lost_at_least": 4096,
          "losses": [{"kind": "overflow", "words": None, "words_at_least": 0,
                      "stream_word": 4096, "board": 1}]}, "words lost: not known (at least 4096)"),
        ({"format_version": 2, "words_lost": None, "in_progress": True},
         "the run did not finish: its losses are not known"),
        ({"failure": "streaming: DMA Transfer (code 7)"}, "the run ended on an error"),
    ]:
        rec = with_fields(**fields)
        assert rec.words_lost is None or "failure" in fields
        assert not rec.check().ok and says in str(rec.check()), str(rec.check())
        assert not tool.info_check(one_board)

    # Annotated afterwards: what was lost is unknown, and nothing fails on its account.
    annotated = {k: v for k, v in doc.items() if k != "words_lost"}
    sidecar.write_text(json.dumps({**annotated, "annotated": True, "start_time": ""}))
    rec = tarsel.open(one_board)
    assert (rec.words_lost, rec.start_time, rec.losses) == (None, None, [])
    assert rec.check().ok and tool.info_check(one_board)


def test_errors_say_what_is_wrong_and_nothing_is_written(tmp_path, one_board):
    bad = tmp_path / "bad.tlog"
    cases = [
        (tmp_path / "missing.tlog", None, FileNotFoundError, "missing.tlog"),
        (tmp_path, None, tarsel.NotALogFileError, "is a directory"),
        (bad, b"\0" * 12, tarsel.NotALogFileError, "truncated header"),
        (bad, b"\1" * 48, tarsel.NotALogFileError, "not a log file of this driver: signature "
         "0x01010101"),
        ([one_board, bad], log_header(1000, 4, 10, 0), tarsel.NotALogFileError,
         "another sample rate"),
        ([one_board, one_board], None, tarsel.NotALogFileError, "given twice"),
        (tmp_path / "loop.tlog", None, tarsel.TarselError, "loop.tlog: cannot be read: "),
    ]
    (tmp_path / "loop.tlog").symlink_to("loop.tlog")
    for path, content, error, says in cases:
        if content is not None:
            bad.write_bytes(content)
        with pytest.raises(error, match=says):
            tarsel.open(path)

    before = {p: p.lstat().st_mtime_ns for p in tmp_path.iterdir()}
    rec = tarsel.open(one_board)
    board = rec.board(1)
    assert len(board.volts(2.0, float("inf"))) == 5120 - 5000
    for start, length, says in [(-1, None, "before 0"), (3.0, None, "after the end"),
                                (0, 0, "above 0"), (float("nan"), None, "before 0")]:
        with pytest.raises(tarsel.WindowError, match=says):
            board.volts(start, length)
    with pytest.raises(IndexError, match="board 1 only"):
        rec.board(2)
    rec.check()
    list(board.iter_volts())
    assert {p: p.lstat().st_mtime_ns for p in tmp_path.iterdir()} == before


def test_the_docs_numpy_recipe_reads_two_boards(two_rates):
    text = (Path(__file__).resolve().parents[2] / "docs" / "labview.md").read_text()
    section = text[text.index("### In Python with numpy") : text.index("### In MATLAB")]
    code = next(b for b in re.findall(r"```python\n(.*?)```", section, re.S) if "memmap" in b)
    scope = {}
    with warnings.catch_warnings():
        exec(code.replace('path = "run.tlog"', f"path = {str(two_rates)!r}"), scope)
    rec = tarsel.open(two_rates)
    n = len(scope["countsA"])
    np.testing.assert_array_equal(scope["countsA"], rec.board(1).counts[:n])
    np.testing.assert_array_equal(scope["countsB"], rec.board(2).counts[: len(scope["countsB"])])
    assert np.array_equal(scope["voltsB"], rec.board(2).volts()[: len(scope["voltsB"])])
    assert np.array_equal(scope["secondsB"], rec.board(2).time()[: len(scope["secondsB"])])


def two_board_words(count_a, count_b, channels_b, first_b, blocks):
    a = counter_words(3, count_a * blocks // 3)
    b = counter_words(channels_b, count_b * blocks // channels_b, first=first_b)
    return np.concatenate([np.concatenate((a[k * count_a : (k + 1) * count_a],
                                           b[k * count_b : (k + 1) * count_b]))
                           for k in range(blocks)])


@pytest.mark.parametrize("words, layout", [
    (two_board_words(24, 8, 2, 100, 12), (24, 8, 2)),
    (two_board_words(12, 16, 4, 0, 12), (12, 16, 4)),  # both boards from frame 0
    (counter_words(3, 400), None),
    (np.zeros(1200, "<u4"), None),  # no counters at all
    (np.random.default_rng(7).integers(0, 1 << 32, 1200, dtype=np.uint32), None),
    (two_board_words(30, 10, 2, 100, 12), None),  # parts that no board moves
    # A first block of zeros (a failed transfer), and the second board's first part zeros.
    (np.concatenate((np.zeros(1600, "<u4"), two_board_words(1200, 400, 2, 5, 12)[1600:])),
     (1200, 400, 2)),
    (np.concatenate((two_board_words(1200, 1200, 4, 0, 12)[:1200], np.zeros(1200, "<u4"),
                     two_board_words(1200, 1200, 4, 0, 12)[2400:])), (1200, 1200, 4)),
])
def test_the_layout_is_found_from_the_counters_as_the_tool_finds_it(tool, tmp_path, words,
                                                                   layout):
    log = tmp_path / "made.tlog"
    log.write_bytes(log_header(1000, 3) + words.tobytes())
    rec = tarsel.open(log)
    got = rec.layout
    shown = re.search(r"boards: +(.*)", tool.run("info", log).stdout).group(1)
    if isinstance(layout, tuple):
        assert (got.count_a, got.count_b, got.channels_b) == layout
        assert shown == f"2, blocks of {layout[0]} + {layout[1]} words (found from the frame " \
                        "counters)"
    else:
        assert not got.two_boards and rec.layout_how == "one board"
        assert shown == "1 (one board)"


def assumed_by_the_tool(tool, log, *options):
    """(board, name) of each value that `tarsel info` assumed (board None: the recording's)."""
    doc = json.loads(tool.run("info", "--json", *options, log).stdout)
    return {(a["board"], a["name"]) for a in doc["assumed"]}


def assumed_by_the_package(rec):
    return {(None if name == "layout" else b.number, name) for b in rec.boards
            for name in b.assumed}


def test_what_was_assumed_is_marked_as_the_tool_marks_it(tool, tmp_path, two_rates):
    real = tmp_path / "real.tlog"  # words without frame counters (a real board's)
    real.write_bytes(log_header(1000, 3) + np.arange(32 * 12, dtype="<u4").tobytes())
    sidecar = Path(str(two_rates) + ".json")
    doc = json.loads(sidecar.read_text())
    no_range = json.loads(sidecar.read_text())
    del no_range["boards"][1]["range_volts"]
    cases = [  # (file, its sidecar, arguments, the tool's options, what is assumed)
        (two_rates, doc, {}, (), set()),
        (two_rates, no_range, {}, (), {(2, "range_volts")}),
        (two_rates, None, {}, (), {(2, "range_volts"), (2, "sample_rate")}),
        (two_rates, None, dict(range_b=5, rate_b=50000), ("--range-b", "5", "--rate-b", "50000"),
         set()),
        (real, None, {}, (), {(None, "layout")}),  # nothing shows the words are one board's
        (real, None, dict(layout=(24, 8)), ("--layout", "24,8"),
         {(2, "channels"), (2, "range_volts"), (2, "sample_rate")}),
        (real, None, dict(layout=(24, 8), channels_b=2, range_b=2.5, rate_b=500),
         ("--layout", "24,8", "--channels-b", "2", "--range-b", "2.5", "--rate-b", "500"), set()),
        (real, {"boards": [{"inputs": [0, 1, 2]}]}, {}, (), set()),
    ]
    for log, written, arguments, options, assumed in cases:
        side = Path(str(log) + ".json")
        side.unlink(missing_ok=True)
        if written is not None:
            side.write_text(json.dumps(written))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            rec = tarsel.open(log, **arguments)
        assert assumed_by_the_package(rec) == assumed == assumed_by_the_tool(tool, log, *options)
        # Each assumption warned about where it is a board's value, and shown.
        assert len(caught) >= len([a for a in assumed if a[0] is not None])
        for board in rec.boards:
            shown = f"; assumed: {', '.join(sorted(board.assumed))}>" if board.assumed else " frames>"
            assert repr(board).endswith(shown)
    Path(str(real) + ".json").unlink()
    assert "layout one board (assumed)>" in repr(tarsel.open(real))
    with pytest.warns(tarsel.TarselWarning, match="recorded nowhere"):
        two = tarsel.open(real, layout=(24, 8), channels_b=2)
    assert "board 2's range_volts, sample_rate assumed" in repr(two)


def test_inputs_name_the_channels_as_annotate_names_them(tool, two_rates):
    remove_sidecar(two_rates)
    settings = dict(range_b=5, rate_b=50000)
    rec = tarsel.open(two_rates, inputs=[0, 1, 2, 3], inputs_b=[1, 3], **settings)
    assert rec.board(1).names == ("b1in0", "b1in1", "b1in2", "b1in3")
    assert (rec.board(2).names, rec.board(2).inputs) == (("b2in1", "b2in3"), (1, 3))
    tool.run("annotate", two_rates, "--range-b", "5", "--rate-b", "50000", "--inputs-b", "1,3")
    annotated = tarsel.open(two_rates)
    assert [b.names for b in annotated.boards] == [b.names for b in rec.boards]
    assert [b.inputs for b in annotated.boards] == [b.inputs for b in rec.boards]
    # Given over a sidecar's, they name the columns, with a warning.
    with pytest.warns(tarsel.TarselWarning, match=r"inputs_b \[0, 2\] are not the sidecar's "
                      r"inputs, \[1, 3\]"):
        assert tarsel.open(two_rates, inputs_b=[0, 2]).board(2).names == ("b2in0", "b2in2")


@pytest.mark.parametrize("arguments, says", [
    (dict(inputs_b=[1, 2, 3]), "inputs_b: 3 inputs for a board of 2 channels"),
    (dict(inputs=[3, 2, 1, 0]), "inputs lists the board's input numbers, 0 to 3, in the order"),
    (dict(inputs=[0, 1, 2, 4]), "not [0, 1, 2, 4]"),
    (dict(inputs=[0, 0, 1, 2]), "in the order of the channels"),
    (dict(inputs="0123"), "not '0123'"),
    (dict(inputs=[True, 1, 2, 3]), "inputs lists"),
    (dict(range_b=7), "range_b is 2.5, 5 or 10 (volts), not 7"),
    (dict(range_b="5"), "range_b is 2.5, 5 or 10"),
    (dict(rate_b=0), "rate_b is a number of samples per second above 0, not 0"),
    (dict(rate_b=float("inf")), "rate_b is a number"),
    (dict(rate_b=float("nan")), "rate_b is a number"),
    (dict(layout=(8000,)), "layout is two word counts"),
    (dict(layout=(8000, 1 << 21)), "each 1 to 1048576"),
    (dict(layout="80,20"), "layout is two word counts"),
    (dict(layout=(8000, 2000), channels_b=5), "channels_b is 1 to 4, not 5"),
])
def test_arguments_out_of_range_are_refused(two_rates, arguments, says):
    remove_sidecar(two_rates)
    with pytest.raises(tarsel.LayoutError, match=re.escape(says)), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tarsel.open(two_rates, **arguments)


def test_inputs_b_of_a_one_board_recording_is_refused(one_board):
    with pytest.raises(tarsel.LayoutError, match="inputs_b: the recording has one board"):
        tarsel.open(one_board, inputs_b=[0, 1])


def test_a_layout_that_the_sidecar_gives_is_not_looked_for_in_the_words(two_rates,
                                                                       monkeypatch):
    # Looking reads up to 6 M words: a recording with a sidecar opens without that cost.
    def looked(*args):
        raise AssertionError("the layout was looked for in the words")

    monkeypatch.setattr(tarsel._recording, "detect_two_boards", looked)
    rec = tarsel.open(two_rates)
    assert rec.layout_how == "from the sidecar"
    assert rec.board(1).counts[:5].shape == (5, 4) and rec.board(2).counts[:5].shape == (5, 2)
