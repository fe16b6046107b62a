// The board registry: the table that discovery fills, the board model names, and the
// device slot of each board number.
#pragma once

#include <cstdint>

#include "device/ovx_api.h"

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
inline constexpr std::size_t kBoardTypeRows = 43;
extern const BoardType BoardTypeTable[kBoardTypeRows];

// The model name for a subsystem ID; "Unknown" for any ID without a model row.
const char* LookupBoardType(std::uint16_t subsystemId);

}  // namespace tarsel::boards
