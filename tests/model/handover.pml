/* The hand-over of full halves between the caller's transfer loop and the writer, as
 * src/acquisition/transfer.cpp (HandOver, StopWriterAfter), writer.cpp (Copier, TakeHalves,
 * CopyHalf, FileWriter, StopLogging) and log_files.cpp (Tarsel_Open_Log_File) run it. The writer
 * is two threads: the copier takes each handed-over half into the staging queue, the file
 * writer empties the queue into the file and may stall for ever (a disk that does not
 * answer). The data is abstracted: a half holds the number of the hand-over it will be
 * published as, written by the DMA in one step; the queue holds those numbers, one slot a
 * half.
 *
 * Every shared word of the driver is a sequentially consistent atomic, so plain Promela
 * variables with one shared access per statement model them exactly. Time is left out:
 * a wait is a guard, a sleep is nothing, a bounded wait may end either way, and the
 * open's 500 ms start check may come before or after the copier has started.
 *
 * Properties, as assertions:
 *  - the DMA never writes a half that the copier is copying;
 *  - the copier takes the hand-overs in order, each once, with none left out, and the file
 *    writer writes them in that order;
 *  - when a logging session ends, every hand-over of it is in the queue, or a loss has
 *    been reported or counted for the next call's report;
 *  - nothing touches a session after it has been released, no half is read after the
 *    halves are released, and at most one writer is at work at a time.
 * Variants (spin -D...), each of which must fail:
 *  - COUNT_BEFORE_COPY counts a half as copied (free for the DMA) before its copy ends;
 *  - NO_LOST_CHECK takes out the caller's check that every earlier hand-over is copied;
 *  - TAKE_STALE_COUNT lets the copier take halfB's count in a round in which it read a
 *    nonzero pendingA;
 *  - NO_COPIER_WAIT lets a stop go on without waiting for the copier's last round;
 *  - EARLY_RELEASE lets a stop release the session although the file writer still holds
 *    it, in place of leaving it to the writer.
 */

#ifndef CALLS
#define CALLS 4         /* transfer calls per logging session, at most */
#endif
#ifndef SESSIONS
#define SESSIONS 2      /* open, stream, close; the second with a new writer */
#endif
#define QSLOTS 2        /* halves the staging queue holds */

#define A 0
#define B 1

/* Shared words of the hand-over. */
bit writerRun;
bit writerAlive;
bit idle[2];
bit pending[2];         /* pendingA, pendingB: 0, or a count of words */
byte halvesCopied;      /* copier only */
bit queueFull;          /* copier: its last copy found no room */
byte dropped;           /* halves the copier could not take at its stop (copier only) */

/* The session: the queue and the threads' flags. */
byte queue[QSLOTS];
byte queued;            /* copier */
byte drained;           /* file writer */
bit copierEnded;
bit writerEnded;
byte holders;
bit freed;
byte writersStarted;    /* caller */
byte writersEnded;      /* the session's last holder */

/* The halves: which hand-over each one holds, whether the copier is copying it, and
 * whether closing the board has released them (until the next setup). */
byte content[2];
bit copying[2];
bit halvesGone;

/* Caller's own words. */
bit loggingActive;
byte dmaTarget = A;
byte published;         /* handoversPublished */
bit partialDropped;     /* a partly filled half lost at a stop, to be reported */

/* Bookkeeping of the properties: the stream's hand-overs are numbered from 1. */
byte nextId = 1;        /* number of the hand-over the DMA fills now */
byte lastPublished;     /* last hand-over published in this session */
byte lastCopied;        /* last hand-over the copier took in this session */
byte lastWritten;       /* last hand-over the file writer wrote in this session */
bit reported;           /* "Wait & Xfer - File Write too Slow " in this session */

/* Whoever lets go of the session last releases it. */
inline LetGo() {
    atomic {
        holders--;
        if
        :: holders == 0 -> freed = 1; writersEnded++
        :: else
        fi
    }
}

/* Idle 0 while the half is read; it counts as copied once its number is in the queue. */
inline CopyHalf(X) {
    if
    :: queued - drained < QSLOTS ->
        assert(!freed);
        assert(!halvesGone);
        idle[X] = 0;
        copying[X] = 1;
#ifdef COUNT_BEFORE_COPY
        halvesCopied++;
#endif
        c = content[X];
        queue[queued % QSLOTS] = c;
        copying[X] = 0;
        idle[X] = 1;
        assert(c > lastCopied);     /* nothing taken twice or out of order */
        assert(c <= lastCopied + 1);/* nothing left out */
        lastCopied = c;
        queued++;
#ifndef COUNT_BEFORE_COPY
        halvesCopied++;
#endif
        queueFull = 0;
        took = 1
    :: else -> qfull = 1; queueFull = 1
    fi
}

/* One pass of TakeHalves: each half whose hand-over is new, A before B. */
inline Round(last) {
    took = 0;
    qfull = 0;
    a = pending[A];
    if
    :: a != 0 && !lastA -> CopyHalf(A); if :: took -> lastA = 1; lastB = 0 :: else fi
    :: else
    fi;
    if
    :: qfull ->
        if :: last -> dropped++ :: else fi
    :: else ->
        b = pending[B];
        if
#ifdef TAKE_STALE_COUNT
        :: b != 0 && !lastB ->
#else
        :: b != 0 && !lastB && a == 0 ->
#endif
            CopyHalf(B);
            if :: took -> lastB = 1; lastA = 0 :: else fi;
            if :: qfull && last -> dropped++ :: else fi
        :: else
        fi
    fi
}

