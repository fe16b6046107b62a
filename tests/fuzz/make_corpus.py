#!/usr/bin/env python3
"""Writes the seed corpus of the call-sequence fuzzer: one file per typical or awkward
caller session, in the input format that call_sequence_fuzzer.cpp reads. The opcode and
table positions below follow that file's enums and tables; change both together.

Usage: tests/fuzz/make_corpus.py [FOLDER]   (default: tests/fuzz/corpus beside it)
"""
import os
import struct
import sys

OPS = """FindBoards GetHandle CloseHandle ReadLocal WriteLocal ResetDevice Initialize
SetInputMode ClearBuffer EnableBuffer DisableBuffer DataMode Autocal EnableInterrupt
DisableInterrupt CheckInterrupt OpenDma CloseDma DmaFromBuffer Setup WaitForInterrupt
WaitAndTransfer Stream OpenLog OpenManyLogs CloseLog SetModule Arrive Advance SimFault
PlatformFault DelayThreads HoldWrites DrainPipe QueueSize RunToRotation""".split()
OP = {name: i for i, name in enumerate(OPS)}

# Positions in the target's tables.
B1, B2, B0, B11, BNEG = 0, 1, 3, 6, 7          # kBoards: 1, 2, 0, 11, -1
PLAIN, NOCLUSTER, NOSTRING, ALREADYSET = 0, 1, 2, 3
C0, C1, C4, C300, C1024, C2048, C4096, C8192, C16384, C65536 = range(10)
C2P21, C2P21PLUS1, C2P30, CMAX = 11, 12, 13, 14  # kCounts
CH0, CH1, CH2 = 0, 1, 3                          # kChannels: 0, 1, 2
SRC_BUFFER = 0                                   # kSources: 0x0001
FILE_A, FILE_B, DEV_NULL, DEV_FULL, MISSING, FOLDER, EMPTY, NULLPATH, PIPE = range(9)
FAIL_WRITES, FORCE_PLAIN = 3, 4                  # PlatformFault kinds
SLOTS_1, SLOTS_2 = 0, 1                          # kQueueSlotCounts
SLOT_4K, SLOT_64K, SLOT_1M = 0, 1, 2             # kQueueSlotSizes
SIM_DMA_TRANSFER, SIM_REGISTER, SIM_BAR_READ, SIM_DMA_OPEN, SIM_CANCEL = 11, 8, 4, 10, 9
ST_FAILED, ST_TIMEOUT = 0, 1
NODEST, DEST = 0, 1                              # destination: null, or room for the words
INPUT_BUFFER_CONTROL = 3                         # kOffsets: 0x0C


def op(name, *args):
    return bytes([OP[name], *args])


