/* The hand-over of full halves between the caller's transfer loop and the DiskWriter, as
 * src/acquisition/transfer.cpp (HandOver, StopWriterAfter) and log_files.cpp (DiskWriter,
 * RunRound, SaveHalf, PrepareForNewWriter, Tarsel_Open_Log_File, Tarsel_Close_Log_File)
 * run it. The data is abstracted: a half holds the number of the hand-over it will be
 * published as, written by the DMA in one step; a count is 0 or "some words".
 *
 * Every shared word of the driver is a sequentially consistent atomic, so plain Promela
 * variables with one shared access per statement model them exactly. Time is left out:
 * a wait is a guard, a sleep is nothing, and the open's 500 ms start check may come
 * before or after the writer has started.
 *
 * Properties, as assertions:
 *  - the DMA never writes a half that the writer is copying;
 *  - the writer saves the hand-overs in order, each once, with none left out;
 *  - when a logging session ends, every hand-over of it is saved, or the caller has
 *    reported that the writer fell behind;
 *  - a writer never touches a file or a half after the caller has closed the files, and
 *    at most one writer is at work at a time.
 * Variants (spin -D...), each of which must fail:
 *  - NO_LOST_CHECK takes out the caller's check that every earlier hand-over has been
 *    saved (a hand-over the writer never took up is then lost without a report);
 *  - TAKE_STALE_COUNT lets the writer take halfB's count in a round in which it read a
 *    nonzero pendingA, as it once did (it can read the count of B's previous hand-over
 *    between the caller's two stores, and save that half again);
 *  - EARLY_STOP_EXIT lets a writer that finds writerRun clear just after it came up end
 *    at once, and the stop wait only for writerAlive, as they once did (an open that saw
 *    the writer come up, a hand-over, and a stop before the writer's next step lose the
 *    half).
 */

#ifndef CALLS
#define CALLS 4         /* transfer calls per logging session, at most */
#endif
#ifndef SESSIONS
#define SESSIONS 2      /* open, stream, close; the second with a new writer */
#endif

#define A 0
#define B 1

/* Shared words. */
bit writerRun;
bit writerAlive;
bit idle[2];
bit pending[2];         /* pendingA, pendingB: 0, or a count of words */
byte halvesSaved;       /* written by the writer only */
byte writersStarted;    /* caller only */
byte writersEnded;      /* writer only */

/* The halves: which hand-over each one holds, and whether the writer is copying it. */
byte content[2];
bit copying[2];

/* Caller's own words. */
bit loggingActive;
byte dmaTarget = A;
byte published;         /* handoversPublished */

/* Bookkeeping of the properties: the stream's hand-overs are numbered from 1. */
byte nextId = 1;        /* number of the hand-over the DMA fills now */
byte lastPublished;     /* last hand-over published in this session */
byte lastSaved;         /* last hand-over the writer saved in this session's files */
bit reported;           /* "Wait & Xfer - File Write too Slow " in this session */
bit released;           /* the caller has closed this session's files */
byte working;           /* writers past their start checks that have not ended */

/* One writer round: each half whose hand-over is new, A before B. */
inline Round() {
    a = pending[A];
    if
    :: a != 0 && !lastA -> SaveHalf(A); lastA = 1; lastB = 0
    :: else
    fi;
    b = pending[B];
    if
#ifdef TAKE_STALE_COUNT
    :: b != 0 && !lastB ->
#else
    :: b != 0 && !lastB && a == 0 ->
#endif
        SaveHalf(B); lastB = 1; lastA = 0
    :: else
    fi
}

/* Idle 0 before the half is read, 1 after its words are in the file. */
inline SaveHalf(X) {
    idle[X] = 0;
    copying[X] = 1;
    c = content[X];
    copying[X] = 0;
    assert(!released);
    assert(c > lastSaved);      /* nothing saved twice or out of order */
    assert(c <= lastSaved + 1); /* nothing left out */
    lastSaved = c;
    idle[X] = 1;
    halvesSaved++
}

