// The disk writer: a logging session's life, its staging queue, the copier (Copier) that
// takes each handed-over half out of the double buffer into the queue and never waits for
// the disk, and the file writer (FileWriter) that writes the queue to the log files in large
// pieces, aligned for direct I/O where the file takes it; the stop that ends them, and the
// losses they count for the caller to report.
#include "acquisition/writer.h"

#include <cstring>
#include <new>

#include "acquisition/acquisition.h"
#include "common/messages.h"
#include "host/host.h"

namespace tarsel::acquisition {

namespace {

// The writer's threads wait for an event: each hand-over, copy, write and stop signals the
// one that has work from it. The time-out is only a safety net.
constexpr std::uint32_t kWriterSafetyMs = 1000;

std::uint64_t AlignDown(std::uint64_t value, std::uint64_t align) {
    return value / align * align;
}

// ---- the session's life ----

void ReleaseSession(WriterSession* session) {
    FreeSession(session);
    state.writerCounts.writersEnded.store(state.writerCounts.writersEnded.load() + 1);
}

// Whoever lets go of the session last releases it: the caller once it no longer needs it,
// each writer thread as its last step.
void LetGo(WriterSession* session) {
    if (session->holders.fetch_sub(1) == 1) ReleaseSession(session);
}

// ---- the queue ----

// Where queue position pos lies, and how many bytes from there on are in the same slot.
unsigned char* QueueAt(const WriterSession& session, std::uint64_t pos, std::uint64_t& room) {
    const std::uint64_t offset = pos % session.slotBytes;
    room = session.slotBytes - offset;
    return session.slots[(pos / session.slotBytes) % session.slotCount] + offset;
}

void PutBytes(WriterSession& session, std::uint64_t pos, const void* data, std::uint64_t bytes) {
    const auto* from = static_cast<const unsigned char*>(data);
    while (bytes != 0) {
        std::uint64_t room = 0;
        unsigned char* to = QueueAt(session, pos, room);
        const std::uint64_t piece = bytes < room ? bytes : room;
        std::memcpy(to, from, static_cast<std::size_t>(piece));
        from += piece;
        pos += piece;
        bytes -= piece;
    }
}

// ---- the copier ----

struct CopierState {
    std::int32_t currentFile = 0;
    std::uint32_t written = 0;  // sample words given to the current file
    std::uint32_t wordsPerFile = state.testing.wordsPerFile;
    bool lastA = false;
    bool lastB = false;
};

// Places file index's header at the aligned queue position from, and publishes the file
// as begun; the bytes of the file before it end at `end`.
void BeginFile(WriterSession& session, std::int32_t index, std::uint64_t end, std::uint64_t from) {
    LogFile& file = session.files[index];
    if (index > 0) session.files[index - 1].streamEnd = end;
    file.streamStart = from;
    PutBytes(session, from, file.header, file.headerBytes);
    session.queued.store(from + file.headerBytes);
    session.filesBegun.store(index + 1);
}

// Copies one handed-over half into the queue behind the bytes already there, moving to
// the next file first once the current one holds more than 750,000,000 words. The idle
// flag is 0 while the half is read, and the half counts as copied only once its words are
// out of it. false when the queue has no room for it: the half stays where it is.
bool CopyHalf(WriterSession& session, CopierState& copier, const std::uint32_t* half,
              std::uint32_t words, std::atomic<std::int32_t>& idle) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(words) * sizeof(std::uint32_t);
    std::uint64_t at = session.queued.load();
    const bool rotate =
        copier.written > copier.wordsPerFile && copier.currentFile + 1 < session.fileCount.load();
    std::uint64_t need = bytes;
    if (rotate) {
        need += AlignUp(at, kStreamAlign) - at + session.files[copier.currentFile + 1].headerBytes;
    }
    if (session.queueBytes - (at - session.drained.load()) < need) {
        session.queueFull.store(1);
        // The file writer reads queueFull after each move of drained, and wakes the copier
        // if it is set: a move between the look above and the store would wake nobody, so
        // the copier looks once more after the store.
        if (session.queueBytes - (at - session.drained.load()) < need) return false;
    }
    session.queueFull.store(0);
    if (copier.written > copier.wordsPerFile) {
        copier.written = 0;
        if (rotate) {
            ++copier.currentFile;
            BeginFile(session, copier.currentFile, at, AlignUp(at, kStreamAlign));
            at = session.queued.load();
        }
    }
    idle.store(0);
    PutBytes(session, at, half, bytes);
    idle.store(1);
    session.queued.store(at + bytes);
    copier.written += words;
    state.handOver.halvesCopied.store(state.handOver.halvesCopied.load() + 1);
    platform::SignalEvent(session.queueWake);
    return true;
}

// Takes each half whose hand-over is new, A before B; true when one was copied. halfB's
// count is taken only after reading pendingA as 0: a hand-over of halfA stores pendingA
// before it clears pendingB, so a copier that has just read a new pendingA may still read
// the count of halfB's previous hand-over, and would copy that half again while the DMA
// fills it. A hand-over of halfB clears pendingA first, so once pendingA reads 0, pendingB
// is current. A half that finds the queue full is left for a later round; at the stop
// (last) it is lost and counted, to be reported.
// 1 when the half was copied, 0 when it has nothing new, -1 when the queue is full.
int TakeHalf(WriterSession& session, CopierState& copier, bool halfIsA, std::uint32_t words,
             bool last) {
    bool& mine = halfIsA ? copier.lastA : copier.lastB;
    bool& other = halfIsA ? copier.lastB : copier.lastA;
    if (words == 0 || mine) return 0;
    if (!CopyHalf(session, copier, (halfIsA ? state.handOver.halfA : state.handOver.halfB).load(),
                  words, halfIsA ? state.handOver.halfAIdle : state.handOver.halfBIdle)) {
        if (last)
            state.writerCounts.halvesDropped.store(state.writerCounts.halvesDropped.load() + 1);
        return -1;
    }
    mine = true;
    other = false;
    return 1;
}

bool TakeHalves(WriterSession& session, CopierState& copier, bool last) {
    const std::uint32_t a = state.handOver.pendingA.load();
    const int tookA = TakeHalf(session, copier, true, a, last);
    if (tookA < 0 || a != 0) return tookA > 0;
    return TakeHalf(session, copier, false, state.handOver.pendingB.load(), last) > 0;
}

// A copier that starts after the open has given up on it finds writerRun clear, or the
// session no longer the state's, and ends at once. One that has come up runs rounds while
// writerRun is set, woken by each hand-over, by the stop and by room in a full queue; told
// to stop, it takes what was handed over before the stop (its last round) and ends. Every
// stop waits for copierEnded before the DMA may touch a half again.
void Copier(void* argument) {
    auto* session = static_cast<WriterSession*>(argument);
    if (state.handOver.writerRun.load() != 0 && state.handOver.session.load() == session) {
        state.handOver.halvesCopied.store(0);
        state.handOver.halfAIdle.store(1);
        state.handOver.halfBIdle.store(1);
        CopierState copier;
        BeginFile(*session, 0, 0, 0);
        state.handOver.writerAlive.store(1);
        while (state.handOver.writerRun.load() != 0) {
            while (TakeHalves(*session, copier, false)) {
            }
            platform::WaitEvent(state.handOver.writerWake, kWriterSafetyMs);
        }
        while (TakeHalves(*session, copier, true)) {
        }
        state.handOver.writerAlive.store(0);
    }
    session->copierEnded.store(1);
    platform::SignalEvent(session->queueWake);
    LetGo(session);
}

// ---- the file writer ----

struct FileWriterState {
    std::int32_t file = 0;
    std::uint64_t offset = 0;  // bytes of the current file written
    bool failed = false;
};

// Moves the queue's drained position on; a copier that found no room tries again at once.
void Drain(WriterSession& session, std::uint64_t pos) {
    session.drained.store(pos);
    if (session.queueFull.load() != 0) platform::SignalEvent(state.handOver.writerWake);
}

// Writes the bytes of the current file from its written offset up to queue position end,
// in pieces that stay within one slot. A file that takes direct writes gets whole blocks
// only, unless `finish`: then its last partial block goes out padded and the file is cut
// back to its length. After a failed write nothing more is written; the bytes are passed
// over, so that the queue keeps moving and the failure is what gets reported.
void WriteUpTo(WriterSession& session, FileWriterState& writer, std::uint64_t end, bool finish) {
    LogFile& file = session.files[writer.file];
    const platform::LogFileHandle& handle = file.handle;
    const std::uint64_t length = end - file.streamStart;
    std::uint64_t upTo = length;
    if (handle.direct && !finish) upTo = AlignDown(length, handle.alignment);
    while (writer.offset < upTo && !writer.failed) {
        std::uint64_t room = 0;
        const unsigned char* data = QueueAt(session, file.streamStart + writer.offset, room);
        std::uint64_t piece = upTo - writer.offset < room ? upTo - writer.offset : room;
        if (handle.direct) piece = AlignUp(piece, handle.alignment);
        if (!platform::WriteLogFile(handle, writer.offset, data, static_cast<std::size_t>(piece))) {
            writer.failed = true;
            state.writerCounts.writeFailures.store(state.writerCounts.writeFailures.load() + 1);
            break;
        }
        writer.offset += piece;
        Drain(session, file.streamStart + (writer.offset < length ? writer.offset : length));
    }
    if (writer.failed) {
        writer.offset = upTo;
        Drain(session, file.streamStart + upTo);
    }
    if (finish && handle.direct && !writer.failed && !platform::SetLogFileLength(handle, length)) {
        writer.failed = true;
        state.writerCounts.writeFailures.store(state.writerCounts.writeFailures.load() + 1);
    }
}

// The first byte of its file that the file writer still has to write: the header went to
// the file at its open, but a file with direct writes gets it again with its first block.
std::uint64_t FirstOffset(const LogFile& file) {
    return file.handle.direct ? 0 : file.headerBytes;
}

void FileWriter(void* argument) {
    auto* session = static_cast<WriterSession*>(argument);
    FileWriterState writer;
    bool started = false;
    for (;;) {
        // Read in this order: once the copier has ended, the queue and the files begun
        // read after it are final.
        const bool copierEnded = session->copierEnded.load() != 0;
        const std::int32_t begun = session->filesBegun.load();
        const std::uint64_t queued = session->queued.load();
        if (begun == 0) {
            if (copierEnded) break;
            platform::WaitEvent(session->queueWake, kWriterSafetyMs);
            continue;
        }
        if (!started) {
            writer.offset = FirstOffset(session->files[0]);
            started = true;
        }
        if (writer.file + 1 < begun) {
            // The copier has moved on: this file is complete.
            WriteUpTo(*session, writer, session->files[writer.file].streamEnd, true);
            ++writer.file;
            writer.offset = FirstOffset(session->files[writer.file]);
            Drain(*session, session->files[writer.file].streamStart);
            continue;
        }
        WriteUpTo(*session, writer, queued, copierEnded);
        if (copierEnded) break;
        platform::WaitEvent(session->queueWake, kWriterSafetyMs);
    }
    for (std::int32_t i = 0; i < session->fileCount.load(); ++i) {
        if (session->files[i].handle.file != platform::kNoFile)
            platform::CloseLogFile(session->files[i].handle);
    }
    session->writerEnded.store(1);
    LetGo(session);
}

}  // namespace

