"""The block layout of a file (which words belong to which board), the frame-counter check
of simulated boards' data, and the layout found from those counters.

Simulated boards put a frame counter in bits 16-31 of every word: it counts up by one per
frame (one word per enabled channel), so a word lost, repeated or reordered shows as a
break in the counter. The counter has 16 bits: a loss of exactly k x 65,536 frames leaves
it running on, and only the sidecar's word counts can show it."""

from dataclasses import dataclass

import numpy as np

from ._files import MAX_BOARD_BLOCK, MAX_CHANNELS

# Words read at a time while deciding the layout, so that a wrong guess costs little.
PROBE_WORDS = 4096
# Counter jumps looked at: the first board's part, and enough of the next parts to tell the
# second board's part from a gap.
MAX_JUMPS = 8
# The longest run of one counter value that board counters make: a frame of up to four
# words, and at a part's end the next board's frame of the same number.
LONGEST_RUN = 2 * MAX_CHANNELS
# Two boards' blocks of at most MAX_BOARD_BLOCK words each, three times over, are enough to
# see the counter jumps that give the layout away.
DETECT_WORDS = 6 * MAX_BOARD_BLOCK + 4096
# Blocks read to confirm a candidate layout.
CONFIRM_BLOCKS = 6


@dataclass(frozen=True)
class Layout:
    """How the words of a file are divided between boards: a one-board file is one board's
    stream (count_b 0); in a two-board file every block is count_a words of the first board
    followed by count_b words of the second."""

    channels_a: int
    channels_b: int = 0
    count_a: int = 0
    count_b: int = 0

    @property
    def two_boards(self):
        return self.count_b != 0

    @property
    def boards(self):
        return 2 if self.two_boards else 1

    def channels(self, board):
        return self.channels_a if board == 0 else self.channels_b

    def board_words(self, board, total):
        """Words of board (0 or 1) among a file's total words."""
        if not self.two_boards:
            return total if board == 0 else 0
        blocks, rest = divmod(total, self.count_a + self.count_b)
        if board == 0:
            return blocks * self.count_a + min(rest, self.count_a)
        return blocks * self.count_b + max(rest - self.count_a, 0)


def frames_of(words):
    return (words >> 16).astype(np.int32)


class FrameChecker:
    """Feed one board's words in order, in pieces of any size. A frame is a run of words with
    one counter value; each run must hold exactly `channels` words (the first and the last
    run may be partial) and each run's counter must follow the one before it (mod 65536)."""

    def __init__(self, channels):
        self.channels = max(channels, 1)
        self.words = 0
        self.frames = 0
        self.faults = 0
        self.missing_frames = 0
        self.first_frame = 0
        self.last_frame = 0
        self.first_fault = ""
        self._run = 0
        self._first_run = True

    @property
    def ok(self):
        return self.faults == 0

    def feed(self, words):
        f = frames_of(np.asarray(words))
        if len(f) == 0:
            return
        if self.words == 0:
            self.first_frame = self.last_frame = int(f[0])
            self._run = 1
            self.frames = 1
            self.words = 1
            f = f[1:]
            if len(f) == 0:
                return
        ch = self.channels
        previous = np.empty_like(f)
        previous[0] = self.last_frame
        previous[1:] = f[:-1]
        starts = np.flatnonzero(f != previous)  # where a new run begins
        # Lengths of the runs that end at each start, and of the run left open at the end.
        ends = np.append(starts, len(f))
        lengths = np.diff(ends, prepend=0)
        lengths[0] += self._run
        faults = []  # (word position, text) of the first fault of each kind

        # Words beyond `channels` in a run: the first one of them is the fault's place.
        # The run left open by the last piece counts only the words of this piece.
        extra = lengths - ch
        extra[0] = lengths[0] - max(self._run, ch)
        over = np.flatnonzero(extra > 0)
        n_over = int(np.sum(extra[over]))
        if n_over:
            k = int(over[0])
            at = max(int(starts[k - 1]) + ch if k else ch - self._run, 0)
            faults.append((at, 0, f"frame {int(f[at])} has more than {ch} words"))

        # Runs that end at a new run: all but the first run of the stream must be whole.
        closed = lengths[:-1]
        short = np.flatnonzero(closed != ch)
        if self._first_run:
            short = short[short != 0]
        if len(short):
            k = int(short[0])
            at = int(starts[k])
            frame = int(previous[at])
            faults.append((at, 1, f"frame {frame} has {int(closed[k])} of {ch} words"))

        # Counters that do not count on by one.
        expected = (previous[starts] + 1) & 0xFFFF
        jumps = np.flatnonzero(f[starts] != expected)
        if len(jumps):
            ahead = (f[starts[jumps]] - expected[jumps]) & 0xFFFF
            self.missing_frames += int(np.sum(ahead[ahead < 0x8000]))
            at = int(starts[jumps[0]])
            faults.append((at, 2, f"frame {int(f[at])} follows frame {int(previous[at])}"))

        if faults and self.faults == 0:
            at, _, text = min(faults)
            self.first_fault = f"word {self.words + at}: {text}"
        self.faults += n_over + len(short) + len(jumps)
        self.frames += len(starts)
        self._run = int(lengths[-1])
        self._first_run = self._first_run and len(starts) == 0
        self.last_frame = int(f[-1])
        self.words += len(f)


