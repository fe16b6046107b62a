// The acquisition state and the two ways that opening and closing a board act on it.
#include "acquisition/acquisition.h"

#include "irq_dma/irq_dma.h"

namespace tarsel::acquisition {

AcquisitionState state;

namespace {

constexpr std::uint32_t kWriterStopGraceMs = 300;

void ReleaseArray(std::atomic<std::uint32_t*>& array) {
    platform::Release(array.load());
    array.store(nullptr);
}

}  // namespace

void ReleaseBuffers() {
    platform::Release(state.header);
    state.header = nullptr;
    ReleaseArray(state.halfA);
    ReleaseArray(state.halfB);
    ReleaseArray(state.staging);
    state.dmaTarget = nullptr;
    state.arrayWords = 0;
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

void WaitForWriterGone() {
    // The buffers and the file table stay valid for as long as a writer can use them: until
    // writerAlive has fallen and every writer thread started has ended, a late one included.
    while (state.writerAlive.load() != 0 ||
           state.writersEnded.load() != state.writersStarted.load()) {
        platform::SleepMs(1);
    }
}

void StopWriter(std::uint32_t graceMs) {
    if (state.writerRun.load() != 0) {
        state.writerRun.store(0);
        platform::SleepMs(graceMs);
    }
    WaitForWriterGone();
}

void DropAcquisitionBuffers() {
    StopWriter(kWriterStopGraceMs);
    ReleaseBuffers();
}

void EndAcquisition(std::uint32_t closedBoard) {
    StopWriter(kWriterStopGraceMs);
    ReleaseBuffers();
    RetireEvents(closedBoard);
}

}  // namespace tarsel::acquisition
