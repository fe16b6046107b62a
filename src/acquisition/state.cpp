// The acquisition state and the two ways that opening and closing a board act on it.
#include "acquisition/acquisition.h"
#include "irq_dma/irq_dma.h"

namespace tarsel::acquisition {

AcquisitionState state;

namespace {

constexpr std::uint32_t kWriterStopGraceMs = 300;

void ReleaseArray(std::atomic<std::uint32_t*>& array, std::size_t& bytes) {
    platform::ReleasePages(array.load(), bytes);
    array.store(nullptr);
    bytes = 0;
}

}  // namespace

void ReleaseBuffers() {
    platform::Release(state.header);
    state.header = nullptr;
    ReleaseArray(state.handOver.halfA, state.halfABytes);
    ReleaseArray(state.handOver.halfB, state.halfBBytes);
    state.dmaTarget = nullptr;
    state.arrayWords = 0;
    // The words of a half go with it: a later setup starts its stream afresh.
    state.fill = 0;
    state.resumeAtHalfB = false;
}

platform::Event CarriedEvent(NotifyRecord& notify) {
    return static_cast<platform::Event>(std::atomic_ref<std::int64_t>(notify.event).load());
}

void RetireEvent(platform::Event& event, NotifyRecord& notify, std::uint32_t& board,
                 std::uint32_t closedBoard) {
    // A registration whose cancel failed before is still known by its board, and its
    // record still names the event it carries.
    if (event == platform::kNoEvent && board != 0) event = CarriedEvent(notify);
    bool carried = false;
    if (board != 0 && board != closedBoard) {
        carried = !irq_dma::CancelInterruptNotify(board, &notify, nullptr);
    }
    // A registration that may live on keeps its board, so that the next retirement tries
    // its cancel again and no setup gives its record to another board meanwhile; the
    // record keeps naming its event, which stays open.
    if (!carried) {
        board = 0;
        irq_dma::RetireNotifyEvent(&notify, event);
    }
    event = platform::kNoEvent;
}

void RetireEvents(std::uint32_t closedBoard) {
    RetireEvent(state.primaryEvent, state.primaryNotify, state.primaryNotifyBoard, closedBoard);
    RetireEvent(state.secondaryEvent, state.secondaryNotify, state.secondaryNotifyBoard,
                closedBoard);
    state.waitPair[0] = platform::kNoEvent;
    state.waitPair[1] = platform::kNoEvent;
}

void SetAside() {
    if (state.dmaTarget != nullptr)
        state.resumeAtHalfB = state.dmaTarget == state.handOver.halfB.load();
    state.dmaTarget = nullptr;
}

void DropAcquisitionBuffers() {
    if (WriterUsesHalves()) {
        // The writer may read the halves: they stay, and the stream goes on where it stopped
        // once the next setup has succeeded.
        SetAside();
        return;
    }
    ReleaseBuffers();
}

void EndAcquisition(std::uint32_t closedBoard) {
    StopLogging(DeadlineAfter(kWriterStopGraceMs + kDiskGraceMs), true);
    // The logging has ended with its writer: later halves are not handed over to nobody.
    state.loggingActive = 0;
    ReleaseBuffers();
    RetireEvents(closedBoard);
}

}  // namespace tarsel::acquisition
