"""The block layout of a file (which words belong to which board), the rule that tells
words with frame counters, the frame-counter check of simulated boards' data, and the layout
found from those counters.

Simulated boards put a frame counter in bits 16-31 of every word: it counts up by one per
frame (one word per enabled channel), so a word lost, repeated or reordered shows as a
break in the counter. The counter has 16 bits: a loss of exactly k x 65,536 frames leaves
it running on, and only the sidecar's word counts can show it; a gap is known only modulo
65,536 frames.

The rule (the tool's, tools/common/frame_rule.h, case for case: tests/data/
frame_rule_cases.json holds both to it) looks for the shape counters make and nothing else:
whole runs of one counter value, 1 to 4 words long, whose values count on by one (frames of
two words or more may jump ahead), MIN_CHAIN such frames in a row. Random bits, a real
board's sign extension or channel tag and zeros cannot make it; damage (a gap, a frame cut
short, a block of zeros) breaks it only where it is, so the rule looks at windows spread
through the whole stream, the start included."""

from dataclasses import dataclass, replace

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

COUNTER_PERIOD = 65536
# The sample the readers take: up to SAMPLE_WINDOWS windows of WINDOW_WORDS words.
WINDOW_WORDS = 4096
SAMPLE_WINDOWS = 16
# Frames in a row that must be seen counting on (each no longer than a frame can be, each
# followed by the next counter value, all of one length) before they are weighed.
MIN_CHAIN = 8
# Frames in such chains that the sample must hold before words are taken to carry counters.
MIN_COUNTING_FRAMES = MIN_CHAIN


@dataclass(frozen=True)
class Layout:
    """How the words of a file are divided between boards: a one-board file is one board's
    stream (count_b 0); in a two-board file every block is count_a words of the first board
    followed by count_b words of the second."""

    channels_a: int
    channels_b: int = 0
    count_a: int = 0
    count_b: int = 0
    # Words of each board's stream before its first whole frame: the end of a frame cut off
    # at the start, as the frame counters show it; 0 where they show nothing.
    phase_a: int = 0
    phase_b: int = 0

    @property
    def two_boards(self):
        return self.count_b != 0

    @property
    def boards(self):
        return 2 if self.two_boards else 1

    def channels(self, board):
        return self.channels_a if board == 0 else self.channels_b

    def phase(self, board):
        return self.phase_a if board == 0 else self.phase_b

    def with_phase(self, board, phase):
        return replace(self, **{"phase_a" if board == 0 else "phase_b": phase})

    def whole_frames(self, board, words):
        """Whole frames of the board among its words, from its phase on."""
        return (words - min(self.phase(board), words)) // self.channels(board)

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


