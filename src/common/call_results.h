// What a caller of the driver plans around besides its reports' texts (common/messages.h):
// the results its calls return, and how long its calls wait and sleep.
#pragma once

#include <cstdint>

namespace tarsel::calls {

// Tarsel_Autocal: the board's status bit once it has finished, or one of these.
inline constexpr std::int32_t kAutocalEventFailed = 85;  // 0x55
inline constexpr std::int32_t kAutocalTimedOut = 170;    // 0xAA
// How long Tarsel_Autocal waits for the board to finish.
inline constexpr std::uint32_t kAutocalWaitMs = 10'000;

// How long one call of the transfer waits for the buffer-threshold interrupt before it
// returns with no block.
inline constexpr std::uint32_t kInterruptWaitMs = 5000;
// How long the transfer sleeps after each block it moved.
inline constexpr std::uint32_t kAfterBlockSleepMs = 5;

}  // namespace tarsel::calls
