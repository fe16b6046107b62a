// The disk writer (writer.cpp): the log file table and the staging queue of a session, the
// words and counts it shares with the caller, a session's making, start and release, the
// stop, and the losses it reports through the caller's calls.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/queue_sizing.h"
#include "common/stream_header.h"
#include "platform/platform.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::acquisition {

inline constexpr int kMaxLogFiles = 1024;
// The writer moves to the next log file once the current one holds more than this many
// sample words.
inline constexpr std::uint32_t kWordsPerFile = 750'000'000;

// One open log file: its handle, the header bytes written at its start when it was opened
// (the writer writes them again with the file's first block where the file takes direct
// writes), and where its bytes lie in the staging queue's stream.
struct LogFile {
    platform::LogFileHandle handle;
    platform::FileIdentity identity;
    bool identified = false;
    std::uint32_t headerBytes = 0;
    unsigned char header[sizeof(StreamHeader)] = {};
    // Set by the copier before it publishes the file as begun (filesBegun): the queue
    // position of the file's byte 0, and, once the copier has moved to the next file, the
    // position just past the file's last byte.
    std::uint64_t streamStart = 0;
    std::uint64_t streamEnd = 0;
};

// The staging queue: a ring of aligned slots, one allocation each, holding the log files'
// bytes exactly as they go into the files. The copier fills it at `queued`, the file
// writer empties it at `drained`; both are byte positions that only grow, so a slot is
// free again once `drained` has passed it.
// Its size follows the stream, by the rule of common/queue_sizing.h.
using staging::kQueueSlackBytes;
using staging::kQueueSlotBytes;
using staging::kQueueSlots;
using staging::kQueueSlotUnit;
using staging::QueueLayout;
using staging::SizeQueue;

// A logging session: the file table and the staging queue that one writer works with.
// It lives on the heap so that a stop that cannot wait for a stalled disk can leave it to
// the writer: whoever lets go of it last (the caller or one of the writer's two threads)
// closes what is still open and releases it.
struct WriterSession {
    LogFile files[kMaxLogFiles];
    std::atomic<std::int32_t> fileCount{0};  // entries in use; raised by the caller only

    unsigned char* slots[kQueueSlots] = {};
    std::uint32_t slotCount = 0;
    std::uint32_t slotBytes = 0;
    std::uint64_t queueBytes = 0;
    std::atomic<std::uint64_t> queued{0};            // copier
    std::atomic<std::uint64_t> drained{0};           // file writer
    std::atomic<std::int32_t> filesBegun{0};         // copier: files whose stream has started
    std::atomic<std::uint8_t> copierEnded{0};        // copier: it reads no half any more
    std::atomic<std::uint8_t> queueFull{0};          // copier: its last copy found no room
    std::atomic<std::uint8_t> writerEnded{0};        // file writer: every file written and closed
    std::atomic<std::uint8_t> detached{0};           // caller: it no longer holds the session
    std::atomic<std::int32_t> holders{0};            // the caller and each thread started
    platform::Event queueWake = platform::kNoEvent;  // copier to file writer
};

// The words that the caller and the copier hand the halves over with, and the writer's
// flags. Every one is an atomic, read and written whole in the default order (sequentially
// consistent, which is at least release for a store and acquire for a load), so each side
// sees the other's stores in the order they were made. Who writes each is beside it.
struct HandOverWords {
    std::atomic<WriterSession*> session{nullptr};  // caller
    std::atomic<std::uint8_t> writerRun{0};        // caller
    std::atomic<std::uint8_t> writerAlive{0};      // copier (cleared by the caller at a start)
    // The hand-over wakes the copier through this event; made once by the caller, kept for
    // good.
    platform::Event writerWake = platform::kNoEvent;
    // The two halves: allocated and released by the caller while no copier reads them.
    std::atomic<std::uint32_t*> halfA{nullptr};
    std::atomic<std::uint32_t*> halfB{nullptr};
    std::atomic<std::uint32_t> pendingA{0};  // caller
    std::atomic<std::uint32_t> pendingB{0};  // caller
    std::atomic<std::int32_t> halfAIdle{0};  // copier
    std::atomic<std::int32_t> halfBIdle{0};  // copier
    // Halves the copier has copied out into the queue since it started (copier only). At
    // a hand-over every earlier one must be copied: otherwise the DMA is about to fill a
    // half whose words are not yet out of it.
    std::atomic<std::uint32_t> halvesCopied{0};
};

