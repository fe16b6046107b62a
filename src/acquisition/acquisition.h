// The process-wide acquisition: events and registrations, the stream header, the double
// buffer and its hand-over words, the log file table and the writer's flags.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/stream_header.h"
#include "device/ovx_api.h"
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
// Its size follows the stream: kQueueSeconds of it at the rate the setup found, and room
// for kQueueHalves halves at least, in slots of at most kQueueSlotBytes (a multiple of
// kQueueSlotUnit), never more than kQueueSlots of them. A stream whose rate the setup
// cannot tell gets the largest queue.
inline constexpr std::uint32_t kQueueSlotBytes = 4u << 20;
inline constexpr std::uint32_t kQueueSlots = 48;  // 192 MiB: over 1.4 s at 133 MB/s
inline constexpr std::uint32_t kQueueSlotUnit = 64u << 10;
inline constexpr std::uint32_t kQueueSeconds = 10;
inline constexpr std::uint32_t kQueueHalves = 4;
// Room a half needs in the queue beyond its words: a new file's alignment and header.
inline constexpr std::uint32_t kQueueSlackBytes = 4096 + 40;

struct QueueLayout {
    std::uint32_t slotBytes;
    std::uint32_t slots;
};
// The queue for a stream of streamBytesPerSecond (0: not known) whose halves hold at most
// halfWords words (0: no halves yet, so none known).
QueueLayout SizeQueue(std::uint64_t streamBytesPerSecond, std::uint32_t halfWords);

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

// Sizes that tests set.
struct TestSettings {
    // Words a log file takes before the writer moves to the next.
    std::uint32_t wordsPerFile = kWordsPerFile;
    // A fixed queue for sessions started from now on, where tests want one (0: sized by
    // the stream).
    std::uint32_t queueSlotBytes = 0;
    std::uint32_t queueSlots = 0;
};

// The process-wide acquisition. Its plain fields are the caller's alone (one call at a
// time); what the other threads share is in handOver and writerCounts.
struct AcquisitionState {
    platform::Event primaryEvent = platform::kNoEvent;
    platform::Event secondaryEvent = platform::kNoEvent;
    platform::Event waitPair[2] = {platform::kNoEvent, platform::kNoEvent};
    NotifyRecord primaryNotify{};
    NotifyRecord secondaryNotify{};
    // The board each record is registered with (0: none), so that no event is closed
    // while a live registration still carries it.
    std::uint32_t primaryNotifyBoard = 0;
    std::uint32_t secondaryNotifyBoard = 0;

    StreamHeader* header = nullptr;
    std::uint32_t* dmaTarget = nullptr;
    std::uint32_t fill = 0;
    std::uint32_t capacity = 0;
    // Words each half was allocated with.
    std::uint32_t arrayWords = 0;
    // Bytes a second that the set-up stream brings (0: not known), for sizing the queue.
    std::uint64_t streamBytesPerSecond = 0;
    // While logging, the half that the stream goes on with when dmaTarget has been set to
    // none (a reopened board, a failed setup); the next good setup resumes there.
    bool resumeAtHalfB = false;

    std::int32_t loggingActive = 0;
    // Hand-overs published since the writer started; compared with handOver.halvesCopied.
    std::uint32_t handoversPublished = 0;
    // The writer's losses already reported, and partly filled halves lost at a stop.
    std::uint32_t writeFailuresReported = 0;
    std::uint32_t partialHalvesDropped = 0;
    std::uint32_t halvesDroppedReported = 0;

    HandOverWords handOver;
    WriterCounts writerCounts;
    TestSettings testing;
};

extern AcquisitionState state;

// Entries of the file table in use: those of the running session, 0 without one.
inline std::int32_t LogFileCount() {
    const WriterSession* session = state.handOver.session.load();
    return session != nullptr ? session->fileCount.load() : 0;
}

// What a stop or an open gives a stalled disk beyond its own wait before it goes on.
inline constexpr std::uint32_t kDiskGraceMs = 900;

// Opening a board: the header and the arrays are dropped so that the next setup starts
// from fresh buffers sized by its own capacity, unless a writer runs: logging then goes
// on across the reopen, and the next setup resumes the stream where it stopped.
void DropAcquisitionBuffers();
// Closing a board: ends the logging (as Tarsel_Close_Log_File does, within 300 ms plus at
// most 1 s), releases the header and the arrays, cancels the acquisition's registrations
// on boards other than closedBoard and closes its events.
void EndAcquisition(std::uint32_t closedBoard = 0);

// Sets dmaTarget to none and keeps the half it was on as the one the stream resumes at.
void SetAside();
// Releases the arrays and the header and sets them, and dmaTarget, to none.
void ReleaseBuffers();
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
// Hands the current half over to the writer (or refills it while not logging).
void EndHalf(ErrorCluster* cluster);

// Cancels the registration that carries event (unless its board has been closed) and
// closes the event; an event that a live registration may still carry stays open.
void RetireEvent(platform::Event& event, NotifyRecord& notify, std::uint32_t& board,
                 std::uint32_t closedBoard);
void RetireEvents(std::uint32_t closedBoard);
// The event that a registration record names now.
platform::Event CarriedEvent(NotifyRecord& notify);

}  // namespace tarsel::acquisition