proctype Copier() {
    bit lastA, lastB;
    bit a, b, took, qfull;
    byte c;

    if
    :: writerRun == 0 -> goto ended    /* a late copier that the open gave up on */
    :: else
    fi;
    halvesCopied = 0;
    idle[A] = 1;
    idle[B] = 1;
    writerAlive = 1;
    do
    :: writerRun != 0 -> Round(0)
    :: else -> break
    od;
    /* The last rounds: what was handed over before the stop. */
    do
    :: Round(1); if :: !took -> break :: else fi
    od;
    writerAlive = 0;
ended:
    copierEnded = 1;
    LetGo()
}

/* The file writer writes the queue in order; it may stall at any point for ever. */
proctype FileWriter() {
    byte w;
    do
    :: drained < queued ->
        assert(!freed);
        w = queue[drained % QSLOTS];
        assert(w == lastWritten + 1);
        lastWritten = w;
        drained++
    :: copierEnded && drained == queued ->
        assert(lastWritten == lastCopied);
        break
    od;
    writerEnded = 1;
    LetGo()
}

/* HandOver: the check that every earlier hand-over is copied (waiting for a copier that
 * has not run yet, up to a bound that may run out, unless it found the queue full), the
 * counts in their order, the DMA turned to the other half. */
inline HandOver() {
#ifndef NO_LOST_CHECK
    if
    :: writerRun != 0 && halvesCopied < published ->
        if
        :: halvesCopied >= published
        :: queueFull && queued - drained >= QSLOTS
        :: true         /* the copier did not come within the bound */
        fi;
        if
        :: halvesCopied < published ->
            reported = 1;
            writerRun = 0;
            (copierEnded)
        :: else
        fi
    :: else
    fi;
#endif
    if
    :: dmaTarget == A -> pending[A] = 1; pending[B] = 0
    :: else -> pending[A] = 0; pending[B] = 1
    fi;
    published++;
    lastPublished = nextId;
    nextId++;
    dmaTarget = 1 - dmaTarget
}

/* One Tarsel_Wait_And_Transfer of a block as long as a half. */
inline Transfer() {
    assert(!copying[dmaTarget]);
    content[dmaTarget] = nextId;
    if
    :: loggingActive -> HandOver()
    :: else
    fi
}

/* StopLogging (Tarsel_Close_Log_File, closing a board): the partly filled half handed
 * over when the copier is not behind, the copier stopped and waited for (copies never
 * wait for the disk), the file writer waited for within a bound, and the session let go
 * of, released by whoever holds it last. */
inline Stop() {
    if
    :: writerRun != 0 ->
        if
        :: loggingActive ->
            assert(!copying[dmaTarget]);
            content[dmaTarget] = nextId;     /* a partly filled half */
            if
            :: halvesCopied >= published -> HandOver()
            :: else -> partialDropped = 1; nextId++
            fi
        :: true                              /* the half is empty */
        fi;
        writerRun = 0
    :: else
    fi;
#ifndef NO_COPIER_WAIT
    (copierEnded);
    assert(reported || partialDropped || dropped > 0 || lastCopied == lastPublished);
#endif
    if
    :: writerEnded
    :: true             /* the bounded wait ran out: the writer is left to finish */
    fi;
#ifdef EARLY_RELEASE
    freed = 1;
    writersEnded = writersStarted;
#else
    LetGo();
#endif
    loggingActive = 0;
    if
    :: true -> halvesGone = 1     /* closing the board: EndAcquisition releases the halves */
    :: true
    fi
}

/* Tarsel_Open_Log_File with no writer: refused while an earlier writer lingers. */
inline OpenLog() {
    if
    :: writersEnded != writersStarted -> opened = 0
    :: else ->
        opened = 1;
        halvesGone = 0;         /* a setup before the open */
        freed = 0;
        queued = 0;
        drained = 0;
        queueFull = 0;
        copierEnded = 0;
        writerEnded = 0;
        holders = 3;
        writersStarted++;
        reported = 0;
        partialDropped = 0;
        dropped = 0;
        lastCopied = nextId - 1;
        lastWritten = nextId - 1;
        lastPublished = nextId - 1;
        writerAlive = 0;
        writerRun = 1;
        pending[A] = 0;
        pending[B] = 0;
        published = 0;
        run FileWriter();
        run Copier();
        if
        :: writerAlive == 1 -> loggingActive = 1
        :: else -> Stop(); opened = 0   /* "Open Log File - Worker Thread " */
        fi
    fi
}

active proctype Caller() {
    byte session, calls;
    bit opened;

    do
    :: session < SESSIONS ->
        session++;
        OpenLog();
        calls = 0;
        do
        :: calls < CALLS -> Transfer(); calls++
        :: calls > 0 -> break
        od;
        if
        :: opened -> Stop()
        :: else
        fi
    :: else -> break
    od
}
