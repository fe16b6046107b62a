// Board interrupts, the events tied to them, and block transfers by DMA, for the
// calibration and the acquisition.
#pragma once

#include <cstdint>

#include "device/ovx_api.h"
#include "platform/platform.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::irq_dma {

// Replaces the board's interrupt enables with source (dmaSelect 0), or selects the DMA-done
// interrupt of channel 1 (source non-zero) or 0, and switches the bridge's PCI main
// interrupt on with it. A refused bridge call is reported as "Enable Interrupt ", the
// register accesses as boards::ReadRegister and WriteRegister report them. Returns the
// enables read back, or source for a DMA-done interrupt.
std::uint32_t EnableInterrupt(std::uint32_t board, std::uint32_t source, std::uint32_t dmaSelect,
                              ErrorCluster* cluster);
// Clears source from the board's enables (dmaSelect 0), or the DMA-done interrupt; the
// bridge's interrupt goes off once nothing is left enabled. A refused bridge call is
// reported as "Disable Interrupt ".
void DisableInterrupt(std::uint32_t board, std::uint32_t source, std::uint32_t dmaSelect,
                      ErrorCluster* cluster);

// One block of count words from the board's input data port into destination by DMA
// channel (0 or 1, by its low bit). A count whose byte count does not fit 32 bits, or
// words with nowhere to go, are refused before the library sees them; a refused or failed
// transfer is reported as "DMA Transfer ". One that fails, or has no board to come from,
// leaves the count words at destination zero-filled. Returns count, or 0 when no block
// arrived.
std::uint32_t TransferBlock(std::uint32_t board, std::int32_t channel, std::uint32_t count,
                            std::uint32_t* destination, ErrorCluster* cluster);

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
