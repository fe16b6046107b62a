// Log files: each open's file-system calls, made on a thread of their own within the
// disk's grace, and the exported open and close. The writer that fills the files is in
// writer.cpp.
#include <cstring>
#include <new>

#include "acquisition/acquisition.h"
#include "acquisition/writer.h"
#include "common/little_endian.h"
#include "common/messages.h"
#include "host/host.h"

namespace tarsel::acquisition {

namespace {

constexpr std::uint32_t kWriterStartWaitMs = 500;
constexpr std::uint32_t kCloseWaitMs = 500;

// The header as ten little-endian words, whatever the host's byte order.
void HeaderBytes(const StreamHeader& header, unsigned char (&bytes)[sizeof(StreamHeader)]) {
    EncodeStreamHeader(header, bytes);
}

// ---- the file's own open, bounded ----

// An open makes every file-system call of its file (the check that the path is not in the
// table already, the open itself, the header write) on a thread of its own and waits for
// it until its deadline, so that a volume that does not answer (a share gone away, a
// frozen or sleeping disk, a pipe with no reader) holds up no caller. An open that gives up
// leaves the job to its thread, which, once its call returns, takes no further step,
// closes what it opened and frees the job; until then every open is refused, so that the
// job never acts on a file that a later open has taken.
enum OpenPhase : std::uint8_t { kOpenRunning, kOpenDone, kOpenAbandoned };
enum OpenOutcome : std::uint8_t { kOpened, kOpenFailed, kPathInTable };

struct OpenJob {
    const char* path = nullptr;   // a copy, kept in the job's own block
    LogFile file;                 // the header in; the handle and the identity out
    void* headerBlock = nullptr;  // kStreamAlign bytes for the header's padded block
    // The regular files in the table when the open began.
    platform::FileIdentity inTable[kMaxLogFiles];
    std::int32_t inTableCount = 0;
    std::atomic<std::uint8_t> outcome{kOpenFailed};
    // Running until the thread finishes (done: the caller takes the result) or the caller
    // gives up (abandoned: the thread cleans up); whichever comes first decides.
    std::atomic<std::uint8_t> phase{kOpenRunning};
};

void FreeOpenJob(OpenJob* job) {
    platform::ReleaseAligned(job->headerBlock);
    job->~OpenJob();
    platform::Release(job);
}

bool WriteHeaderBytes(const platform::LogFileHandle& handle, const void* data, std::size_t bytes,
                      std::size_t length) {
    return platform::WriteLogFile(handle, 0, data, bytes) &&
           (!handle.direct || platform::SetLogFileLength(handle, length));
}

bool Abandoned(const OpenJob& job) {
    return job.phase.load() == kOpenAbandoned;
}

// A regular file already in the table is refused: opening it again would empty it under
// the writer. Pipes and devices may stand in the table more than once. The header goes
// out as a whole padded block where the file takes direct writes, cut back to its length.
OpenOutcome RunOpen(OpenJob& job) {
    platform::FileIdentity identity;
    if (platform::IdentityOfPath(job.path, identity)) {
        for (std::int32_t i = 0; i < job.inTableCount; ++i) {
            if (job.inTable[i].volume == identity.volume && job.inTable[i].index == identity.index)
                return kPathInTable;
        }
    }
    LogFile& file = job.file;
    if (Abandoned(job) || !platform::CreateLogFile(job.path, file.handle)) return kOpenFailed;
    file.identified = platform::IdentityOfFile(file.handle, file.identity);
    if (file.headerBytes == 0) return kOpened;
    if (Abandoned(job)) return kOpenFailed;
    std::size_t bytes = file.headerBytes;
    if (file.handle.direct && file.handle.alignment <= kStreamAlign)
        bytes = static_cast<std::size_t>(AlignUp(bytes, file.handle.alignment));
    return WriteHeaderBytes(file.handle, job.headerBlock, bytes, file.headerBytes) ? kOpened
                                                                                   : kOpenFailed;
}

void Opener(void* argument) {
    auto* job = static_cast<OpenJob*>(argument);
    job->outcome.store(RunOpen(*job));
    std::uint8_t running = kOpenRunning;
    if (job->phase.compare_exchange_strong(running, kOpenDone)) return;
    // Given up on: the file is no one else's, and nothing more is done with it.
    platform::CloseLogFile(job->file.handle);
    FreeOpenJob(job);
    state.writerCounts.opensLingering.fetch_sub(1);
}

// The job of opening path as the next file of session, with the header of the last setup
// when there is one; nullptr when it cannot be allocated.
OpenJob* NewOpenJob(const char* path, const WriterSession& session) {
    const std::size_t pathBytes = std::strlen(path) + 1;
    void* block = platform::AllocateZeroed(sizeof(OpenJob) + pathBytes);
    if (block == nullptr) return nullptr;
    auto* job = new (block) OpenJob;
    char* copy = static_cast<char*>(block) + sizeof(OpenJob);
    std::memcpy(copy, path, pathBytes);
    job->path = copy;
    for (std::int32_t i = 0; i < session.fileCount.load(); ++i) {
        const LogFile& file = session.files[i];
        if (file.identified && file.handle.seekable)
            job->inTable[job->inTableCount++] = file.identity;
    }
    if (state.header != nullptr) {
        HeaderBytes(*state.header, job->file.header);
        job->file.headerBytes = sizeof(StreamHeader);
        job->headerBlock = platform::AllocateAlignedZeroed(kStreamAlign, kStreamAlign);
        if (job->headerBlock == nullptr) {
            FreeOpenJob(job);
            return nullptr;
        }
        std::memcpy(job->headerBlock, job->file.header, job->file.headerBytes);
    }
    return job;
}

// Runs the job on its thread and waits for it until the deadline. false when it did not
// finish by then: the job is the thread's from then on.
bool FinishedInTime(OpenJob* job, std::uint64_t deadlineNs) {
    if (PollUntil(deadlineNs, [job] { return job->phase.load() != kOpenRunning; })) return true;
    // Counted before it is given up, so that no later open can slip in between.
    state.writerCounts.opensLingering.fetch_add(1);
    std::uint8_t running = kOpenRunning;
    if (job->phase.compare_exchange_strong(running, kOpenAbandoned)) return false;
    // It finished just now: the open succeeded within its bound after all.
    state.writerCounts.opensLingering.fetch_sub(1);
    return true;
}

// True while work that an earlier open or stop gave up on still waits for its disk: an
// open's file-system calls, or a writer left to finish its files.
bool EarlierWorkLingers() {
    const std::uint32_t running = state.handOver.session.load() != nullptr ? 1 : 0;
    return state.writerCounts.opensLingering.load() != 0 ||
           state.writerCounts.writersEnded.load() + running !=
               state.writerCounts.writersStarted.load();
}

// ---- the caller's side ----

// Ends the logging by the given deadline: the writer stopped, every file closed.
void EndLogging(std::uint64_t deadlineNs) {
    StopLogging(deadlineNs, true);
    state.loggingActive = 0;
}

// Ends the logging as Tarsel_Close_Log_File does: the header goes as well, so that a file
// opened before the next setup has none.
void CloseLogging(std::uint64_t deadlineNs) {
    EndLogging(deadlineNs);
    platform::Release(state.header);
    state.header = nullptr;
}

// A failed open ends the logging within what is left of the open's own deadline: a disk
// that has already used it up gets the session left to its writer at once. The header
// stays: the retry that a program makes (open again, with no new setup) must write a file
// that readers can read, not one that starts with sample words.
std::int32_t FailOpen(ErrorCluster* cluster, const char* message, std::uint64_t deadlineNs) {
    host::ReportError(cluster, message, host::kLibraryFailure);
    EndLogging(deadlineNs);
    return 0;
}

std::int32_t Refuse(ErrorCluster* cluster, const char* message) {
    host::ReportError(cluster, message, host::kLibraryFailure);
    return 0;
}

}  // namespace

}  // namespace tarsel::acquisition