// ---- the session's start and stop ----

void FreeSession(WriterSession* session) {
    for (std::int32_t i = 0; i < session->fileCount.load(); ++i) {
        if (session->files[i].handle.file != platform::kNoFile)
            platform::CloseLogFile(session->files[i].handle);
    }
    for (std::uint32_t i = 0; i < session->slotCount; ++i)
        platform::ReleasePages(session->slots[i], session->slotBytes);
    if (session->queueWake != platform::kNoEvent) platform::CloseEvent(session->queueWake);
    session->~WriterSession();
    platform::ReleasePages(session, sizeof(WriterSession));
}

namespace {

// The queue a session started now gets: sized by the stream, or as a test fixed it.
QueueLayout LayoutNow() {
    if (state.testing.queueSlotBytes != 0 && state.testing.queueSlots != 0)
        return {state.testing.queueSlotBytes,
                state.testing.queueSlots < kQueueSlots ? state.testing.queueSlots : kQueueSlots};
    return SizeQueue(state.streamBytesPerSecond, state.arrayWords);
}

// A session that no writer thread has started on holds nothing but the caller's hold.
void MarkUnstarted(WriterSession* session) {
    session->copierEnded.store(1);
    session->writerEnded.store(1);
    session->holders.store(1);
}

}  // namespace

