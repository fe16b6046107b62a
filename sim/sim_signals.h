// Test signals: the 14-bit sample a channel shows at a given frame.
#pragma once

#include <cstdint>

#include "sim_config.h"

namespace tarsel::sim {

inline constexpr int kSampleMin = -8192;
inline constexpr int kSampleMax = 8191;

// The sample of signal at frame (time frame / rateHz), rounded and clipped to the 14-bit
// range. Noise depends only on the seed, the channel and the frame, so runs repeat.
std::int16_t SampleAt(const SignalConfig& signal, int channel, std::uint64_t frame, double rateHz);

// A sample word: the sample sign-extended to 16 bits in bits 0-15, the frame counter
// (modulo 65536) in bits 16-31.
inline std::uint32_t SampleWord(std::uint64_t frame, std::int16_t sample) {
    return (static_cast<std::uint32_t>(frame & 0xFFFF) << 16) | static_cast<std::uint16_t>(sample);
}

}  // namespace tarsel::sim
