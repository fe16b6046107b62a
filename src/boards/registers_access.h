// The one place where a board handle becomes the board's device object.
#pragma once

#include <cstdint>

#include "device/ovx_api.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::boards {

// One device object per board number 1..10 (index n - 1).
extern DeviceObject DeviceSlot[];

// The slot of board handle board (1..10). A handle outside that range has no slot:
// "Invalid Board Number " with code -1 goes into the cluster (when there is one) and the
// result is nullptr, so the device library is never called with it.
DeviceObject* SlotFor(std::uint32_t board, ErrorCluster* cluster);

// One register read. False when there was no value to read: the handle has no slot
// ("Invalid Board Number ") or the library refused the read ("Read Local32 "); value is
// then what the library left in it.
bool ReadRegister(std::uint32_t board, ErrorCluster* cluster, std::uint32_t offset,
                  std::uint32_t& value);
// The same read as a value: 0 when there was none, reported as ReadRegister reports it.
std::uint32_t ReadRegisterOrZero(std::uint32_t board, ErrorCluster* cluster, std::uint32_t offset);
// One register write. A handle without a slot is reported as "Invalid Board Number ", a
// write the library refused as "Write Local32 "; true when the library took it.
bool WriteRegister(std::uint32_t board, ErrorCluster* cluster, std::uint32_t offset,
                   std::uint32_t value);

}  // namespace tarsel::boards