// The session and its queue come from the system's pages, not the heap, so that their
// release gives the memory back to the system at once.
WriterSession* NewSession() {
    void* block = platform::AllocatePages(sizeof(WriterSession));
    if (block == nullptr) return nullptr;
    auto* session = new (block) WriterSession;
    const QueueLayout layout = LayoutNow();
    session->slotCount = layout.slots;
    session->slotBytes = layout.slotBytes;
    for (std::uint32_t i = 0; i < session->slotCount; ++i) {
        session->slots[i] =
            static_cast<unsigned char*>(platform::AllocatePages(session->slotBytes));
        if (session->slots[i] == nullptr) {
            session->slotCount = i;
            FreeSession(session);
            return nullptr;
        }
        // The copier's first pass through the queue would otherwise wait for a new page
        // every 4 KiB, stretching the copy of each half (and the time its DMA half stays
        // busy) several times over in the first seconds of a fast stream.
        platform::TouchPages(session->slots[i], session->slotBytes);
    }
    session->queueBytes = static_cast<std::uint64_t>(session->slotCount) * session->slotBytes;
    MarkUnstarted(session);
    return session;
}

bool WriterFinished(const WriterSession& session) {
    return session.holders.load() == 1;
}

WriterSession* RenewSession(WriterSession* finished) {
    const QueueLayout layout = LayoutNow();
    if (finished->slotCount != layout.slots || finished->slotBytes != layout.slotBytes) {
        LetGo(finished);
        return NewSession();
    }
    // Its threads have closed its files and let go of it: only the queue and its event
    // are carried over, everything else starts afresh.
    unsigned char* slots[kQueueSlots];
    std::memcpy(slots, finished->slots, sizeof slots);
    const std::uint64_t queueBytes = finished->queueBytes;
    const platform::Event queueWake = finished->queueWake;
    finished->~WriterSession();
    auto* session = new (finished) WriterSession;
    std::memcpy(session->slots, slots, sizeof slots);
    session->slotCount = layout.slots;
    session->slotBytes = layout.slotBytes;
    session->queueBytes = queueBytes;
    session->queueWake = queueWake;
    MarkUnstarted(session);
    state.writerCounts.writersEnded.store(state.writerCounts.writersEnded.load() + 1);
    return session;
}