def _confirms(file, layout):
    """Whether the first blocks of the file run on under layout, both boards' counters."""
    block = layout.count_a + layout.count_b
    words = min(file.words, CONFIRM_BLOCKS * block)
    # The second board's part must be seen at least once, and whole.
    if words < block:
        return False
    data = file.read(0, words)
    whole = len(data) // block * block
    blocks = data[:whole].reshape(-1, block)
    tail = data[whole:]
    for board, (lo, hi) in enumerate(((0, layout.count_a), (layout.count_a, block))):
        checker = FrameChecker(layout.channels(board))
        checker.feed(np.concatenate((blocks[:, lo:hi].ravel(), tail[lo:hi])))
        if not checker.ok:
            return False
    return True


def _jumps(file):
    """Positions where the counter neither repeats nor counts on by one, up to MAX_JUMPS of
    them; None when the words carry no counter. Words whose bits 16-31 are no counter (a
    real board's, random, all zero) give themselves away within a few words: a jump at once,
    or one value repeated longer than any frame. Either ends the search, so that deciding
    costs a bounded read whatever the file holds."""
    jumps = []
    limit = min(file.words, DETECT_WORDS)
    previous, run = None, 0
    for at in range(0, limit, PROBE_WORDS):
        f = frames_of(file.read(at, min(PROBE_WORDS, limit - at)))
        before = np.empty_like(f)
        before[0] = f[0] if previous is None else previous
        before[1:] = f[:-1]
        same = f == before
        jump = ~same & (f != ((before + 1) & 0xFFFF))
        if previous is None:
            same[0] = jump[0] = False  # the first word begins a run
        # The run of one value each word ends, counting on from the last piece's.
        index = np.arange(len(f))
        began = np.maximum.accumulate(np.where(same, -1, index))
        runs = np.where(began < 0, run + index + 1, index - began + 1)
        found = np.flatnonzero(jump)
        stop = len(f)
        if len(jumps) + len(found) >= MAX_JUMPS:
            stop = int(found[MAX_JUMPS - len(jumps) - 1]) + 1
        if np.any(runs[:stop] > LONGEST_RUN):
            return None
        jumps.extend(int(j) + at for j in found[found < stop])
        if len(jumps) >= MAX_JUMPS:
            break
        previous, run = int(f[-1]), int(runs[-1])
    return jumps


def detect_two_boards(file, channels_a):
    """The two-board layout found from the frame counters: at the end of the first board's
    part of a block the counter jumps back to the second board's. None when the words run
    as one board's stream, carry no counter, or when no layout makes both boards' counters
    run on."""
    jumps = _jumps(file)
    # A board moves whole multiples of 4 words per block, so its part is one.
    if not jumps or jumps[0] > MAX_BOARD_BLOCK or jumps[0] % 4 != 0:
        return None

    # The first jump ends the first board's part. The second board's part ends at the next
    # jump, or, when its counter runs into the first board's next part (both boards started
    # together), one part of the first board later.
    count_a = jumps[0]
    candidates = {count_a}
    for j in jumps[1:]:
        candidates.add(j - jumps[0])
        if j > 2 * jumps[0]:
            candidates.add(j - 2 * jumps[0])
    # The smallest part that explains the words is the right one: a larger one would take
    # words of the first board for the second.
    for count_b in sorted(candidates):
        if count_b == 0 or count_b > MAX_BOARD_BLOCK or count_b % 4 != 0:
            continue
        for channels_b in range(1, MAX_CHANNELS + 1):
            layout = Layout(channels_a, channels_b, count_a, count_b)
            if _confirms(file, layout):
                return layout
    return None
