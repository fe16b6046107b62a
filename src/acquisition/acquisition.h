// The process-wide acquisition: events and registrations, the stream header, the double
// buffer, and the words and counts it shares with the writer (their types are the writer's,
// in acquisition/writer.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "acquisition/writer.h"
#include "common/stream_header.h"
#include "device/ovx_api.h"
#include "platform/platform.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::acquisition {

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
    // Words each half holds at least: those of the halves the last allocation made.
    std::uint32_t arrayWords = 0;
    // Bytes each half's block was allocated with, to give it back whole: a half kept from
    // an earlier setup may be larger than the one made beside it.
    std::size_t halfABytes = 0;
    std::size_t halfBBytes = 0;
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