bool StartWriter(WriterSession* session) {
    state.handOver.writerAlive.store(0);
    state.handOver.writerRun.store(1);
    state.handOver.pendingA.store(0);
    state.handOver.pendingB.store(0);
    state.handoversPublished = 0;
    session->copierEnded.store(0);
    session->writerEnded.store(0);
    session->holders.store(3);
    if (!platform::StartDetachedThread(FileWriter, session)) {
        session->writerEnded.store(1);
        session->copierEnded.store(1);
        session->holders.store(1);
        return false;
    }
    if (!platform::StartDetachedThread(Copier, session)) {
        session->copierEnded.store(1);
        platform::SignalEvent(session->queueWake);
        session->holders.fetch_sub(1);
        return false;
    }
    return true;
}

std::uint64_t DeadlineAfter(std::uint32_t ms) {
    return platform::MonotonicNs() + std::uint64_t{ms} * 1'000'000;
}

bool WriterUsesHalves() {
    const WriterSession* session = state.handOver.session.load();
    return session != nullptr && session->copierEnded.load() == 0;
}

void StopLogging(std::uint64_t deadlineNs, bool saveFill) {
    WriterSession* session = state.handOver.session.load();
    if (session == nullptr) return;
    if (state.handOver.writerRun.load() != 0) {
        // The words of a partly filled half are handed over too, as its last hand-over.
        // A copier still behind (the queue full) would pass over it: it is then counted as
        // lost, to be reported with the copier's own losses.
        // A stream set aside (a reopened board, a failed setup) still has its half and words.
        const bool setAside = state.dmaTarget == nullptr &&
                              state.handOver.halfA.load() != nullptr &&
                              state.handOver.halfB.load() != nullptr;
        if (saveFill && state.loggingActive != 0 && (state.dmaTarget != nullptr || setAside) &&
            state.fill != 0) {
            if (state.handOver.halvesCopied.load() >= state.handoversPublished) {
                if (setAside)
                    state.dmaTarget = state.resumeAtHalfB ? state.handOver.halfB.load()
                                                          : state.handOver.halfA.load();
                EndHalf(nullptr);
                if (setAside) {
                    state.resumeAtHalfB = state.dmaTarget == state.handOver.halfB.load();
                    state.dmaTarget = nullptr;
                }
            } else {
                ++state.partialHalvesDropped;
                state.fill = 0;
            }
        }
        state.handOver.writerRun.store(0);
        platform::SignalEvent(state.handOver.writerWake);
    }
    // Copies do not wait for the disk, so this wait is short; after it no half is read.
    while (session->copierEnded.load() == 0) platform::SleepMs(1);
    PollUntil(deadlineNs, [&] { return session->writerEnded.load() != 0; });
    // Each thread's very last step, after its flag, is to let go of the session: a stop that
    // returned before it would leave the next open to find a writer not yet ended, and to
    // refuse as busy.
    if (session->writerEnded.load() != 0)
        PollUntil(deadlineNs, [&] { return session->holders.load() == 1; });
    state.handOver.session.store(nullptr);
    if (session->writerEnded.load() == 0) session->detached.store(1);
    LetGo(session);
}

UnreportedLosses TakeUnreportedLosses() {
    UnreportedLosses losses;
    const std::uint32_t failures = state.writerCounts.writeFailures.load();
    if (failures != state.writeFailuresReported) {
        state.writeFailuresReported = failures;
        losses.writeFailed = true;
    }
    const std::uint32_t dropped = state.writerCounts.halvesDropped.load();
    if (dropped != state.halvesDroppedReported || state.partialHalvesDropped != 0) {
        state.halvesDroppedReported = dropped;
        state.partialHalvesDropped = 0;
        losses.tooSlow = true;
    }
    return losses;
}

void ReportLosses(ErrorCluster* cluster, UnreportedLosses losses) {
    if (losses.writeFailed)
        host::ReportError(cluster, messages::kWriteFailed, host::kLibraryFailure);
    if (losses.tooSlow) host::ReportError(cluster, messages::kWriteTooSlow, host::kLibraryFailure);
}

void ReportUnreportedLosses(ErrorCluster* cluster) {
    ReportLosses(cluster, TakeUnreportedLosses());
}

}  // namespace tarsel::acquisition