def sample_plan(words):
    """(first, count) of the windows to look at in a stream of `words` words: the whole
    stream when it is short, else SAMPLE_WINDOWS windows of WINDOW_WORDS words, the first at
    the start, the last at the end, the rest evenly between them."""
    if words == 0:
        return []
    if words <= WINDOW_WORDS * SAMPLE_WINDOWS:
        return [(0, words)]
    last = words - WINDOW_WORDS
    return [(last * i // (SAMPLE_WINDOWS - 1), WINDOW_WORDS) for i in range(SAMPLE_WINDOWS)]


@dataclass(frozen=True)
class CounterVerdict:
    """counters: the words carry frame counters; frame_words: the words per frame they show
    (the board's enabled channels); phase: words of the stream before its first whole
    frame; counting_frames: frames seen counting on."""

    counters: bool = False
    frame_words: int = 0
    phase: int = 0
    counting_frames: int = 0
    # The stream position of the first frame seen counting on: where the counters run on,
    # past whatever damage comes before.
    start: int = 0

    def fit(self, channels):
        """Counters with one word per channel of a layout of `channels`."""
        return self.counters and self.frame_words == channels


class CounterDetector:
    """Give it the windows of a stream in order of position with look(), each whole, then
    ask for verdict()."""

    def __init__(self):
        self._counting = [0] * (MAX_CHANNELS + 1)
        self._first_start = [None] * (MAX_CHANNELS + 1)

    def look(self, first, words):
        f = frames_of(np.asarray(words))
        if len(f) == 0:
            return
        starts = np.flatnonzero(f[1:] != f[:-1]) + 1  # where each run but the first begins
        # The window's first run may have begun before it and its last may go on after it:
        # only the runs between them are weighed (runs 1 .. len(starts) - 1 of the window).
        if len(starts) < 2:
            return
        lengths = np.diff(starts)
        values = f[starts[:-1]]
        following = f[starts[1:]]
        # Frames of two words or more may also jump ahead (the board's buffer lost frames
        # between them); frames of one word must count by one.
        ahead = (following - values) & 0xFFFF
        counting = (lengths <= MAX_CHANNELS) & (
            (ahead == 1) | ((lengths >= 2) & (ahead != 0) & (ahead < 0x8000)))
        key = np.where(counting, lengths, 0)
        # Chains: consecutive runs that count on, all of one length.
        edges = np.flatnonzero(np.diff(key) != 0) + 1
        chain_starts = np.concatenate(([0], edges))
        chain_lengths = np.diff(np.append(chain_starts, len(key)))
        for at, length in zip(chain_starts, chain_lengths):
            frame_words = int(key[at])
            if frame_words == 0 or length < MIN_CHAIN:
                continue
            self._counting[frame_words] += int(length)
            if self._first_start[frame_words] is None:
                self._first_start[frame_words] = first + int(starts[at])

    def verdict(self):
        best = max(range(1, MAX_CHANNELS + 1), key=lambda n: (self._counting[n], -n))
        if self._counting[best] < MIN_COUNTING_FRAMES:
            return CounterVerdict()
        start = self._first_start[best]
        return CounterVerdict(True, best, start % best, self._counting[best], start)


def detect_counters(words):
    """The rule over words held in memory: the sample windows looked at."""
    detector = CounterDetector()
    for first, count in sample_plan(len(words)):
        detector.look(first, words[first : first + count])
    return detector.verdict()


def stream_counters(read, words):
    """The rule over a stream of `words` words that read(start, stop) gives piece by piece:
    a bounded read, whatever the stream's length."""
    detector = CounterDetector()
    for first, count in sample_plan(words):
        detector.look(first, read(first, first + count))
    return detector.verdict()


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
        self.missing_words = 0
        self.first_fault_word = 0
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
            self.missing_words += int(np.sum(np.maximum(ch - closed[short], 0)))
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
            self.first_fault_word = self.words + at
            self.first_fault = f"word {self.words + at}: {text}"
        self.faults += n_over + len(short) + len(jumps)
        self.frames += len(starts)
        self._run = int(lengths[-1])
        self._first_run = self._first_run and len(starts) == 0
        self.last_frame = int(f[-1])
        self.words += len(f)


def confirms(file, layout, first_block=0):
    """Whether the words run on under layout for CONFIRM_BLOCKS blocks from block first_block
    on, both boards' counters."""
    block = layout.count_a + layout.count_b
    start = first_block * block
    if start >= file.words:
        return False
    words = min(file.words - start, CONFIRM_BLOCKS * block)
    # The second board's part must be seen at least once, and whole.
    if words < block:
        return False
    data = file.read(start, words)
    whole = len(data) // block * block
    blocks = data[:whole].reshape(-1, block)
    tail = data[whole:]
    for board, (lo, hi) in enumerate(((0, layout.count_a), (layout.count_a, block))):
        checker = FrameChecker(layout.channels(board))
        checker.feed(np.concatenate((blocks[:, lo:hi].ravel(), tail[lo:hi])))
        if not checker.ok:
            return False
    return True


def _jumps(file, start, look_past=True):
    """(jumps, origin): where the counter neither repeats nor counts on by one, up to
    MAX_JUMPS places, from `start` on. One value repeated longer than any frame is damage
    (zeros, words of no counter): with look_past, the jumps before it are dropped and the
    search goes on after it, from a new origin, within a bounded read; without, the search
    ends there with no jumps."""
    jumps, origin = [], start
    limit = min(file.words, start + DETECT_WORDS)
    previous, run, damaged = None, 0, False
    for at in range(start, limit, PROBE_WORDS):
        f = frames_of(file.read(at, min(PROBE_WORDS, limit - at)))
        i = 0
        while i < len(f) and len(jumps) < MAX_JUMPS:
            g = f[i:]
            before = np.empty_like(g)
            before[0] = g[0] if previous is None else previous
            before[1:] = g[:-1]
            same = g == before
            if previous is None:
                same[0] = False  # the first word begins a run
            if damaged:
                # The rest of the long run is skipped; the words after it start afresh.
                ends = np.flatnonzero(~same)
                if not len(ends):
                    previous, i = int(g[-1]), len(f)
                    continue
                damaged, previous = False, None
                i += int(ends[0])
                origin = at + i
                continue
            jump = ~same & (g != ((before + 1) & 0xFFFF))
            if previous is None:
                jump[0] = False
            # The run of one value each word ends, counting on from the words before.
            index = np.arange(len(g))
            began = np.maximum.accumulate(np.where(same, -1, index))
            runs = np.where(began < 0, run + index + 1, index - began + 1)
            found = np.flatnonzero(jump)
            stop = len(g)
            if len(jumps) + len(found) >= MAX_JUMPS:
                stop = int(found[MAX_JUMPS - len(jumps) - 1]) + 1
            long = np.flatnonzero(runs[:stop] > LONGEST_RUN)
            if len(long):
                k = int(long[0])
                if not look_past:
                    return [], origin
                jumps, damaged = [], True
                previous, run = int(g[k]), int(runs[k])
                i += k + 1
                continue
            jumps.extend(int(j) + at + i for j in found[found < stop])
            previous, run = int(g[stop - 1]), int(runs[stop - 1])
            i += stop
        if len(jumps) >= MAX_JUMPS:
            break
    return ([] if damaged else jumps), origin


def _fits_a_board(words):
    return 0 < words <= MAX_BOARD_BLOCK and words % 4 == 0


def _first_confirmed(file, channels_a, parts, origin):
    """The first layout of the candidate parts (count_a, count_b) that the words confirm
    from the first whole block after origin: the smallest second part first, since a larger
    one would take words of the first board for the second."""
    for count_a, count_b in sorted(set(parts), key=lambda p: (p[1], p[0])):
        if not (_fits_a_board(count_a) and _fits_a_board(count_b)):
            continue
        block = count_a + count_b
        for channels_b in range(1, MAX_CHANNELS + 1):
            layout = Layout(channels_a, channels_b, count_a, count_b)
            if confirms(file, layout, -(-origin // block)):
                return layout
    return None


def _from_the_start(file, channels_a, jumps):
    """The first jump ends the first board's part. The second board's part ends at the next
    jump, or, when its counter runs into the first board's next part (both boards started
    together), one part of the first board later."""
    if not jumps or not _fits_a_board(jumps[0]):
        return None
    count_a = jumps[0]
    parts = [(count_a, count_a)]
    for j in jumps[1:]:
        parts.append((count_a, j - count_a))
        if j > 2 * count_a:
            parts.append((count_a, j - 2 * count_a))
    return _first_confirmed(file, channels_a, parts, 0)


def _from_within(file, channels_a, jumps, origin):
    """From within the file (its start damaged): blocks begin at multiples of the block's
    length from the file's start, so a block's length (the distance between two jumps, or
    between every other one) and each jump's place within it give the parts."""
    parts = []
    for i in range(len(jumps) - 1):
        for k in range(i + 1, min(i + 3, len(jumps))):
            block = jumps[k] - jumps[i]
            parts.extend((j % block, block - j % block) for j in jumps if j % block)
    return _first_confirmed(file, channels_a, parts, origin)


def detect_two_boards(file, channels_a):
    """The two-board layout found from the frame counters: at the end of the first board's
    part of a block the counter jumps back to the second board's. None when the words run
    as one board's stream, carry no counter (the frame-counter rule over a bounded sample
    of the file tells), or when no layout makes both boards' counters run on. A damaged
    start (zeros, a gap in the first blocks) is looked past."""
    counters = stream_counters(lambda a, b: file.read(a, b - a), file.words)
    # Parts of fewer frames than the rule's chains (blocks of a few words) show no counters
    # to it: such a file is taken from its start alone, which costs a bounded read too.
    if not counters.counters:
        return _from_the_start(file, channels_a, _jumps(file, 0, look_past=False)[0])
    jumps, origin = _jumps(file, 0)
    if origin == 0:
        layout = _from_the_start(file, channels_a, jumps)
        if layout:
            return layout
        # A file whose counters run on from the start without a jump is one board's.
        if len(jumps) < 2:
            return None
    layout = _from_within(file, channels_a, jumps, origin)
    if layout or counters.start <= origin:
        return layout
    return _from_within(file, channels_a, *_jumps(file, counters.start))
