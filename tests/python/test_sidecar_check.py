"""Recording.check against the counts the sidecar keeps: a count of words lost or missing
fails it, as it fails `tarsel info --check`, also where the frame counters show nothing."""

import json
from pathlib import Path

import pytest
from conftest import split

import tarsel


@pytest.mark.parametrize("fields", [
    # Counted lost while streaming, with no entry of the losses left to say it.
    {"words_lost": 512},
    # Whole turns of the frame counter lost: the counters run on, only the count shows it.
    {"words_delivered": 20480 + 4 * 65536},
    # The files hold words that were never delivered.
    {"words_delivered": 20480 - 4},
], ids=["words lost, none listed", "fewer held than delivered", "more held than delivered"])
def test_the_sidecars_counts_fail_the_check_where_the_counters_show_nothing(tool, one_board,
                                                                            fields):
    sidecar = Path(str(one_board) + ".json")
    doc = json.loads(sidecar.read_text())
    assert doc["words_delivered"] == 20480 and tarsel.open(one_board).check().ok
    sidecar.write_text(json.dumps({**doc, **fields}))
    check = tarsel.open(one_board).check()
    assert not any(b.gap for b in check.boards)
    assert not check.ok and not tool.info_check(one_board)


def test_a_file_with_a_sidecar_of_its_own_given_after_another_fails_the_check(tool, one_board):
    # The counters run on across the join; only the second file's sidecar says what it lost,
    # and it is not the first file's.
    files = split(one_board, [4096, 16384])
    doc = json.loads(Path(str(files[0]) + ".json").read_text())
    Path(str(files[0]) + ".json").unlink()
    Path(str(files[1]) + ".json").write_text(json.dumps(
        {**doc, "files": [files[1].name], "words_delivered": 16384, "words_lost": 100}))
    with pytest.warns(tarsel.TarselWarning, match="has a sidecar of its own"):
        check = tarsel.open(files).check()
    assert not check.ok and not tool.info_check(*files)
