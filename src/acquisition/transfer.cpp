// The caller's side of streaming: the interrupt wait, one block per board by DMA into the
// current half, the caller's copy, and the hand-over of full halves to the writer.
#include <cstring>

#include "acquisition/acquisition.h"
#include "common/call_results.h"
#include "common/messages.h"
#include "host/host.h"
#include "irq_dma/irq_dma.h"

namespace tarsel::acquisition {

namespace {

constexpr std::uint32_t kCopierWaitMs = 1000;

// A secondary board equal to the primary is one-board operation, as in the setup.
bool TwoBoards(std::int32_t primaryBoard, std::int32_t secondaryBoard) {
    return secondaryBoard != 0 && secondaryBoard != primaryBoard;
}

bool WaitForInterrupt(bool twoBoards) {
    const int result = twoBoards ? platform::WaitBothEvents(state.waitPair, calls::kInterruptWaitMs)
                                 : platform::WaitEvent(state.primaryEvent, calls::kInterruptWaitMs);
    return result == platform::kWaitFirst || result == platform::kWaitSecond;
}

// Stops the writer after a report. The copier takes what was handed over before the stop
// and ends; copies never wait for the disk, so this wait is short, and after it no half is
// read. The file writer goes on until it has written what the queue holds.
void StopWriterAfter(ErrorCluster* cluster, const char* message) {
    host::ReportError(cluster, message, host::kLibraryFailure);
    state.handOver.writerRun.store(0);
    platform::SignalEvent(state.handOver.writerWake);
    const WriterSession* session = state.handOver.session.load();
    if (session != nullptr) WaitForCopierEnd(*session);
    // A half that the copier could not take at its stop is the one just reported.
    state.halvesDroppedReported = state.writerCounts.halvesDropped.load();
}

// True once the copier has copied every hand-over so far, or has found no room for one
// in a queue that still has none (room made since then lets it copy on its next try).
bool CopierDoneOrBlocked() {
    if (state.handOver.halvesCopied.load() >= state.handoversPublished) return true;
    const WriterSession* session = state.handOver.session.load();
    if (session == nullptr || session->queueFull.load() == 0) return false;
    const std::uint64_t used = session->queued.load() - session->drained.load();
    const std::uint64_t room = session->queueBytes - used;
    return room < std::uint64_t{state.arrayWords} * sizeof(std::uint32_t) + kQueueSlackBytes;
}

// Hands the current half X over and turns the DMA to the other half Y. Before Y is filled
// again the copier must have copied every earlier hand-over, Y's last one included. One
// that has not yet run (it was woken microseconds ago) is given the time to: copies never
// wait for the disk. One that finds the queue full (the disk slower than the stream for
// longer than the queue holds), or does not come within a second, is too slow: the writer
// is stopped before the DMA touches Y.
void HandOver(ErrorCluster* cluster) {
    const bool halfIsA = state.dmaTarget == state.handOver.halfA.load();
    if (state.handOver.writerRun.load() != 0 &&
        state.handOver.halvesCopied.load() < state.handoversPublished) {
        const std::uint64_t deadline = DeadlineAfter(kCopierWaitMs);
        while (!CopierDoneOrBlocked() && platform::MonotonicNs() < deadline) platform::SleepMs(1);
        if (state.handOver.halvesCopied.load() < state.handoversPublished)
            StopWriterAfter(cluster, messages::kWriteTooSlow);
    }
    // The words are in the half before its count is published.
    if (halfIsA) {
        state.handOver.pendingA.store(state.fill);
        state.handOver.pendingB.store(0);
    } else {
        state.handOver.pendingA.store(0);
        state.handOver.pendingB.store(state.fill);
    }
    ++state.handoversPublished;
    state.dmaTarget = halfIsA ? state.handOver.halfB.load() : state.handOver.halfA.load();
    if (state.handOver.writerRun.load() != 0) platform::SignalEvent(state.handOver.writerWake);
}

}  // namespace

// The half is full: handed over while logging, otherwise filled again from its start.
void EndHalf(ErrorCluster* cluster) {
    if (state.loggingActive != 0) HandOver(cluster);
    state.fill = 0;
}

}  // namespace tarsel::acquisition

