// The options of a reading command that say how a recording is read where its files do not
// tell: the block layout of a two-board file and the second board's settings.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tarsel::tool {

// How a two-board file is divided, when the frame counters cannot tell, and the second
// board's settings, which the header does not hold (a sidecar does).
struct LayoutOptions {
    std::vector<std::uint32_t> counts;  // empty, or {countA, countB}
    unsigned channelsB = 0;             // 0: not given
    std::optional<double> rangeB;       // volts
    std::optional<double> rateB;        // samples per second per channel
};

}  // namespace tarsel::tool
