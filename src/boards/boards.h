// The board registry: the table that discovery fills, the board model names, and the
// device slot of each board number.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/ovx_api.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::boards {

inline constexpr std::uint32_t kMaxBoards = 10;
inline constexpr std::uint16_t kTarselVendorId = 0x10B5;

struct BoardEntry {
    std::int32_t boardNumber;  // 1..10 in a recorded row, 0 in a cleared one
    std::uint8_t bus;          // 0xFF in a cleared row
    std::uint8_t slot;         // 0xFF in a cleared row
    DeviceKey key;             // as the search filled it; used to open the board
};

// Rows 0..boardCount-1 hold the boards of the last discovery; rows behind may hold
// leftovers of an earlier one and are never consulted.
extern BoardEntry BoardTable[kMaxBoards];
extern std::uint32_t boardCount;

struct BoardType {
    std::uint32_t key;  // subsystem ID, zero-extended
    const char* name;
};
inline constexpr std::uint32_t kBoardTypeSentinel = 0x4500;
// The model rows, then the sentinel's; kBoardTypeRows counts them all.
extern const BoardType BoardTypeTable[];
extern const std::size_t kBoardTypeRows;

// The model name for a subsystem ID; "Unknown" for any ID without a model row.
const char* LookupBoardType(std::uint16_t subsystemId);

// Opens the device object of board boardNumber (1..10) into its slot, when the last
// discovery found it; a number out of range is reported as "Invalid Board Number ", a
// refused open as "Get Handle ". False when either was reported.
bool OpenBoard(std::int32_t boardNumber, ErrorCluster* cluster);

// How closing a board's device object went: no slot for the handle ("Invalid Board
// Number ", nothing closed), closed, or refused by the library ("Close Handle ").
enum class BoardClose { kNoSlot, kClosed, kRefused };
BoardClose CloseBoard(std::uint32_t board, ErrorCluster* cluster);

}  // namespace tarsel::boards
