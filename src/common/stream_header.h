// The log file's stream header: the 40 bytes at the start of every log file, ten
// little-endian 32-bit words, and what its fields say of the sample words behind it. The
// driver writes it and the tool reads it through this one type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/little_endian.h"

namespace tarsel {

inline constexpr std::uint32_t kStreamSignature = 962016;  // 0x000EADE0
inline constexpr std::uint32_t kSampleBits = 14;
inline constexpr std::size_t kStreamHeaderWords = 10;
inline constexpr std::size_t kStreamHeaderBytes = 4 * kStreamHeaderWords;
// A sample of +8192 counts would be the full range; volts = counts x range / 8192.
inline constexpr double kFullScaleCounts = 8192.0;

// The ten words in file order.
struct StreamHeader {
    std::uint32_t signature = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t channelCount = 0;
    std::uint32_t sampleBits = 0;
    std::uint32_t rangeWhole = 0;
    std::uint32_t rangeThousandths = 0;
    std::uint32_t reserved1 = 0;
    std::uint32_t controlBit6 = 0;
    std::uint32_t dataModeBit = 0;
    std::uint32_t reserved2 = 0;

    double RangeVolts() const { return rangeWhole + rangeThousandths / 1000.0; }
};
static_assert(sizeof(StreamHeader) == kStreamHeaderBytes);

inline void EncodeStreamHeader(const StreamHeader& h, unsigned char* bytes) {
    const std::uint32_t words[kStreamHeaderWords] = {
        h.signature,        h.sampleRate, h.channelCount, h.sampleBits,  h.rangeWhole,
        h.rangeThousandths, h.reserved1,  h.controlBit6,  h.dataModeBit, h.reserved2};
    for (std::size_t i = 0; i < kStreamHeaderWords; ++i) le::StoreLE32(bytes + 4 * i, words[i]);
}

inline StreamHeader DecodeStreamHeader(const unsigned char* bytes) {
    StreamHeader h;
    std::uint32_t* words[kStreamHeaderWords] = {
        &h.signature,        &h.sampleRate, &h.channelCount, &h.sampleBits,  &h.rangeWhole,
        &h.rangeThousandths, &h.reserved1,  &h.controlBit6,  &h.dataModeBit, &h.reserved2};
    for (std::size_t i = 0; i < kStreamHeaderWords; ++i) *words[i] = le::LoadLE32(bytes + 4 * i);
    return h;
}

}  // namespace tarsel
