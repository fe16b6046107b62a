// The frame-counter rule: the sample plan and the detector.
#include "frame_rule.h"

#include "stream_check.h"

namespace tarsel::stream {

std::vector<Window> SamplePlan(std::uint64_t words) {
    if (words == 0) return {};
    if (words <= kWindowWords * kSampleWindows) return {{0, words}};
    std::vector<Window> plan;
    const std::uint64_t last = words - kWindowWords;
    for (std::size_t i = 0; i < kSampleWindows; ++i) {
        plan.push_back({last * i / (kSampleWindows - 1), kWindowWords});
    }
    return plan;
}

void CounterDetector::Look(std::uint64_t first, const std::uint32_t* words, std::size_t count) {
    // Runs of one counter value. The window's first run may have begun before it and its
    // last may go on after it, so only the runs between them are weighed; a frame counts
    // as counting on when it is no longer than a frame can be and the next run's value is
    // one more (or further ahead, below). A chain of kMinChain or more such frames, all of
    // one length, is evidence.
    std::size_t i = 0;
    while (i < count && FrameOf(words[i]) == FrameOf(words[0])) ++i;
    unsigned chainLength = 0;  // frame length of the chain being followed
    std::uint64_t chain = 0;   // frames in it
    std::uint64_t chainStart = 0;
    auto endChain = [&] {
        if (chain >= kMinChain) {
            counting_[chainLength] += chain;
            if (!started_[chainLength]) {
                started_[chainLength] = true;
                firstStart_[chainLength] = chainStart;
            }
        }
        chain = 0;
        chainLength = 0;
    };
    while (i < count) {
        const std::size_t start = i;
        const std::uint16_t value = FrameOf(words[i]);
        while (i < count && FrameOf(words[i]) == value) ++i;
        if (i == count) break;  // the window's last run: its length is not known
        const std::uint64_t length = i - start;
        const auto ahead = static_cast<std::uint16_t>(FrameOf(words[i]) - value);
        // Frames of two words or more may also jump ahead (the board's buffer lost frames
        // between them): random words hardly ever repeat a value, so runs of one length
        // that all move forward are counters too. Frames of one word must count by one.
        const bool counting = length <= kMaxFrameWords &&
                              (ahead == 1 || (length >= 2 && ahead != 0 && ahead < 0x8000));
        if (counting && length == chainLength) {
            ++chain;
            continue;
        }
        endChain();
        if (counting) {
            chainLength = static_cast<unsigned>(length);
            chain = 1;
            chainStart = first + start;
        }
    }
    endChain();
}

CounterVerdict CounterDetector::Verdict() const {
    CounterVerdict verdict;
    unsigned best = 0;
    for (unsigned length = 1; length <= kMaxFrameWords; ++length) {
        if (best == 0 || counting_[length] > counting_[best]) best = length;
    }
    if (counting_[best] < kMinCountingFrames) return verdict;
    verdict.counters = true;
    verdict.frameWords = best;
    verdict.phase = firstStart_[best] % best;
    verdict.countingFrames = counting_[best];
    verdict.start = firstStart_[best];
    return verdict;
}

CounterVerdict DetectCounters(const std::uint32_t* words, std::size_t count) {
    CounterDetector detector;
    for (const Window& window : SamplePlan(count)) {
        detector.Look(window.first, words + window.first, static_cast<std::size_t>(window.count));
    }
    return detector.Verdict();
}

}  // namespace tarsel::stream
