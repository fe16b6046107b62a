// Autocalibration: one blocking call through the whole notification cycle.
#include "boards/boards.h"
#include "boards/registers_access.h"
#include "common/call_results.h"
#include "common/messages.h"
#include "common/register_map.h"
#include "host/host.h"
#include "irq_dma/irq_dma.h"

namespace {

// The registration record lives in process-wide storage, one per board: should the
// library fail to cancel a registration, it may still read the record, which must then
// stay valid and keep naming an open event.
NotifyRecord AutocalNotify[tarsel::boards::kMaxBoards];

}  // namespace

using namespace tarsel;

// Order matters: enable and register before the start; cancel before the event is closed.
extern "C" TARSEL_API std::int32_t TARSEL_CALL Tarsel_Autocal(std::uint32_t board,
                                                              ErrorCluster* cluster) {
    // A handle with no board cannot calibrate: no event is made and nothing waits.
    if (boards::SlotFor(board, cluster) == nullptr) return calls::kAutocalTimedOut;
    const platform::Event event = platform::CreateAutoResetEvent();
    if (event == platform::kNoEvent) {
        host::ReportError(cluster, messages::kAutocal, host::kAutocalFailure);
        return calls::kAutocalEventFailed;
    }
    NotifyRecord* notify = &AutocalNotify[board - 1];
    irq_dma::PrepareNotifyRecord(notify, event);

    irq_dma::EnableInterrupt(board, regs::kAutocalDoneEnable, 0, cluster);
    const bool registered =
        irq_dma::RegisterInterruptNotify(board, notify, regs::kAutocalDoneEnable, 0, cluster);
    const std::uint32_t control = boards::ReadRegisterOrZero(board, cluster, regs::BoardControl);
    boards::WriteRegister(board, cluster, regs::BoardControl, control | regs::AutocalStart.mask());

    const bool finished = platform::WaitEvent(event, calls::kAutocalWaitMs) == platform::kWaitFirst;

    const bool cancelled = irq_dma::CancelInterruptNotify(board, notify, cluster);
    // An event that a live registration may still carry is left open rather than closed:
    // a late signal then lands on it, not on whatever object reuses the handle.
    if (cancelled || !registered) irq_dma::RetireNotifyEvent(notify, event);
    irq_dma::DisableInterrupt(board, regs::kAutocalDoneEnable, 0, cluster);
    const std::uint32_t status = boards::ReadRegisterOrZero(board, cluster, regs::BoardControl);
    return finished ? static_cast<std::int32_t>(regs::AutocalStatus.get(status))
                    : calls::kAutocalTimedOut;
}
