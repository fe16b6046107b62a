// Log files and the DiskWriter thread: each handed-over half is copied once into staging
// and appended to the current log file in one write.
#include <cstdio>
#include <cstring>

#include "acquisition/acquisition.h"
#include "host/host.h"
#include "host/messages.h"

namespace tarsel::acquisition {

namespace {

constexpr std::uint32_t kWordsPerFile = 750'000'000;
constexpr std::uint32_t kWriterRoundMs = 10;
constexpr std::uint32_t kWriterStartWaitMs = 500;
constexpr int kClosePolls = 500;

// The header goes to the file as ten little-endian words, whatever the host's byte order.
void WriteHeader(std::FILE* file, const StreamHeader& header) {
    const std::uint32_t* words = &header.signature;
    unsigned char bytes[sizeof(StreamHeader)];
    for (std::size_t i = 0; i < 10; ++i) {
        for (std::size_t b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(words[i] >> (8 * b));
    }
    std::fwrite(bytes, 4, 10, file);
}

struct WriterRound {
    std::int32_t currentFile = 0;
    std::uint32_t written = 0;
    bool lastA = false;
    bool lastB = false;
    bool failed = false;
};

// Saves one handed-over half: idle 0 before the half is read, 1 after its words are in
// the file. After a failed write nothing more is written; the halves are still taken, so
// that the caller's report says what went wrong rather than that the writer fell behind.
void SaveHalf(WriterRound& round, std::uint32_t* half, std::uint32_t words,
              std::atomic<std::int32_t>& idle) {
    idle.store(0);
    if (!round.failed) {
        std::uint32_t* staging = state.staging.load();
        std::memcpy(staging, half, static_cast<std::size_t>(words) * sizeof(std::uint32_t));
        std::FILE* file = state.logFiles[round.currentFile].load();
        // The stream is unbuffered: the words are in the file once fwrite returns.
        const bool complete = file != nullptr && std::fwrite(staging, 4, words, file) == words;
        if (!complete) {
            round.failed = true;
            state.writeFailed.store(1);
        }
    }
    idle.store(1);
    round.written += words;
    state.halvesSaved.store(state.halvesSaved.load() + 1);
}

// One round: the file test, then each half whose hand-over is new, A before B. halfB's
// count is taken only in a round that read pendingA as 0: a hand-over of halfA stores
// pendingA before it clears pendingB, so a writer that has just read a new pendingA may
// still read the count of halfB's previous hand-over, and would save that half again
// while the DMA fills it. A hand-over of halfB clears pendingA first, so once pendingA
// reads 0, pendingB is current.
void RunRound(WriterRound& round) {
    if (round.written > kWordsPerFile) {
        if (round.currentFile + 1 < state.logFileCount.load()) ++round.currentFile;
        round.written = 0;
    }
    const std::uint32_t a = state.pendingA.load();
    if (a != 0 && !round.lastA) {
        SaveHalf(round, state.halfA.load(), a, state.halfAIdle);
        round.lastA = true;
        round.lastB = false;
    }
    const std::uint32_t b = state.pendingB.load();
    if (b != 0 && !round.lastB && a == 0) {
        SaveHalf(round, state.halfB.load(), b, state.halfBIdle);
        round.lastB = true;
        round.lastA = false;
    }
}

void EndWriterThread() { state.writersEnded.store(state.writersEnded.load() + 1); }

// A writer that starts after the open has given up on it finds writerRun clear and ends
// at once. One that has come up always stops in order (drain, close, writerAlive 0), also
// when it is told to stop before its first round: the open may have seen it come up and
// a half may have been handed over already. Every stop waits for the writer thread to
// end (WaitForWriterGone) before it closes a file or releases a half, so the writer's
// closing never meets the caller's.
void DiskWriter(void*) {
    if (state.writerRun.load() == 0) {
        EndWriterThread();
        return;
    }
    state.writeFailed.store(0);
    state.halvesSaved.store(0);
    state.halfAIdle.store(1);
    state.halfBIdle.store(1);
    state.writerAlive.store(1);
    WriterRound round;
    while (state.writerRun.load() != 0) {
        RunRound(round);
        platform::SleepMs(kWriterRoundMs);
    }
    // A half handed over just before the stop is still saved: the caller does not touch
    // the halves again until writerAlive has fallen.
    RunRound(round);
    for (std::int32_t i = 0; i < state.logFileCount.load(); ++i) {
        std::FILE* file = state.logFiles[i].load();
        state.logFiles[i].store(nullptr);
        if (file != nullptr) std::fclose(file);
    }
    state.writerAlive.store(0);
    EndWriterThread();
}

// Before a new writer starts: the last writer thread has ended, and the entries that it
// closed are taken out of the table, so the new writer begins at an open file.
void PrepareForNewWriter() {
    while (state.writersEnded.load() != state.writersStarted.load()) platform::SleepMs(1);
    std::int32_t kept = 0;
    const std::int32_t count = state.logFileCount.load();
    for (std::int32_t i = 0; i < count; ++i) {
        std::FILE* file = state.logFiles[i].load();
        state.logFiles[i].store(nullptr);
        if (file != nullptr) state.logFiles[kept++].store(file);
    }
    state.logFileCount.store(kept);
}

std::int32_t FailOpen(ErrorCluster* cluster, const char* message) {
    host::ReportError(cluster, message, host::kLibraryFailure);
    Tarsel_Close_Log_File();
    return 0;
}

}  // namespace

}  // namespace tarsel::acquisition

using namespace tarsel;
using acquisition::state;

extern "C" TARSEL_API std::int32_t TARSEL_CALL Tarsel_Open_Log_File(const char* path,
                                                                    ErrorCluster* cluster) {
    if (path == nullptr) return acquisition::FailOpen(cluster, messages::kOpenLogFileOpen);
    const bool writerRuns = state.writerRun.load() != 0;
    if (!writerRuns) acquisition::PrepareForNewWriter();
    // A full table takes no further file; the logging already running goes on.
    if (state.logFileCount.load() >= acquisition::kMaxLogFiles) {
        host::ReportError(cluster, messages::kOpenLogTooMany, host::kLibraryFailure);
        return 0;
    }
#if defined(_WIN32)
    // The Windows C run-time allows 512 open streams unless asked for more, its three
    // standard streams among them: too few for a full table of log files.
    if (_getmaxstdio() < acquisition::kMaxLogFiles + 3) _setmaxstdio(2048);
#endif
    std::FILE* file = std::fopen(path, "w+b");
    if (file == nullptr) return acquisition::FailOpen(cluster, messages::kOpenLogFileOpen);
    // Unbuffered, so that a half goes to the file in one system call straight from staging:
    // a buffered stream first copies the start of the half into its own buffer and writes
    // that separately.
    std::setvbuf(file, nullptr, _IONBF, 0);
    // The header goes out at once (the stream is unbuffered), so that a file on disk always
    // starts with it.
    if (state.header != nullptr) acquisition::WriteHeader(file, *state.header);
    // The stream and its header are in place before the count includes the file.
    const std::int32_t index = state.logFileCount.load();
    state.logFiles[index].store(file);
    state.logFileCount.store(index + 1);
    if (writerRuns) {
        state.loggingActive = 1;
        return index + 1;
    }

    state.writerAlive.store(0);
    state.writerRun.store(1);
    state.pendingA.store(0);
    state.pendingB.store(0);
    state.handoversPublished = 0;
    state.writersStarted.store(state.writersStarted.load() + 1);
    if (!platform::StartDetachedThread(acquisition::DiskWriter, nullptr)) {
        state.writersStarted.store(state.writersStarted.load() - 1);
        return acquisition::FailOpen(cluster, messages::kOpenLogCreateThread);
    }
    platform::SleepMs(acquisition::kWriterStartWaitMs);
    if (state.writerAlive.load() == 1) {
        state.loggingActive = 1;
        return state.logFileCount.load();
    }
    return acquisition::FailOpen(cluster, messages::kOpenLogWorkerThread);
}

extern "C" TARSEL_API void TARSEL_CALL Tarsel_Close_Log_File(void) {
    if (state.writerRun.load() != 0) {
        state.writerRun.store(0);
        for (int poll = 0; poll < acquisition::kClosePolls && state.writerAlive.load() != 0; ++poll) {
            platform::SleepMs(1);
        }
    }
    // No stream is closed while a writer can still write to it.
    acquisition::WaitForWriterGone();
    for (std::atomic<std::FILE*>& entry : state.logFiles) {
        std::FILE* file = entry.load();
        entry.store(nullptr);
        if (file != nullptr) std::fclose(file);
    }
    state.logFileCount.store(0);
    state.loggingActive = 0;
    platform::Release(state.header);
    state.header = nullptr;
}
