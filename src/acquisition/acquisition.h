// The process-wide acquisition: events and registrations, the stream header, the double
// buffer and its hand-over words, the log file table and the writer's flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "device/ovx_api.h"
#include "platform/platform.h"

namespace tarsel::acquisition {

// The 40 bytes at the start of every log file, ten little-endian words.
struct StreamHeader {
    std::uint32_t signature;
    std::uint32_t sampleRate;
    std::uint32_t channelCount;
    std::uint32_t sampleBits;
    std::uint32_t rangeWhole;
    std::uint32_t rangeThousandths;
    std::uint32_t reserved1;
    std::uint32_t controlBit6;
    std::uint32_t dataModeBit;
    std::uint32_t reserved2;
};
static_assert(sizeof(StreamHeader) == 40);
inline constexpr std::uint32_t kStreamSignature = 962016;  // 0x000EADE0
inline constexpr std::uint32_t kSampleBits = 14;

inline constexpr int kMaxLogFiles = 1024;

// Shared with the DiskWriter: every word below marked "shared" is read and written whole;
// stores are release and loads acquire, so each side sees the other's stores in the order
// they were made.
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
    std::atomic<std::uint32_t*> halfA{nullptr};    // shared
    std::atomic<std::uint32_t*> halfB{nullptr};    // shared
    std::atomic<std::uint32_t*> staging{nullptr};  // shared
    std::uint32_t* dmaTarget = nullptr;
    std::uint32_t fill = 0;
    std::uint32_t capacity = 0;
    // Words each of the three arrays was allocated with.
    std::uint32_t arrayWords = 0;

    std::int32_t loggingActive = 0;
    std::atomic<std::FILE*> logFiles[kMaxLogFiles] = {};  // shared
    std::atomic<std::int32_t> logFileCount{0};            // shared
    std::atomic<std::uint8_t> writerRun{0};               // shared
    std::atomic<std::uint8_t> writerAlive{0};             // shared
    std::atomic<std::uint32_t> pendingA{0};               // shared
    std::atomic<std::uint32_t> pendingB{0};               // shared
    std::atomic<std::int32_t> halfAIdle{0};               // shared
    std::atomic<std::int32_t> halfBIdle{0};               // shared

    // Hand-overs published since the writer started (caller only), and halves the writer
    // has saved since it started (writer only). At a hand-over every earlier one must be
    // saved: otherwise a half is about to be overwritten unsaved, or the DMA is about to
    // fill a half that the writer still copies.
    std::uint32_t handoversPublished = 0;
    std::atomic<std::uint32_t> halvesSaved{0};  // shared
    // Set by the writer when a file write fails or falls short; it then saves nothing more.
    std::atomic<std::uint8_t> writeFailed{0};  // shared
    // Writer threads started (caller only) and ended (writer only): a new writer starts only
    // when the last one has ended, so that two never run side by side.
    std::atomic<std::uint32_t> writersStarted{0};  // shared
    std::atomic<std::uint32_t> writersEnded{0};    // shared
};

extern AcquisitionState state;

// Opening a board: stops a running writer, then releases the header and the arrays, so
// that the next setup starts from fresh buffers sized by its own capacity.
void DropAcquisitionBuffers();
// Closing a board: stops the writer, releases the header and the arrays, cancels the
// acquisition's registrations on boards other than closedBoard and closes its events.
void EndAcquisition(std::uint32_t closedBoard = 0);

// Releases the three arrays and the header and sets them, and dmaTarget, to none.
void ReleaseBuffers();
// Clears writerRun (sleeping graceMs when it was set) and waits until the writer is gone.
void StopWriter(std::uint32_t graceMs);
// Waits until a writer that has been told to stop has set writerAlive to 0 and its thread,
// like any writer thread started, has ended.
void WaitForWriterGone();

// Cancels the registration that carries event (unless its board has been closed) and
// closes the event; an event that a live registration may still carry stays open.
void RetireEvent(platform::Event& event, NotifyRecord& notify, std::uint32_t& board,
                 std::uint32_t closedBoard);
void RetireEvents(std::uint32_t closedBoard);
// The event that a registration record names now.
platform::Event CarriedEvent(NotifyRecord& notify);

}  // namespace tarsel::acquisition
