// The one rule for "these words carry frame counters": used by the live check of
// `tarsel stream` and by every reader of recordings (info, plot, export, annotate, the
// layout of two-board files), and mirrored by the Python package's _frames.py. The cases
// in tests/data/frame_rule_cases.json hold the two to each other.
//
// A simulated board stamps every word with its frame counter in bits 16-31: a frame is a
// run of one counter value, one word per channel, and each frame's value is one more than
// the one before (modulo 65536). The rule looks for that shape and nothing else: whole runs
// of one length (1 to 4 words) whose values count on by one, kMinChain such frames in a
// row; frames of two words or more may jump ahead instead (a board whose buffer overflows
// between blocks of one frame). Words that carry no counter cannot make that shape: random
// bits count on by one only by chance (1 in 65,536 per frame, eight in a row never) and
// hardly ever repeat a value (so never make runs of two words or more), a real board's
// sign extension in those bits holds two values that move forward at most once in a row, a
// channel tag cycles through at most a few values (seven steps in a row at most for
// eight), and zeros are one run. Damage in the words (a gap, a
// frame cut short, a block of zeros that a failed transfer leaves) breaks the shape only
// where it is, so the rule looks at windows spread through the whole stream, the start
// included, and finds the counters wherever they run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsel::stream {

inline constexpr std::uint64_t kCounterPeriod = 65536;
// The sample the readers take: up to kSampleWindows windows of kWindowWords words.
inline constexpr std::uint64_t kWindowWords = 4096;
inline constexpr std::size_t kSampleWindows = 16;
// Frames in a row that must be seen counting on (each whole, each followed by the next
// counter value) before they are weighed; shorter chains are ignored.
inline constexpr std::uint64_t kMinChain = 8;
// Frames in such chains that the sample must hold before words are taken to carry counters.
inline constexpr std::uint64_t kMinCountingFrames = kMinChain;
// The longest frame a board makes: one word per channel.
inline constexpr unsigned kMaxFrameWords = 4;

// A stretch of a board's stream: `count` words from its word `first`.
struct Window {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// The windows to look at in a stream of `words` words: the whole stream when it is short,
// else kSampleWindows windows of kWindowWords words, the first at the start, the last at
// the end, the rest evenly between them, in order.
std::vector<Window> SamplePlan(std::uint64_t words);

struct CounterVerdict {
    bool counters = false;
    // Words per frame that the counters show (what the board had enabled); 0 without
    // counters.
    unsigned frameWords = 0;
    // Words of the stream before its first whole frame (below frameWords): the end of a
    // frame cut off at the start. 0 without counters.
    std::uint64_t phase = 0;
    // Frames seen counting on, for frameWords.
    std::uint64_t countingFrames = 0;
    // The stream position of the first frame seen counting on (in a chain of them): where
    // the counters run on, past whatever damage comes before.
    std::uint64_t start = 0;

    // Counters with one word per channel of a layout of `channels`.
    bool Fit(unsigned channels) const { return counters && frameWords == channels; }
};

// Give it the windows of a stream in order of position, each whole, then ask for the
// verdict.
class CounterDetector {
public:
    // The words [first, first + count) of the stream.
    void Look(std::uint64_t first, const std::uint32_t* words, std::size_t count);
    CounterVerdict Verdict() const;

private:
    // For each frame length 1 to 4: frames seen counting on, and the stream position of
    // the first such frame.
    std::array<std::uint64_t, kMaxFrameWords + 1> counting_{};
    std::array<std::uint64_t, kMaxFrameWords + 1> firstStart_{};
    std::array<bool, kMaxFrameWords + 1> started_{};
};

// The rule over words held in memory: the sample windows of SamplePlan looked at.
CounterVerdict DetectCounters(const std::uint32_t* words, std::size_t count);

}  // namespace tarsel::stream