proctype Writer() {
    bit lastA, lastB;
    bit a, b;
    byte c;

    if
    :: writerRun == 0 -> goto ended    /* a late writer that the open gave up on */
    :: else
    fi;
    halvesSaved = 0;
    idle[A] = 1;
    idle[B] = 1;
    writerAlive = 1;
#ifdef EARLY_STOP_EXIT
    if
    :: writerRun == 0 -> writerAlive = 0; goto ended
    :: else
    fi;
#endif
    working++;
    assert(working == 1);

    do
    :: writerRun != 0 -> Round()
    :: else -> break
    od;
    Round();            /* the drain: a half handed over just before the stop */
    assert(!released);  /* it closes its own files */
    working--;
    writerAlive = 0;
ended:
    writersEnded++
}

/* WaitForWriterGone: writerAlive has fallen and every writer thread started has ended. */
#ifdef EARLY_STOP_EXIT
#define WriterGone() (writerAlive == 0)
#else
#define WriterGone() (writerAlive == 0 && writersEnded == writersStarted)
#endif

/* Tarsel_Close_Log_File: stop the writer, wait until it is gone, close what is open. The
 * 500 polls of writerAlive are followed by the wait without a limit, so the two are one
 * guard here. */
inline CloseLog() {
    if
    :: writerRun != 0 -> writerRun = 0
    :: else
    fi;
    WriterGone();
    assert(reported || lastSaved == lastPublished);
    released = 1;
    loggingActive = 0
}

/* EndAcquisition (closing a board): stop the writer, wait until it is gone, release the
 * halves. The log files stay open until Tarsel_Close_Log_File; the next setup starts
 * filling at halfA. */
inline EndAcquisition() {
    if
    :: writerRun != 0 -> writerRun = 0
    :: else
    fi;
    WriterGone();
    assert(reported || lastSaved == lastPublished);
    released = 1;
    dmaTarget = A
}

/* Tarsel_Open_Log_File with no writer running: wait until the last writer thread has
 * ended, start a new one, and look after the start wait whether it has come up. */
inline OpenLog() {
    (writersEnded == writersStarted);
    released = 0;
    reported = 0;
    lastSaved = nextId - 1;
    lastPublished = nextId - 1;
    writerAlive = 0;
    writerRun = 1;
    pending[A] = 0;
    pending[B] = 0;
    published = 0;
    writersStarted++;
    run Writer();
    if
    :: writerAlive == 1 -> loggingActive = 1
    :: else -> CloseLog()       /* "Open Log File - Worker Thread " */
    fi
}

/* HandOver: the checks, the counts in their order, the DMA turned to the other half. */
inline HandOver() {
    if
    :: writerRun != 0 ->
        busy = (idle[dmaTarget] == 0);
#ifndef NO_LOST_CHECK
        behind = (halvesSaved < published);
#endif
        if
        :: busy || behind ->
            reported = 1;
            writerRun = 0;
            (writerAlive == 0)
        :: else
        fi
    :: else
    fi;
    if
    :: dmaTarget == A -> pending[A] = 1; pending[B] = 0
    :: else -> pending[A] = 0; pending[B] = 1
    fi;
    published++;
    lastPublished = nextId;
    nextId++;
    dmaTarget = 1 - dmaTarget
}

/* One Tarsel_Wait_And_Transfer of a block as long as a half: the DMA fills the half, and
 * the full half is handed over while logging. */
inline Transfer() {
    assert(!copying[dmaTarget]);
    content[dmaTarget] = nextId;
    if
    :: loggingActive -> HandOver()
    :: else
    fi
}

active proctype Caller() {
    byte session, calls;
    bit busy, behind;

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
        :: true -> CloseLog()
        :: true -> EndAcquisition(); CloseLog()
        fi
    :: else -> break
    od
}
