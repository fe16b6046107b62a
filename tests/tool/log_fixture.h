// Log files made by hand for the tests: a header and words that carry a frame counter in
// bits 16-31 and a sample that names the board, channel and frame it belongs to.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "common/little_endian.h"
#include "readers/logfile.h"

namespace tarsel::test {

inline logfile::Header FixtureHeader(std::uint32_t rate, std::uint32_t channels,
                                     std::uint32_t rangeWhole = 2,
                                     std::uint32_t rangeThousandths = 500) {
    logfile::Header h;
    h.signature = logfile::kSignature;
    h.sampleRate = rate;
    h.channelCount = channels;
    h.sampleBits = 14;
    h.rangeWhole = rangeWhole;
    h.rangeThousandths = rangeThousandths;
    return h;
}

// A sample that tells where it came from: board x 1000 + channel x 100 + frame % 100.
inline std::int16_t FixtureSample(int board, unsigned channel, std::uint64_t frame) {
    return static_cast<std::int16_t>(board * 1000 + static_cast<int>(channel) * 100 +
                                     static_cast<int>(frame % 100));
}

inline std::uint32_t Word(std::uint64_t frame, std::int16_t sample) {
    return static_cast<std::uint32_t>(frame & 0xFFFF) << 16 | static_cast<std::uint16_t>(sample);
}

// One board's stream from frame first on, words long.
inline std::vector<std::uint32_t> BoardStream(int board, unsigned channels, std::uint64_t first,
                                              std::uint64_t words) {
    std::vector<std::uint32_t> out;
    for (std::uint64_t i = 0; i < words; ++i) {
        const std::uint64_t frame = first + i / channels;
        out.push_back(
            Word(frame, FixtureSample(board, static_cast<unsigned>(i % channels), frame)));
    }
    return out;
}

// Blocks of countA words of board 1 then countB words of board 2; board 2 starts at frame
// firstB.
inline std::vector<std::uint32_t> TwoBoardStream(unsigned channelsA, unsigned channelsB,
                                                 std::uint32_t countA, std::uint32_t countB,
                                                 std::uint64_t firstB, std::uint64_t blocks) {
    const auto a = BoardStream(1, channelsA, 0, countA * blocks);
    const auto b = BoardStream(2, channelsB, firstB, countB * blocks);
    std::vector<std::uint32_t> out;
    for (std::size_t k = 0; k < blocks; ++k) {
        const auto ia = static_cast<std::ptrdiff_t>(k * countA);
        const auto ib = static_cast<std::ptrdiff_t>(k * countB);
        out.insert(out.end(), a.begin() + ia, a.begin() + ia + countA);
        out.insert(out.end(), b.begin() + ib, b.begin() + ib + countB);
    }
    return out;
}

inline void WriteLogFile(const std::string& path, const logfile::Header& header,
                         const std::vector<std::uint32_t>& words) {
    unsigned char bytes[logfile::kHeaderBytes];
    EncodeStreamHeader(header, bytes);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    for (std::uint32_t w : words) {
        unsigned char word[4];
        le::StoreLE32(word, w);
        out.write(reinterpret_cast<const char*>(word), sizeof word);
    }
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace tarsel::test