using namespace tarsel;
using acquisition::state;

extern "C" TARSEL_API std::int32_t TARSEL_CALL
Tarsel_Wait_For_Interrupt(std::int32_t primaryBoard, std::int32_t secondaryBoard) {
    return acquisition::WaitForInterrupt(acquisition::TwoBoards(primaryBoard, secondaryBoard)) ? 1
                                                                                               : 0;
}

namespace {

std::uint32_t TransferBlocks(std::int32_t primaryBoard, std::int32_t secondaryBoard,
                             std::int32_t channelA, std::int32_t channelB, std::uint32_t countA,
                             std::uint32_t countB, std::uint32_t* destination,
                             ErrorCluster* cluster) {
    const bool twoBoards = acquisition::TwoBoards(primaryBoard, secondaryBoard);
    // Without an event there is nothing to wait for: the caller has not set up.
    const bool haveEvents = twoBoards ? state.waitPair[0] != platform::kNoEvent &&
                                            state.waitPair[1] != platform::kNoEvent
                                      : state.primaryEvent != platform::kNoEvent;
    if (!haveEvents) {
        host::ReportError(cluster, messages::kMustRunSetup, host::kLibraryFailure);
        return 0;
    }
    if (!acquisition::WaitForInterrupt(twoBoards)) return 0;
    if (state.dmaTarget == nullptr) {
        host::ReportError(cluster, messages::kMustRunSetup, host::kLibraryFailure);
        return 0;
    }
    const std::uint64_t length = static_cast<std::uint64_t>(countA) + (twoBoards ? countB : 0u);
    if (length > state.capacity) {
        host::ReportError(cluster, messages::kBlockTooLarge, host::kLibraryFailure);
        return 0;
    }
    if (destination == nullptr && length != 0) {
        host::ReportError(cluster, messages::kNoDestination, host::kLibraryFailure);
        return 0;
    }
    const auto n = static_cast<std::uint32_t>(length);
    // A block that does not fit behind the words in the half never runs past its end: the
    // half is ended first.
    if (state.fill > state.capacity - n) acquisition::EndHalf(cluster);

    const std::uint32_t start = state.fill;
    std::uint32_t* const block = state.dmaTarget + start;
    irq_dma::TransferBlock(static_cast<std::uint32_t>(primaryBoard), channelA, countA, block,
                           cluster);
    if (twoBoards) {
        irq_dma::TransferBlock(static_cast<std::uint32_t>(secondaryBoard), channelB, countB,
                               block + countA, cluster);
    }
    state.fill = start + n;
    if (n != 0)
        std::memcpy(destination, block, static_cast<std::size_t>(n) * sizeof(std::uint32_t));
    if (state.fill > state.capacity - n) acquisition::EndHalf(cluster);
    platform::SleepMs(calls::kAfterBlockSleepMs);
    return n;
}

}  // namespace

// A failed file write stops the logging before the transfer; it, what the writer's last
// rounds lost, and a writer stopped by this call's own hand-over as too slow are reported
// after the transfer, so that its own failure does not hide them.
extern "C" TARSEL_API std::uint32_t TARSEL_CALL
Tarsel_Wait_And_Transfer(std::int32_t primaryBoard, std::int32_t secondaryBoard,
                         std::int32_t channelA, std::int32_t channelB, std::uint32_t countA,
                         std::uint32_t countB, std::uint32_t* destination, ErrorCluster* cluster) {
    acquisition::UnreportedLosses losses = acquisition::TakeUnreportedLosses();
    if (losses.writeFailed && state.handOver.writerRun.load() != 0)
        acquisition::StopWriterAfter(nullptr, messages::kWriteFailed);
    const bool writing = state.handOver.writerRun.load() != 0;
    const std::uint32_t words = TransferBlocks(primaryBoard, secondaryBoard, channelA, channelB,
                                               countA, countB, destination, cluster);
    if (writing && state.handOver.writerRun.load() == 0) losses.tooSlow = true;
    acquisition::ReportLosses(cluster, losses);
    return words;
}
