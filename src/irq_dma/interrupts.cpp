// Interrupt control: the board's enables and flags in InterruptControl, the bridge's
// sources through the device library, and event registrations.
#include <atomic>
#include <cstring>

#include "boards/boards.h"
#include "boards/registers_access.h"
#include "common/messages.h"
#include "common/register_map.h"
#include "host/host.h"
#include "irq_dma/irq_dma.h"

namespace tarsel::irq_dma {

namespace {

// One selection record per board, shared by its enable and disable operations; each call
// fills it anew.
InterruptSelection BoardSelection[boards::kMaxBoards];

// Any non-zero value means channel 1, unlike ChannelNumber in dma.cpp, which goes by the low bit:
// 2 selects channel 1 here but channel 0 there. Pass only 0 or 1 to name the same channel in both.
std::uint32_t DmaDoneSource(std::uint32_t channelSource) {
    return channelSource != 0 ? kSelectDma1Done : kSelectDma0Done;
}

}  // namespace

// One 64-bit store keeps the library from reading half of an old handle and half of a new one.
// atomic_ref needs an aligned field, which the record's 8-byte alignment and the field's offset of
// 16 provide.
void StoreNotifyEvent(NotifyRecord* notify, platform::Event event) {
    std::atomic_ref<std::int64_t>(notify->event).store(static_cast<std::int64_t>(event));
}

// The library's bytes are cleared with a plain memset, so call this only while the record is not
// registered. To change the event of a registered record, use StoreNotifyEvent alone.
void PrepareNotifyRecord(NotifyRecord* notify, platform::Event event) {
    std::memset(notify->library, 0, sizeof notify->library);
    StoreNotifyEvent(notify, event);
}

void RetireNotifyEvent(NotifyRecord* notify, platform::Event event) {
    if (event == platform::kNoEvent) return;
    StoreNotifyEvent(notify, platform::kNoEvent);
    platform::CloseEvent(event);
}

bool RegisterInterruptNotify(std::uint32_t board, NotifyRecord* notify, std::uint32_t source,
                             std::uint32_t dmaSelect, ErrorCluster* cluster) {
    DeviceObject* device = boards::SlotFor(board, cluster);
    if (device == nullptr) return false;
    // A local record is used, so registering does not disturb the BoardSelection entry that enable
    // and disable share. The braces set both reserved words to 0.
    InterruptSelection selection{};
    // For the local interrupt source is ignored: the event is tied to the bridge's one local
    // source, not to a single board enable.
    selection.selection = dmaSelect == 0 ? kSelectLocal : DmaDoneSource(source);
    const std::int32_t status = Ovx_RegisterForNotification(device, &selection, notify);
    if (status != kOvxSuccess) host::ReportError(cluster, messages::kRegisterNotify, status);
    return status == kOvxSuccess;
}

// False means the end of the registration was not confirmed, either for want of a device or
// because the library refused. The library may then still use the record, so it must stay at its
// address.
bool CancelInterruptNotify(std::uint32_t board, NotifyRecord* notify, ErrorCluster* cluster) {
    DeviceObject* device = boards::SlotFor(board, cluster);
    if (device == nullptr) return false;
    const std::int32_t status = Ovx_CancelNotification(device, notify);
    if (status != kOvxSuccess) host::ReportError(cluster, messages::kCancelNotify, status);
    return status == kOvxSuccess;
}

// Enabling board sources replaces the whole set of enables (a plain write), and always
// switches the bridge's PCI main interrupt on with the selected source.
std::uint32_t EnableInterrupt(std::uint32_t board, std::uint32_t source, std::uint32_t dmaSelect,
                              ErrorCluster* cluster) {
    DeviceObject* device = boards::SlotFor(board, cluster);
    if (device == nullptr) return 0;
    // Board handles count from 1, so board 1 uses entry 0. The device check has to come first,
    // because a handle of 0 would turn into index 0xFFFFFFFF.
    InterruptSelection& selection = BoardSelection[board - 1];
    selection = InterruptSelection{};
    if (dmaSelect == 0) {
        // Bits outside InterruptEnables go out as 0. Since flags are cleared by writing 0, a
        // pending flag outside that mask is dropped here too.
        boards::WriteRegister(board, cluster, regs::InterruptControl,
                              source & regs::InterruptEnables.mask());
        selection.selection = kSelectLocal;
    } else {
        selection.selection = DmaDoneSource(source);
    }
    // The selection word ends up as 0x05 for board sources, 0x41 for DMA channel 0 and 0x81 for
    // channel 1.
    selection.selection |= kSelectPciMain;
    const std::int32_t status = PlxPci_InterruptEnable(device, &selection);
    if (status != kOvxSuccess) host::ReportError(cluster, messages::kEnableInterrupt, status);
    // This value comes back even when the bridge refused the call, so for DMA-done interrupts only
    // the cluster shows a failure.
    if (dmaSelect != 0) return source;
    return regs::InterruptEnables.get(
        boards::ReadRegisterOrZero(board, cluster, regs::InterruptControl));
}

// Disabling board sources is cumulative. The bridge's local interrupt is switched off only
// once nothing is left set in the whole register; the PCI main interrupt stays on.
void DisableInterrupt(std::uint32_t board, std::uint32_t source, std::uint32_t dmaSelect,
                      ErrorCluster* cluster) {
    DeviceObject* device = boards::SlotFor(board, cluster);
    if (device == nullptr) return;
    InterruptSelection& selection = BoardSelection[board - 1];
    selection = InterruptSelection{};
    std::uint32_t remaining = 0;
    if (dmaSelect == 0) {
        const std::uint32_t value =
            boards::ReadRegisterOrZero(board, cluster, regs::InterruptControl);
        // Unlike in EnableInterrupt, source is not limited to the enable bits, and a flag still
        // set counts as remaining. With 0x30 in the register, disabling 0x10 leaves 0x20 and the
        // bridge stays on; disabling 0x20 next leaves 0 and switches it off.
        remaining = value & ~source;
        boards::WriteRegister(board, cluster, regs::InterruptControl, remaining);
        selection.selection = kSelectLocal;
    } else {
        selection.selection = DmaDoneSource(source);
    }
    // All board sources share the bridge's local interrupt, so switching it off while another
    // enable is set would silence that one as well. DMA-done sources have their own bridge bits
    // and need no such wait.
    if (dmaSelect != 0 || remaining == 0) {
        const std::int32_t status = PlxPci_InterruptDisable(device, &selection);
        if (status != kOvxSuccess) host::ReportError(cluster, messages::kDisableInterrupt, status);
    }
}

}  // namespace tarsel::irq_dma

