// Checks a stream of sample words from one simulated board: bits 16-31 of each word carry
// a frame counter that counts up by one per frame (one word per enabled channel), so any
// word lost, repeated or reordered on the way shows as a break in the counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarsel::stream {

inline std::uint16_t FrameOf(std::uint32_t word) { return static_cast<std::uint16_t>(word >> 16); }
// The 14-bit sample, sign-extended, as the board stores it in bits 0-15.
inline std::int16_t SampleOf(std::uint32_t word) { return static_cast<std::int16_t>(word & 0xFFFF); }

// Feed the words of one board in order, in pieces of any size. A frame is a run of words
// with one counter value; each run must hold exactly `channels` words (the first and the
// last run of the stream may be partial) and each run's counter must follow the one
// before it (modulo 65536).
class FrameChecker {
public:
    explicit FrameChecker(unsigned channels);

    void Feed(const std::uint32_t* words, std::size_t count);
    // Ends the stream: the last run may be partial.
    bool ok() const { return faults_ == 0; }
    std::uint64_t words() const { return words_; }
    std::uint64_t frames() const { return frames_; }
    std::uint64_t faults() const { return faults_; }
    // Frames missing where the counter jumped ahead.
    std::uint64_t missingFrames() const { return missingFrames_; }
    std::uint16_t firstFrame() const { return firstFrame_; }
    std::uint16_t lastFrame() const { return current_; }
    // Where and how the stream first broke, empty while ok().
    const std::string& firstFault() const { return firstFault_; }

private:
    void Fault(const std::string& what);

    unsigned channels_;
    std::uint64_t words_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t faults_ = 0;
    std::uint64_t missingFrames_ = 0;
    std::uint16_t firstFrame_ = 0;
    std::uint16_t current_ = 0;
    unsigned run_ = 0;
    bool firstRun_ = true;
    std::string firstFault_;
};

// A two-board stream: each block is countA words of the first board followed by countB
// words of the second; one checker per board. With countB 0 it is a one-board stream.
class BlockStreamChecker {
public:
    BlockStreamChecker(unsigned channelsA, unsigned channelsB, std::uint32_t countA,
                       std::uint32_t countB);
    void Feed(const std::uint32_t* words, std::size_t count);
    bool ok() const { return a_.ok() && b_.ok(); }
    const FrameChecker& first() const { return a_; }
    const FrameChecker& second() const { return b_; }
    std::string firstFault() const;

private:
    FrameChecker a_;
    FrameChecker b_;
    std::uint32_t countA_;
    std::uint32_t countB_;
    std::uint64_t position_ = 0;  // word position within the current block
};

}  // namespace tarsel::stream
