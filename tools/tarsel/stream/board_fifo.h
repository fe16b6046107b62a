// The depth of a board's input FIFO as far as the tool can know it: a simulated board's
// from the simulator's configuration, any other board's as the tool assumes it.
#pragma once

#include <cstdint>

#include "base/listing.h"

namespace tarsel::tool {

// What the tool takes a board's FIFO to hold where nothing tells it: the depth of the
// simulated board's FIFO by default, the smallest the tool knows a board to have.
inline constexpr std::uint32_t kAssumedFifoWords = 262144;

struct FifoDepth {
    std::uint32_t words = kAssumedFifoWords;
    bool known = false;  // read from the simulator's configuration, not assumed
};

// The FIFO of a board as the listing names it (by its bus and slot).
FifoDepth BoardFifo(const ListedBoard& board);

}  // namespace tarsel::tool
