"""The frame check of a recording, with the verdict in the words of `tarsel info --check`:
each board's frame counters, and what its sidecar says was lost."""

from ._frames import COUNTER_PERIOD


def plural(n, one, many):
    return f"{n} {one if n == 1 else many}"


def _missing_frames(frames):
    """A gap's size as the 16-bit counter tells it: modulo 65,536 frames."""
    return f"{plural(frames, 'frame', 'frames')}, or {frames} plus a multiple of 65,536"


class BoardCheck:
    """One board's frame check, with the verdict in the words of `tarsel info`: counters
    (whether its words carry them), gap (whether they show a fault), first_fault and
    first_fault_place ((file, word of the file)), missing_frames (known only modulo
    65,536: missing_frames_modulo)."""

    missing_frames_modulo = COUNTER_PERIOD

    def __init__(self, board, checker, found, place, phase, files):
        self.number = board.number
        self.frames = board.frames
        self.faults = checker.faults
        self.missing_frames = checker.missing_frames
        self.missing_words = checker.missing_words
        self.first_fault = checker.first_fault
        self.first_fault_place = place
        self.counters = found.counters
        self.gap = False
        channels = board.channels
        if board.words == 0:
            self.verdict = "no words"
        elif not found.counters:
            self.verdict = "no frame counters (not data of a simulated board)"
        elif found.frame_words != channels:
            what = (f"the frame counters show frames of "
                    f"{plural(found.frame_words, 'word', 'words')}, not "
                    f"{plural(channels, 'channel', 'channels')}")
            self.first_fault, self.gap = what, True
            self.verdict = f"WRONG FRAMES: {what}; the columns mix the board's inputs"
        elif not checker.ok:
            self.gap = True
            path, word = place
            prefix = f"word {checker.first_fault_word}: "
            what = checker.first_fault[len(prefix):] if checker.first_fault.startswith(
                prefix) else checker.first_fault
            where = f"GAP at word {word} of {path}"
            if word != checker.first_fault_word or files > 1:
                where += f" (the board's word {checker.first_fault_word})"
            verdict = f"{where}: {what}; {plural(checker.faults, 'fault', 'faults')}"
            missing = []
            if checker.missing_frames:
                missing.append(_missing_frames(checker.missing_frames))
            if checker.missing_words:
                missing.append(f"{plural(checker.missing_words, 'word', 'words')} of frames")
            if missing:
                verdict += f", {' and '.join(missing)} missing"
            self.verdict = verdict
        else:
            # Whole frames only, as the tool counts them, and the counter's wraps said.
            whole = board.frames
            cut = board.words - phase - whole * channels
            first = (checker.first_frame + (1 if phase else 0)) % COUNTER_PERIOD
            last = (first + whole - 1) % COUNTER_PERIOD
            wraps = (first + whole - 1) // COUNTER_PERIOD if whole else 0
            verdict = f"continuous, {whole} frames (counter {first} to {last}"
            if wraps:
                verdict += f", wrapping {plural(wraps, 'time', 'times')} past 65535"
            verdict += ")"
            if phase:
                verdict = (f"{plural(phase, 'word', 'words')} of a frame cut at the start, "
                           f"then {verdict}")
            if cut:
                verdict += f", then {plural(cut, 'word', 'words')} of a cut frame"
            self.verdict = verdict


class Check:
    """The verdict of Recording.check(): true when nothing is known lost."""

    def __init__(self, boards, problems):
        self.boards = boards
        self.problems = problems
        self.ok = not problems and not any(b.gap for b in boards)

    def __bool__(self):
        return self.ok

    def __str__(self):
        lines = [f"board {b.number} frame check: {b.verdict}" for b in self.boards]
        return "\n".join(lines + self.problems + ["check: " + ("ok" if self.ok else "FAILED")])

    __repr__ = __str__


def sidecar_problems(sidecar, part_of, words):
    """What the sidecar says was lost or went wrong: the words it counted lost (or could
    not count), a run that did not finish or ended on an error, every loss it lists, and the
    words it says were delivered against the chain's words (not for a part of a chain)."""
    problems = []
    if sidecar:
        if sidecar.in_progress:
            problems.append("the run did not finish: its losses are not known")
        elif sidecar.words_lost_unknown:
            at_least = sidecar.words_lost_at_least
            problems.append("words lost: not known" +
                            (f" (at least {at_least})" if at_least is not None else ""))
        if sidecar.failure:
            problems.append(f"the run ended on an error: {sidecar.failure}")
        if sidecar.words_lost:
            problems.append(f"words lost: {sidecar.words_lost} (counted while streaming)")
        for loss in sidecar.losses:
            problems.append(f"loss: {loss}")
        # The count delivered is the whole chain's: no check of a part of it.
        if (sidecar.words_delivered is not None and not part_of
                and sidecar.words_delivered != words):
            held, delivered = words, sidecar.words_delivered
            problems.append(
                f"word check: the files hold {held} words, {abs(delivered - held)} "
                f"{'fewer' if held < delivered else 'more'} than were delivered"
            )
    return problems
