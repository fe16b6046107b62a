// The frame-counter checker: what the counter alone sees, and what it sees only with the
// board's own count of frames beside it (a whole multiple of 65,536 frames gone).
#include "stream_check.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarsel::stream {
namespace {

constexpr std::uint64_t kWrap = 65536;

// Frames first .. first + frames - 1 of a board with `channels` channels, as the board
// stamps them (the counter in bits 16-31, the channel in the sample bits).
std::vector<std::uint32_t> Frames(unsigned channels, std::uint64_t first, std::uint64_t frames) {
    std::vector<std::uint32_t> words;
    words.reserve(static_cast<std::size_t>(frames * channels));
    for (std::uint64_t f = first; f < first + frames; ++f) {
        for (unsigned c = 0; c < channels; ++c) {
            words.push_back(static_cast<std::uint32_t>((f & 0xFFFF) << 16) | c);
        }
    }
    return words;
}

void Append(std::vector<std::uint32_t>& to, const std::vector<std::uint32_t>& words) {
    to.insert(to.end(), words.begin(), words.end());
}

struct Damage {
    const char* name;
    std::uint64_t lostFrames;      // taken out after frame 1000
    std::uint64_t repeatedFrames;  // frames 1000.. given twice
    bool lostWord;                 // one word of frame 1000 taken out
    // What the counter alone says, and what it says with the board's count beside it.
    bool counterOk;
    std::uint64_t counterMissing;
    std::uint64_t anchoredMissing;
    std::uint64_t anchoredFaults;
};

class DamageTest : public ::testing::TestWithParam<Damage> {};

// A board made 3 x 65,536 + 2,000 frames from counter 65,000 on; the stream lost or
// repeated some. The board's count is given before the first word and after the last.
TEST_P(DamageTest, TheBoardsCountShowsWhatTheCounterCannot) {
    const Damage& d = GetParam();
    constexpr unsigned kChannels = 2;
    constexpr std::uint64_t kFirst = 65000;
    constexpr std::uint64_t kMade = 3 * kWrap + 2000;
    std::vector<std::uint32_t> words = Frames(kChannels, kFirst, 1000);
    if (d.repeatedFrames != 0) Append(words, Frames(kChannels, kFirst + 1000, d.repeatedFrames));
    std::vector<std::uint32_t> rest =
        Frames(kChannels, kFirst + 1000 + d.lostFrames, kMade - 1000 - d.lostFrames);
    if (d.lostWord) rest.erase(rest.begin());
    Append(words, rest);

    FrameChecker counterOnly(kChannels);
    counterOnly.Feed(words.data(), words.size());
    EXPECT_EQ(counterOnly.ok(), d.counterOk) << counterOnly.firstFault();
    EXPECT_EQ(counterOnly.missingFrames(), d.counterMissing);
    // A word missing from a frame is counted as a word, not as a frame.
    EXPECT_EQ(counterOnly.missingWords(), d.lostWord ? 1u : 0u);

    FrameChecker anchored(kChannels);
    anchored.At(kFirst);
    anchored.Feed(words.data(), words.size() / 2);
    anchored.Feed(words.data() + words.size() / 2, words.size() - words.size() / 2);
    anchored.At(kFirst + kMade);
    const bool intact = d.lostFrames == 0 && d.repeatedFrames == 0 && !d.lostWord;
    EXPECT_EQ(anchored.ok(), intact) << anchored.firstFault();
    EXPECT_EQ(anchored.missingFrames(), d.anchoredMissing);
    // What the counter reported is not reported again by the count at the end.
    EXPECT_EQ(anchored.faults(), d.anchoredFaults);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DamageTest,
    ::testing::Values(Damage{"Intact", 0, 0, false, true, 0, 0, 0},
                      Damage{"OneFrameLost", 1, 0, false, false, 1, 1, 1},
                      Damage{"ExactlyOneWrapLost", kWrap, 0, false, true, 0, kWrap, 1},
                      // The counter sees the 5, the board's count the rest.
                      Damage{"TwoWrapsAndFiveLost", 2 * kWrap + 5, 0, false, false, 5,
                             2 * kWrap + 5, 2},
                      Damage{"OneWrapRepeated", 0, kWrap, false, true, 0, 0, 1},
                      Damage{"OneWordLost", 0, 0, true, false, 0, 0, 1}),
    [](const ::testing::TestParamInfo<Damage>& param) { return std::string(param.param.name); });

// Two boards of four channels with the largest threshold: a board's half is 262,144 frames,
// four times round the counter. A whole block (a half of each board) vanishes: the
// counters run on as if nothing were missing, as a file alone shows it; with each block's
// place in the boards' streams the loss is found on both boards, to the frame.
TEST(BlockStreamCheckerTest, AVanishedHalfOf262144FramesIsFoundByTheBlocksPlaces) {
    constexpr unsigned kChannels = 4;
    constexpr std::uint64_t kHalfFrames = 262144;
    constexpr auto kPart = static_cast<std::uint32_t>(kHalfFrames * kChannels);
    constexpr std::uint64_t kStartB = 17;  // the second board's counter started apart
    BlockStreamChecker counterOnly(kChannels, kChannels, kPart, kPart);
    BlockStreamChecker anchored(kChannels, kChannels, kPart, kPart);
    for (std::uint64_t block = 0; block < 4; ++block) {
        if (block == 2) continue;  // made by the boards, never delivered
        const std::uint64_t frameA = block * kHalfFrames;
        const std::uint64_t frameB = kStartB + block * kHalfFrames;
        std::vector<std::uint32_t> words = Frames(kChannels, frameA, kHalfFrames);
        Append(words, Frames(kChannels, frameB, kHalfFrames));
        counterOnly.Feed(words.data(), words.size());
        anchored.At(frameA, frameB);
        anchored.Feed(words.data(), words.size());
    }
    EXPECT_TRUE(counterOnly.ok()) << counterOnly.firstFault();
    ASSERT_FALSE(anchored.ok());
    EXPECT_EQ(anchored.first().missingFrames(), kHalfFrames);
    EXPECT_EQ(anchored.second().missingFrames(), kHalfFrames);
    EXPECT_EQ(anchored.first().faults(), 1u);
    EXPECT_EQ(anchored.firstFault(), "first board, word " + std::to_string(2 * kPart) +
                                         ": frames 524288 to 786431 of the board missing, "
                                         "unseen by the counter");
}

// A block whose counter disagrees with its place: reported where it starts.
TEST(BlockStreamCheckerTest, ABlockWhoseCounterDisagreesWithItsPlaceIsAFault) {
    constexpr unsigned kChannels = 2;
    BlockStreamChecker checker(kChannels, 0, 64, 0);
    std::vector<std::uint32_t> words = Frames(kChannels, 0, 32);
    checker.At(0, 0);
    checker.Feed(words.data(), words.size());
    words = Frames(kChannels, 40, 32);  // said to begin frame 32
    checker.At(32, 0);
    checker.Feed(words.data(), words.size());
    ASSERT_FALSE(checker.ok());
    EXPECT_EQ(checker.first().faults(), 1u);
    EXPECT_EQ(checker.firstFault(), "first board, word 64: frame 40 where frame 32 was due");
}

// A recording's time at its sample rate gives the frames it should cover, within the
// clock's tolerance: a wrap's worth short is found, a few frames off are not.
TEST(FrameCheckerTest, ExpectFramesFindsAWrapMissingWithinTheClocksTolerance) {
    constexpr unsigned kChannels = 3;
    const std::vector<std::uint32_t> intact = Frames(kChannels, 0, 10000);
    std::vector<std::uint32_t> holed = Frames(kChannels, 0, 5000);
    Append(holed, Frames(kChannels, 5000 + kWrap, 5000));  // the counter runs on
    struct Case {
        const std::vector<std::uint32_t>* words;
        std::uint64_t timed;  // frames that the recording's time says were made
        bool ok;
        std::uint64_t missing;
    };
    for (const Case c :
         {Case{&intact, 10040, true, 0}, Case{&intact, 9960, true, 0},
          Case{&intact, 9000, false, 0}, Case{&holed, 10000 + kWrap + 40, false, kWrap + 40},
          Case{&holed, 10000 + kWrap - 40, false, kWrap - 40}}) {
        FrameChecker withTime(kChannels);
        withTime.Feed(c.words->data(), c.words->size());
        ASSERT_TRUE(withTime.ok()) << "the counter alone sees no loss";
        withTime.ExpectFrames(c.timed, 100);
        EXPECT_EQ(withTime.ok(), c.ok) << c.timed << ": " << withTime.firstFault();
        EXPECT_EQ(withTime.missingFrames(), c.missing) << c.timed;
    }
}

// A stream that a FIFO gives oldest first never goes back: a jump of half the counter's
// period or more is frames lost ahead, not words come again, when the checker is told so.
TEST(FrameCheckerTest, AStreamThatCannotGoBackCountsEveryJumpAhead) {
    constexpr unsigned kChannels = 4;
    for (const std::uint64_t jump : {100ull, 32767ull, 32768ull, 40000ull, 65534ull}) {
        SCOPED_TRACE(jump);
        std::vector<std::uint32_t> words = Frames(kChannels, 0, 1000);
        Append(words, Frames(kChannels, 1000 + jump, 1000));
        FrameChecker ahead(kChannels, true);
        ahead.Feed(words.data(), words.size());
        EXPECT_EQ(ahead.missingFrames(), jump);
        EXPECT_EQ(ahead.faults(), 1u);
        FrameChecker either(kChannels);
        either.Feed(words.data(), words.size());
        EXPECT_EQ(either.missingFrames(), jump < 32768 ? jump : 0);
    }
}

}  // namespace
}  // namespace tarsel::stream