using namespace tarsel;
using acquisition::state;

namespace {

using acquisition::WriterSession;

// The session that a first open, or the first after a writer stopped on its own, logs
// into: a new one, or the stopped writer's renewed with its queue, with the events its
// threads wait on, published as the state's. nullptr when it cannot be made, the failure
// reported. The time it takes (the queue's allocation) is added to deadline, which bounds
// only the waits for the disk.
WriterSession* StartSession(WriterSession* stoppedSession, ErrorCluster* cluster,
                            std::uint64_t& deadline) {
    const std::uint64_t waitsEnded = platform::MonotonicNs();
    static bool limitRaised = false;
    if (!limitRaised) platform::RaiseOpenFileLimit();
    limitRaised = true;
    if (state.handOver.writerWake == platform::kNoEvent)
        state.handOver.writerWake = platform::CreateAutoResetEvent();
    // The stopped writer's session ends; its queue goes on in the new one.
    state.handOver.session.store(nullptr);
    WriterSession* session = stoppedSession != nullptr ? acquisition::RenewSession(stoppedSession)
                                                       : acquisition::NewSession();
    if (session == nullptr) {
        acquisition::FailOpen(cluster, messages::kOpenLogMemAllocation, deadline);
        return nullptr;
    }
    if (session->queueWake == platform::kNoEvent)
        session->queueWake = platform::CreateAutoResetEvent();
    if (session->stopWake == platform::kNoEvent)
        session->stopWake = platform::CreateAutoResetEvent();
    if (session->queueWake == platform::kNoEvent || session->stopWake == platform::kNoEvent ||
        state.handOver.writerWake == platform::kNoEvent) {
        // Never started, never counted: released here without counting a writer ended.
        acquisition::FreeSession(session);
        acquisition::FailOpen(cluster, messages::kOpenLogCreateEvent, deadline);
        return nullptr;
    }
    state.writerCounts.writersStarted.store(state.writerCounts.writersStarted.load() + 1);
    state.handOver.session.store(session);
    deadline += platform::MonotonicNs() - waitsEnded;
    return session;
}

// Opens path as the session's next file (entry index) on a thread of its own, waits for it
// until the deadline and enters it in the table, not yet counted. false when it is not
// there, the failure or refusal reported.
bool PlaceFile(const char* path, WriterSession& session, std::int32_t index, ErrorCluster* cluster,
               std::uint64_t deadline) {
    acquisition::OpenJob* job = acquisition::NewOpenJob(path, session);
    if (job == nullptr) {
        acquisition::FailOpen(cluster, messages::kOpenLogMemAllocation, deadline);
        return false;
    }
    if (!platform::StartDetachedThread(acquisition::Opener, job)) {
        acquisition::FreeOpenJob(job);
        acquisition::FailOpen(cluster, messages::kOpenLogCreateThread, deadline);
        return false;
    }
    if (!acquisition::FinishedInTime(job, deadline)) {
        acquisition::FailOpen(cluster, messages::kOpenLogFileOpen, deadline);
        return false;
    }
    const acquisition::OpenOutcome outcome =
        static_cast<acquisition::OpenOutcome>(job->outcome.load());
    acquisition::LogFile& file = session.files[index];
    file = job->file;
    acquisition::FreeOpenJob(job);
    // A file already in the table is not emptied under the writer; the logging goes on.
    if (outcome == acquisition::kPathInTable) {
        acquisition::Refuse(cluster, messages::kOpenLogAlreadyOpen);
        return false;
    }
    if (outcome != acquisition::kOpened) {
        platform::CloseLogFile(file.handle);
        acquisition::FailOpen(cluster, messages::kOpenLogFileOpen, deadline);
        return false;
    }
    return true;
}

// Starts the writer's threads on the session and waits for its first sign of life. The
// writer gets half a second to come up, and the open returns as soon as it has: a program
// that logs on from its transfer loop loses no time to a fixed wait. false when it did not
// come up, the failure reported.
bool StartWriterAndWait(WriterSession* session, ErrorCluster* cluster, std::uint64_t deadline) {
    if (!acquisition::StartWriter(session)) {
        acquisition::FailOpen(cluster, messages::kOpenLogCreateThread, deadline);
        return false;
    }
    const std::uint64_t startWait = platform::MonotonicNs();
    acquisition::PollUntil(acquisition::DeadlineAfter(acquisition::kWriterStartWaitMs),
                           [] { return state.handOver.writerAlive.load() == 1; });
    deadline += platform::MonotonicNs() - startWait;
    if (state.handOver.writerAlive.load() == 1) return true;
    acquisition::FailOpen(cluster, messages::kOpenLogWorkerThread, deadline);
    return false;
}

std::int32_t OpenLogFile(const char* path, ErrorCluster* cluster) {
    // The waits for a stalled disk share one grace of at most a second; the time spent
    // elsewhere (the queue's allocation) does not count against it.
    std::uint64_t deadline = acquisition::DeadlineAfter(acquisition::kDiskGraceMs);
    if (path == nullptr)
        return acquisition::FailOpen(cluster, messages::kOpenLogFileOpen, deadline);
    // An open or a writer that an earlier call left to a disk that has not answered still
    // owns its files, and so does a writer that stopped on its own (too slow, a failed
    // write) until it has written out its queue: no open goes on beside it, and no second
    // writer starts. The open is refused at once rather than waiting for that disk, so that
    // a transfer loop that logs on after a stop can try again at no cost to the loop.
    WriterSession* session = state.handOver.session.load();
    const bool stopped = session != nullptr && state.handOver.writerRun.load() == 0;
    if (acquisition::EarlierWorkLingers() || (stopped && !acquisition::WriterFinished(*session)))
        return acquisition::Refuse(cluster, messages::kOpenLogWriterBusy);
    if (session == nullptr || stopped) {
        session = StartSession(stopped ? session : nullptr, cluster, deadline);
        if (session == nullptr) return 0;
    }
    const std::int32_t index = session->fileCount.load();
    // A full table takes no further file; the logging already running goes on.
    if (index >= acquisition::kMaxLogFiles)
        return acquisition::Refuse(cluster, messages::kOpenLogTooMany);
    if (!PlaceFile(path, *session, index, cluster, deadline)) return 0;
    // The file and its header are in place before the count includes it.
    session->fileCount.store(index + 1);
    if (state.handOver.writerRun.load() != 0) {
        state.loggingActive = 1;
        return index + 1;
    }
    if (!StartWriterAndWait(session, cluster, deadline)) return 0;
    state.loggingActive = 1;
    return session->fileCount.load();
}

}  // namespace

// What the writer's last rounds lost is taken before the open and reported after it, so
// that the open's own failure does not hide it.
extern "C" TARSEL_API std::int32_t TARSEL_CALL Tarsel_Open_Log_File(const char* path,
                                                                    ErrorCluster* cluster) {
    const acquisition::UnreportedLosses losses = acquisition::TakeUnreportedLosses();
    const std::int32_t result = OpenLogFile(path, cluster);
    acquisition::ReportLosses(cluster, losses);
    return result;
}

// Saves the partly filled half, stops the writer and waits up to 500 ms plus at most a
// second for the queue to reach the files; a writer still inside a write then finishes and
// closes the files on its own. The table is empty afterwards either way.
extern "C" TARSEL_API void TARSEL_CALL Tarsel_Close_Log_File(void) {
    acquisition::CloseLogging(
        acquisition::DeadlineAfter(acquisition::kCloseWaitMs + acquisition::kDiskGraceMs));
}