using namespace tarsel;

extern "C" TARSEL_API std::uint32_t TARSEL_CALL Tarsel_EnableInterrupt(std::uint32_t board,
                                                                       std::uint32_t source,
                                                                       std::uint32_t dmaSelect,
                                                                       ErrorCluster* cluster) {
    return irq_dma::EnableInterrupt(board, source, dmaSelect, cluster);
}

extern "C" TARSEL_API void TARSEL_CALL Tarsel_DisableInterrupt(std::uint32_t board,
                                                               std::uint32_t source,
                                                               std::uint32_t dmaSelect,
                                                               ErrorCluster* cluster) {
    irq_dma::DisableInterrupt(board, source, dmaSelect, cluster);
}

// Flags found are cleared by writing them as 0; every other bit goes back as read.
extern "C" TARSEL_API std::uint32_t TARSEL_CALL Tarsel_CheckInterruptStatus(std::uint32_t board,
                                                                            std::uint32_t mask,
                                                                            ErrorCluster* cluster) {
    if (boards::SlotFor(board, cluster) == nullptr) return 0;
    const std::uint32_t value = boards::ReadRegisterOrZero(board, cluster, regs::InterruptControl);
    // Mask bits outside InterruptFlags drop out, so a mask of 0xFFFFFFFF returns and clears flags
    // without touching an enable outside that field.
    const std::uint32_t hits = value & mask & regs::InterruptFlags.mask();
    // With no hit the register is not written, so polling an idle board costs one read.
    if (hits != 0) boards::WriteRegister(board, cluster, regs::InterruptControl, value & ~hits);
    return hits;
}