// What the other threads count for the caller, atomics as above.
struct WriterCounts {
    // Losses that no call has reported yet, reported by the caller's next transfer, open or
    // setup: failed or short file writes, and halves handed over at a stop that the full
    // queue could not take.
    std::atomic<std::uint32_t> writeFailures{0};  // file writer
    std::atomic<std::uint32_t> halvesDropped{0};  // copier
    // Writer sessions started (by the caller) and released (by their last holder): a new
    // session starts only when the last one has been released, so that two writers never
    // work side by side.
    std::atomic<std::uint32_t> writersStarted{0};
    std::atomic<std::uint32_t> writersEnded{0};
    // Opens given up on while their file-system calls had not returned (raised by the
    // caller, lowered by the open's thread once its calls return): no open goes on while
    // one lingers, so that it never acts on a file that a later open has taken.
    std::atomic<std::int32_t> opensLingering{0};
};

// What a stop or an open gives a stalled disk beyond its own wait before it goes on.
inline constexpr std::uint32_t kDiskGraceMs = 900;

// Each file's bytes start at a multiple of this in the queue, so that a file taking direct
// writes sees its blocks at aligned addresses.
inline constexpr std::uint64_t kStreamAlign = 4096;

inline std::uint64_t AlignUp(std::uint64_t value, std::uint64_t align) {
    return (value + align - 1) / align * align;
}

// Polls condition every 1 ms until the deadline; true once it holds.
template <typename Condition>
bool PollUntil(std::uint64_t deadlineNs, Condition condition) {
    while (!condition()) {
        if (platform::MonotonicNs() >= deadlineNs) return false;
        platform::SleepMs(1);
    }
    return true;
}

// A session with its staging queue allocated and made resident, held by the caller and
// no thread yet; nullptr when the memory is not there.
WriterSession* NewSession();
// Closes what the session holds open and releases it; for a session no thread has started
// on (the caller's only hold).
void FreeSession(WriterSession* session);
// True once both writer threads have let go of a session that they were started on (or
// none was): its files are closed and only the caller holds it.
bool WriterFinished(const WriterSession& session);
// A finished session made ready for a new writer, as NewSession makes one: the queue of
// the old one, already allocated and resident, is kept where it has the size a new one
// would have, so that logging on after the writer stopped neither waits for the
// allocation nor for the pages of a new queue; otherwise the old one is released and a
// new one made. The old session counts as a writer ended. nullptr when a new one cannot
// be made (the old one is gone then too).
WriterSession* RenewSession(WriterSession* finished);
// Starts the writer's two threads on the session: the file writer first, so that a copier
// never runs without one. false when either could not start; the session is then the
// caller's alone again once a started file writer has ended.
bool StartWriter(WriterSession* session);

// True while a writer may still read the halves.
bool WriterUsesHalves();
// Ends the logging session: saves the partly filled half when saveFill is set, stops the
// copier (which never waits for the disk), gives the file writer until the deadline to
// write what the queue holds, and leaves the session to it when it has not finished.
void StopLogging(std::uint64_t deadlineNs, bool saveFill);
// The deadline ms milliseconds from now, for StopLogging.
std::uint64_t DeadlineAfter(std::uint32_t ms);
// Reports the losses of the writer's last rounds that no call has reported yet.
void ReportUnreportedLosses(ErrorCluster* cluster);
// The same in two steps, for a call that may fail after taking them: the losses are taken
// (counted as reported) at its start and reported at its end, after its own failure.
struct UnreportedLosses {
    bool writeFailed = false;
    bool tooSlow = false;
};
UnreportedLosses TakeUnreportedLosses();
void ReportLosses(ErrorCluster* cluster, UnreportedLosses losses);

}  // namespace tarsel::acquisition
