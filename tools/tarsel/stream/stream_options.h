// What tarsel stream is asked to do, as its command line and the panel give it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarsel::tool {

struct StreamOptions {
    std::vector<int> boards;  // primary first; empty means board 1
    std::optional<double> seconds;
    std::optional<std::uint64_t> blocks;
    std::optional<std::uint64_t> samples;  // frames per board to record, then stop
    std::optional<double> rate;            // samples per second per channel to set
    // Words per board in each block: empty for the default, one for every board, or one
    // per board in board order.
    std::vector<std::uint32_t> blockWords;
    std::vector<unsigned> channels;
    std::string range;
    unsigned inputMode = 0;
    unsigned dataMode = 0;
    bool autocal = false;
    std::vector<std::string> logs;
    int dmaChannel = 0;
    double interval = 1.0;
    unsigned stallTimeouts = 2;
    bool force = false;      // log files that exist are overwritten
    bool keepGoing = false;  // after the writer's too-slow report, log on in the next file
    bool allowSkew = false;  // two boards whose blocks take different times
    bool quiet = false;      // only warnings and errors
};

}  // namespace tarsel::tool
