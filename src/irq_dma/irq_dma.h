// Tying events to board interrupts, for the calibration and the acquisition.
#pragma once

#include <cstdint>

#include "device/ovx_api.h"
#include "platform/platform.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::irq_dma {

// Stores the event in the record's event field, sign-extended to 64 bits, with one atomic
// store: the device library may be reading the field to signal it.
void StoreNotifyEvent(NotifyRecord* notify, platform::Event event);

// Makes the record ready for a new registration: the library's bytes zero-filled, the
// event stored.
void PrepareNotifyRecord(NotifyRecord* notify, platform::Event event);

// Closes an event whose registration has ended, after the record has been made to carry
// "no event": a library that still signals the record then signals nothing, not whatever
// object comes to reuse the closed handle. Without an event the record is left alone.
void RetireNotifyEvent(NotifyRecord* notify, platform::Event event);

// Registers notify for the board's local interrupt (dmaSelect 0), or for the DMA-done
// interrupt of channel 1 (source non-zero) or 0 (dmaSelect non-zero). A failure is
// reported as "Register Intr Notify ". Returns true when the library took it.
bool RegisterInterruptNotify(std::uint32_t board, NotifyRecord* notify, std::uint32_t source,
                             std::uint32_t dmaSelect, ErrorCluster* cluster);
// Ends the record's registration; a failure is reported as "Register Intr Cancel ".
// Returns true when the library confirmed it.
bool CancelInterruptNotify(std::uint32_t board, NotifyRecord* notify, ErrorCluster* cluster);

}  // namespace tarsel::irq_dma
