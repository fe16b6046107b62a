#!/usr/bin/env python3
"""Writes the seed corpus and the regression inputs of the readers' fuzzer, in the input
format that read_fuzzer.cpp reads: a flags byte, then the sidecar and each log file,
cut at lines "----".

Usage: tests/fuzz/make_read_corpus.py   (writes read-corpus/ and read-regressions/ beside it)
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CUT = b"\n----\n"
SIGNATURE = 962016


def header(rate=1000, channels=2, whole=2, thousandths=500, bits=14, reserved=0):
    return struct.pack("<10I", SIGNATURE, rate, channels, bits, whole, thousandths,
                       reserved, 0, 0, 0)


def board_words(channels, first, count, tag=0):
    """count words of one board whose frame counter starts at first."""
    return [((first + i // channels) & 0xFFFF) << 16 | (tag * 1000 + i % channels * 100)
            for i in range(count)]


def pack(words):
    return b"".join(struct.pack("<I", w) for w in words)


def two_boards(ca, cb, na, nb, blocks):
    a = board_words(ca, 0, na * blocks, 1)
    b = board_words(cb, 0, nb * blocks, 2)
    out = []
    for k in range(blocks):
        out += a[k * na:(k + 1) * na] + b[k * nb:(k + 1) * nb]
    return out


def board(number, inputs, rng, block=0):
    return {"number": number, "subsystem_id": 4660, "model": "AI-4", "inputs": inputs,
            "range_volts": rng, "sample_rate": 1000, "block_words": block}


def sidecar(boards, files, **extra):
    doc = {"format_version": 1, "boards": boards, "files": files,
           "start_time": "2026-12-24T03:40:00Z", "tool_version": "0.1.0",
           "driver_version": "0.1.0", "words_lost": 0}
    doc.update(extra)
    return json.dumps(doc).encode()


def recording(flags, side, files):
    return bytes([flags]) + CUT.join([side] + files)


def main():
    words = board_words(2, 0, 600)
    chain = [header() + pack(words[:200]), header() + pack(words[200:400]),
             header() + pack(words[400:])]
    two = two_boards(3, 2, 24, 8, 12)
    seeds = {
        "chain-named-by-its-sidecar": recording(
            0, sidecar([board(1, [0, 2], 2.5)], ["run.tlog", "run.1.tlog", "run.2.tlog"],
                       words_delivered=600), chain),
        "chain-given-in-order": recording(1, b"", chain),
        "two-boards-with-sidecar": recording(
            0, sidecar([board(1, [0, 1, 3], 2.5, 24), board(2, [1, 2], 10, 8)], ["run.tlog"]),
            [header(channels=3) + pack(two)]),
        "two-boards-from-the-counters": recording(2, b"", [header(channels=3) + pack(two)]),
        "real-board-words": recording(0, b"", [header(channels=4, whole=10, thousandths=0) +
                                               pack([0x12345678 ^ i * 2654435761 & 0xFFFFFFFF
                                                     for i in range(400)])]),
        "gap-and-losses": recording(
            0, sidecar([board(1, [0, 1], 5)], ["run.tlog", "run.1.tlog"],
                       words_lost=64,
                       losses=[{"kind": "frame_gap", "words": 64, "stream_word": 100,
                                "time": "2026-12-24T03:40:01Z", "board": 1},
                               {"kind": "gap", "words": None, "stream_word": 300,
                                "time": "", "file_index": 1}],
                       interrupted={"signal": "SIGINT", "requested": {"seconds": 2}}),
            [header(whole=5, thousandths=0) + pack(words[:100] + words[132:300]),
             header(whole=5, thousandths=0) + pack(words[300:]) + b"\x01\x02"]),
    }
    regressions = {
        # The reader took 2 x 100 + 1 words into a buffer for 12 words, from the file's own
        # bytes: a header's channel count is checked before anything is sized from it.
        "header-with-100-channels": recording(
            0, b"", [header(channels=100) + pack(board_words(100, 0, 2000))]),
        "sidecar-nested-2000-deep": recording(
            0, b'{"boards": ' + b"[" * 2000 + b"]" * 2000 + b"}", [header() + pack(words)]),
        "sidecar-names-files-elsewhere": recording(
            0, sidecar([board(1, [0, 1], 2.5)], ["run.tlog", "../../../../etc/passwd",
                                                  "/dev/zero"]), [header() + pack(words)]),
    }
    for folder, inputs in (("read-corpus", seeds), ("read-regressions", regressions)):
        os.makedirs(os.path.join(HERE, folder), exist_ok=True)
        for name, data in inputs.items():
            with open(os.path.join(HERE, folder, name), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
