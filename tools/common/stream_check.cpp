// The frame-counter checker for word streams.
#include "stream_check.h"

namespace tarsel::stream {

FrameChecker::FrameChecker(unsigned channels) : channels_(channels == 0 ? 1 : channels) {}

void FrameChecker::Fault(const std::string& what) {
    if (faults_ == 0) firstFault_ = "word " + std::to_string(words_) + ": " + what;
    ++faults_;
}

void FrameChecker::Feed(const std::uint32_t* words, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t frame = FrameOf(words[i]);
        if (words_ == 0) {
            firstFrame_ = current_ = frame;
            run_ = 1;
            frames_ = 1;
        } else if (frame == current_) {
            if (++run_ > channels_) {
                Fault("frame " + std::to_string(frame) + " has more than " +
                      std::to_string(channels_) + " words");
            }
        } else {
            const std::uint16_t expected = static_cast<std::uint16_t>(current_ + 1);
            if (run_ != channels_ && !firstRun_) {
                Fault("frame " + std::to_string(current_) + " has " + std::to_string(run_) +
                      " of " + std::to_string(channels_) + " words");
            }
            if (frame != expected) {
                const auto ahead = static_cast<std::uint16_t>(frame - expected);
                if (ahead < 0x8000) missingFrames_ += ahead;
                Fault("frame " + std::to_string(frame) + " follows frame " +
                      std::to_string(current_));
            }
            current_ = frame;
            run_ = 1;
            firstRun_ = false;
            ++frames_;
        }
        ++words_;
    }
}

BlockStreamChecker::BlockStreamChecker(unsigned channelsA, unsigned channelsB,
                                       std::uint32_t countA, std::uint32_t countB)
    : a_(channelsA), b_(channelsB), countA_(countA), countB_(countB) {}

void BlockStreamChecker::Feed(const std::uint32_t* words, std::size_t count) {
    const std::uint64_t block = static_cast<std::uint64_t>(countA_) + countB_;
    std::size_t done = 0;
    while (done < count) {
        if (block == 0 || countB_ == 0) {
            a_.Feed(words + done, count - done);
            return;
        }
        const bool inA = position_ < countA_;
        const std::uint64_t left = inA ? countA_ - position_ : block - position_;
        const std::size_t take = static_cast<std::size_t>(
            left < static_cast<std::uint64_t>(count - done) ? left : count - done);
        (inA ? a_ : b_).Feed(words + done, take);
        done += take;
        position_ = (position_ + take) % block;
    }
}

std::string BlockStreamChecker::firstFault() const {
    if (!a_.ok()) return "first board, " + a_.firstFault();
    if (!b_.ok()) return "second board, " + b_.firstFault();
    return {};
}

}  // namespace tarsel::stream