def word(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def start(boards):
    """Discovery, handles, input buffer enabled and DMA channel 0 open on each board."""
    out = op("FindBoards", 0)
    for b in boards:
        out += op("GetHandle", PLAIN, b)
    for b in boards:
        out += op("EnableBuffer", b, PLAIN) + op("OpenDma", b, CH0, 0, PLAIN)
    return out


def setup(two):
    return op("Setup", B1, 1, B2, SRC_BUFFER, PLAIN) if two else op("Setup", B1, 0, SRC_BUFFER, PLAIN)


def finish(boards):
    out = op("CloseLog")
    for b in boards:
        out += op("CloseDma", b, CH0, PLAIN) + op("CloseHandle", b, PLAIN)
    return out


SEEDS = {
    # Typical sessions.
    "one-board-logging": bytes([0]) + start([B1]) + setup(False) + op("OpenLog", FILE_A, PLAIN)
    + op("Stream", 0, C4096, 20, PLAIN) + finish([B1]),
    "two-boards-two-files": bytes([1]) + start([B1, B2]) + setup(True) + op("OpenLog", FILE_A, PLAIN)
    + op("OpenLog", FILE_B, PLAIN) + op("Stream", 1, C1024, 20, PLAIN) + finish([B2, B1]),
    "stepped-two-boards": bytes([2]) + start([B1, B2]) + setup(True) + op("OpenLog", FILE_A, PLAIN)
    + (op("Arrive", 0, 5) + op("Arrive", 1, 5)
       + op("WaitAndTransfer", B1, 1, B2, CH0, CH0, C4096, C4096, DEST, PLAIN)) * 4
    + op("Advance", 3) + op("Stream", 1, C2048, 8, PLAIN) + finish([B1, B2]),
    "big-halves-null-device": bytes([7]) + start([B1]) + setup(False) + op("OpenLog", DEV_NULL, PLAIN)
    + op("Stream", 0, C65536, 20, PLAIN) + finish([B1]),
    "wait-for-interrupt-and-dma": bytes([0]) + start([B1]) + setup(False)
    + (op("WaitForInterrupt", B1, 0) + op("DmaFromBuffer", B1, CH0, C4096, DEST, PLAIN)) * 3 + finish([B1]),
    # Logging that goes wrong.
    "disk-full": bytes([0]) + start([B1]) + setup(False) + op("OpenLog", DEV_FULL, PLAIN)
    + op("Stream", 0, C16384, 6, PLAIN) + op("Stream", 0, C16384, 3, NOCLUSTER) + finish([B1]),
    "bad-paths": bytes([0]) + start([B1]) + setup(False) + op("OpenLog", FILE_A, PLAIN)
    + op("OpenLog", MISSING, PLAIN) + op("OpenLog", FOLDER, PLAIN) + op("OpenLog", EMPTY, NOSTRING)
    + op("OpenLog", NULLPATH, NOCLUSTER) + op("Stream", 0, C4096, 8, PLAIN) + finish([B1]),
    "writer-too-slow": bytes([3]) + start([B1]) + setup(False) + op("OpenLog", FILE_A, PLAIN)
    + op("Stream", 0, C4, 24, PLAIN) + op("Stream", 0, C4, 8, PLAIN) + op("OpenLog", FILE_B, PLAIN)
    + op("Stream", 0, C4, 8, PLAIN) + finish([B1]),
    "late-writer": bytes([0]) + start([B1]) + setup(False) + op("DelayThreads", 2)
    + op("OpenLog", FILE_A, PLAIN) + op("DelayThreads", 0) + op("OpenLog", FILE_B, PLAIN)
    + op("Stream", 0, C4096, 6, PLAIN) + finish([B1]),
    "no-writer-thread": bytes([0]) + start([B1]) + setup(False) + op("PlatformFault", 1, 0, 0)
    + op("OpenLog", FILE_A, PLAIN) + op("OpenLog", FILE_B, PLAIN) + op("Stream", 0, C4096, 6, PLAIN)
    + finish([B1]),
    "full-file-table": bytes([0]) + start([B1]) + setup(False) + op("OpenManyLogs", 1, PLAIN)
    + op("OpenLog", FILE_A, PLAIN) + op("Stream", 0, C4096, 6, PLAIN) + finish([B1]),
    "close-board-while-logging": bytes([1]) + start([B1, B2]) + setup(True) + op("OpenLog", FILE_A, PLAIN)
    + op("Stream", 1, C1024, 6, PLAIN) + op("CloseHandle", B2, PLAIN) + op("Stream", 1, C1024, 3, PLAIN)
    + op("GetHandle", PLAIN, B2) + op("OpenLog", FILE_B, PLAIN) + setup(True)
    + op("Stream", 1, C1024, 4, PLAIN) + finish([B1, B2]),
    "setup-again-while-logging": bytes([0]) + start([B1]) + setup(False) + op("OpenLog", FILE_A, PLAIN)
    + op("Stream", 0, C4096, 5, PLAIN)
    + op("WriteLocal", B1, PLAIN, INPUT_BUFFER_CONTROL) + word(0x3FFF) + setup(False)
    + op("Stream", 0, C4096, 5, PLAIN) + op("CloseLog") + setup(False) + op("Stream", 0, C16384, 3, PLAIN)
    + finish([B1]),
    # Device and platform faults.
    "dma-failures": bytes([0]) + start([B1]) + setup(False) + op("OpenLog", FILE_A, PLAIN)
    + op("SimFault", SIM_DMA_TRANSFER, ST_TIMEOUT, 2, 0) + op("Stream", 0, C4096, 6, PLAIN)
    + op("SimFault", SIM_DMA_TRANSFER, ST_FAILED, 0, 0) + op("Stream", 0, C4096, 4, PLAIN) + finish([B1]),
    "setup-failures": bytes([1]) + start([B1, B2]) + op("PlatformFault", 0, 0, 1) + setup(True)
    + op("PlatformFault", 2, 1, 2) + setup(True) + op("SimFault", SIM_REGISTER, ST_FAILED, 2, 0)
    + setup(True) + op("SimFault", SIM_BAR_READ, ST_FAILED, 3, 0) + setup(True)
    + op("Stream", 1, C1024, 3, PLAIN) + setup(True) + op("Stream", 1, C1024, 3, PLAIN) + finish([B1, B2]),
    # The rebuilt writer's paths: rotation past 750,000,000 words, a disk that stops
    # answering (a held write, a pipe nobody reads) with a queue that fills, a reopen and a
    # setup while a writer runs, write failures in the last rounds.
    "rotation-after-null-device": bytes([8]) + start([B1, B2]) + setup(True) + op("OpenLog", DEV_NULL, PLAIN)
    + op("OpenLog", FILE_A, PLAIN) + op("OpenLog", FILE_B, PLAIN) + op("RunToRotation") + op("CloseLog"),
    "held-writes-fill-the-queue": bytes([0]) + start([B1]) + setup(False) + op("QueueSize", SLOTS_1, SLOT_64K)
    + op("OpenLog", FILE_A, PLAIN) + op("Stream", 0, C4096, 5, PLAIN) + op("HoldWrites", 1)
    + op("Stream", 0, C4096, 16, PLAIN) + op("CloseLog") + op("OpenLog", FILE_B, PLAIN) + op("HoldWrites", 0)
    + op("OpenLog", FILE_B, PLAIN) + op("Stream", 0, C4096, 6, PLAIN) + finish([B1]),
    "held-disk-at-every-stop": bytes([0]) + start([B1]) + setup(False) + op("OpenLog", FILE_A, PLAIN)
    + op("Stream", 0, C4096, 6, PLAIN) + op("HoldWrites", 1) + op("Stream", 0, C4096, 6, PLAIN)
    + op("GetHandle", PLAIN, B1) + setup(False) + op("Stream", 0, C4096, 3, PLAIN)
    + op("CloseHandle", B1, PLAIN) + op("GetHandle", PLAIN, B1) + setup(False) + op("OpenLog", FILE_B, PLAIN)
    + op("HoldWrites", 0) + op("OpenLog", FILE_B, PLAIN) + op("Stream", 0, C4096, 4, PLAIN) + finish([B1]),
    "second-file-while-the-disk-hangs": bytes([0]) + start([B1]) + setup(False) + op("OpenLog", FILE_A, PLAIN)
    + op("Stream", 0, C4096, 6, PLAIN) + op("HoldWrites", 1) + op("Stream", 0, C4096, 6, PLAIN)
    + op("OpenLog", FILE_B, PLAIN) + op("Stream", 0, C4096, 3, PLAIN) + op("HoldWrites", 0) + finish([B1]),
    "pipe-nobody-reads": bytes([0]) + start([B1]) + setup(False) + op("OpenLog", PIPE, PLAIN)
    + op("OpenLog", FILE_A, PLAIN) + op("Stream", 0, C4096, 16, PLAIN) + op("DrainPipe")
    + op("Stream", 0, C4096, 8, PLAIN) + op("CloseLog") + op("OpenLog", PIPE, PLAIN) + op("DrainPipe")
    + op("OpenLog", PIPE, PLAIN) + op("Stream", 0, C4096, 4, PLAIN) + finish([B1]),
    "pipe-with-a-small-queue": bytes([0]) + start([B1]) + setup(False) + op("QueueSize", SLOTS_2, SLOT_4K)
    + op("OpenLog", PIPE, PLAIN) + op("Stream", 0, C4096, 23, PLAIN) + op("Stream", 0, C4096, 4, NOCLUSTER)
    + op("OpenLog", PIPE, PLAIN) + op("Stream", 0, C4096, 4, PLAIN) + finish([B1]),
    "reopen-and-setup-while-logging": bytes([1]) + start([B1, B2]) + setup(True) + op("OpenLog", FILE_A, PLAIN)
    + op("Stream", 1, C1024, 5, PLAIN) + op("GetHandle", PLAIN, B2) + op("Stream", 1, C1024, 2, PLAIN)
    + setup(True) + op("Stream", 1, C1024, 5, PLAIN) + setup(True) + op("Stream", 1, C1024, 3, PLAIN)
    + op("OpenLog", FILE_B, PLAIN) + op("OpenLog", FILE_A, PLAIN) + op("Stream", 1, C1024, 3, PLAIN) + finish([B1, B2]),
    "write-fails-in-the-last-round": bytes([0]) + start([B1]) + setup(False) + op("OpenLog", FILE_A, PLAIN)
    + op("Stream", 0, C4096, 5, PLAIN) + op("PlatformFault", FAIL_WRITES, 0, 0) + op("CloseLog")
    + setup(False) + op("PlatformFault", FORCE_PLAIN, 0, 1) + op("OpenLog", FILE_B, PLAIN)
    + op("Stream", 0, C4096, 3, PLAIN) + op("PlatformFault", FAIL_WRITES, 0, 1) + op("Stream", 0, C4096, 6, PLAIN)
    + finish([B1]),
    "cancel-fails-while-logging": bytes([1]) + start([B1, B2]) + setup(True) + op("OpenLog", FILE_A, PLAIN)
    + op("Stream", 1, C1024, 5, PLAIN) + op("SimFault", SIM_CANCEL, ST_TIMEOUT, 1, 2)
    + op("CloseHandle", B1, PLAIN) + op("FindBoards", 0) + finish([B1, B2]),
    "event-fails-at-an-open": bytes([0]) + start([B1]) + setup(False) + op("OpenLog", DEV_NULL, PLAIN)
    + op("CloseLog") + op("PlatformFault", 0, 0, 0) + op("OpenLog", FILE_A, PLAIN) + op("OpenLog", FILE_A, PLAIN)
    + op("Stream", 0, C4096, 4, PLAIN) + finish([B1]),
    # Refusals and bad arguments.
    "refused-blocks": bytes([0]) + op("WaitAndTransfer", B1, 0, CH0, CH0, C1024, C0, DEST, PLAIN) + start([B1])
    + op("WaitAndTransfer", B1, 0, CH0, CH0, C1024, C0, DEST, PLAIN) + setup(False)
    + op("WaitAndTransfer", B1, 0, CH0, CH0, C2P30, C0, DEST, PLAIN)
    + op("WaitAndTransfer", B1, 0, CH0, CH0, CMAX, C0, NODEST, NOCLUSTER)
    + op("WaitAndTransfer", B1, 1, B2, CH0, CH1, CMAX, C1, DEST, PLAIN)
    + op("WaitAndTransfer", B1, 0, CH0, CH0, C1024, C0, NODEST, NOSTRING)
    + op("WaitAndTransfer", B1, 1, B1, CH0, CH0, C1024, C2P30, DEST, PLAIN)
    + op("WaitAndTransfer", B1, 0, CH0, CH0, C16384, C0, DEST, PLAIN)
    + op("WaitAndTransfer", B1, 0, CH0, CH0, C2P21PLUS1, C0, DEST, PLAIN)
    + op("WaitAndTransfer", B1, 0, CH0, CH0, C0, C0, NODEST, PLAIN)
    + op("DmaFromBuffer", B1, CH0, CMAX, DEST, PLAIN) + op("DmaFromBuffer", B1, CH0, C2P30, DEST, PLAIN)
    + op("DmaFromBuffer", B1, CH0, C4, NODEST, PLAIN) + op("DmaFromBuffer", B1, CH2, C4, DEST, NOCLUSTER)
    + finish([B1]),
    "bad-boards-and-clusters": bytes([5]) + op("FindBoards", 1) + op("FindBoards", 0)
    + op("GetHandle", PLAIN, B0) + op("GetHandle", NOCLUSTER, B11) + op("GetHandle", ALREADYSET, BNEG)
    + op("GetHandle", NOSTRING, B2) + op("ReadLocal", B11, PLAIN, 0) + op("WriteLocal", BNEG, NOCLUSTER, 1)
    + word(0xFFFFFFFF) + op("ReadLocal", B2, NOSTRING, 10) + op("Setup", B0, 1, B11, 5, PLAIN)
    + op("Setup", B2, 1, BNEG, 0, ALREADYSET) + op("SetModule", 1) + op("ReadLocal", B0, PLAIN, 0)
    + op("SetModule", 2) + op("ReadLocal", B0, PLAIN, 0) + op("SetModule", 0) + op("ResetDevice", BNEG)
    + op("CloseHandle", B11, PLAIN) + op("CloseHandle", B2, NOCLUSTER) + op("CloseHandle", B2, PLAIN),
    "board-that-stays-busy": bytes([4]) + start([B1]) + op("Initialize", B1, PLAIN) + op("Autocal", B1, PLAIN)
    + op("SetInputMode", B1, PLAIN) + word(7) + op("DataMode", B1) + word(1) + op("ClearBuffer", B1, PLAIN)
    + op("EnableInterrupt", B1, 3, 3, PLAIN) + op("CheckInterrupt", B1) + word(0xFFFF0000) + bytes([PLAIN])
    + op("Arrive", 0, 4) + op("CheckInterrupt", B1) + word(0xFFFFFFFF) + bytes([NOCLUSTER]) + op("DisableInterrupt", B1, 4, 1, PLAIN) + setup(False)
    + op("OpenLog", FILE_A, PLAIN) + op("Stream", 0, C1024, 10, PLAIN) + op("DisableBuffer", B1, PLAIN)
    + finish([B1]),
    "no-devices": bytes([6]) + op("FindBoards", 0) + op("GetHandle", PLAIN, B1) + setup(False)
    + op("OpenLog", FILE_A, PLAIN) + op("WaitForInterrupt", B1, 0)
    + op("WaitAndTransfer", B1, 0, CH0, CH0, C1024, C0, DEST, PLAIN) + op("Autocal", B1, PLAIN)
    + op("Initialize", B1, PLAIN) + finish([B1]),
}


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
    print(f"make_corpus: {len(SEEDS)} seeds in {folder}")


if __name__ == "__main__":
    main()
