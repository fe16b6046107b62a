// Noise made from its table of steps gives the words the noise formula gives one at a time,
// bit for bit, eight words at a time and one at a time: amplitudes whose samples step
// often, seldom or not at all, clipped ones, seeds, every channel count with noise at every
// place beside other signals, frames far on, pieces that begin and end inside frames, and
// the frames whose hash lies at a step of the sample or right beside it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim_signals.h"

namespace {

using tarsel::sim::SampleAt;
using tarsel::sim::SampleTables;
using tarsel::sim::SampleWord;
using tarsel::sim::SignalConfig;
using tarsel::sim::SignalKind;

constexpr double kRateHz = 100'000;

struct NoiseCase {
    const char* name;
    double amplitude;
    double offset;
    std::uint32_t seed;
};

// Amplitudes whose steps are wide and narrow (the board's whole range), on rounding edges
// (half counts), clipped at either end, none at all, and one far beyond what a board takes
// whose steps crowd many to a bucket.
const NoiseCase kNoise[] = {
    {"default", 1000, 0, 4},
    {"whole range", 8192, 0, 0},
    {"half counts", 3000.5, 0.5, 0xFFFFFFFF},
    {"under one count", 0.4, -0.5, 17},
    {"clipped high", 8192, 8000, 5},
    {"clipped low", 6000, -8192, 6},
    {"none", 0, -3, 7},
    {"crowded", 1e9, 100, 8},
};

// The frames' channels: every count, with noise first, last, between others and alone.
struct Layout {
    std::vector<int> list;
    std::vector<SignalKind> kinds;
};
const Layout kLayouts[] = {
    {{2}, {SignalKind::Noise}},
    {{0, 3}, {SignalKind::Sine, SignalKind::Noise}},
    {{1, 2, 3}, {SignalKind::Noise, SignalKind::Triangle, SignalKind::Noise}},
    {{0, 1, 2, 3}, {SignalKind::Square, SignalKind::Noise, SignalKind::Constant, SignalKind::Sine}},
};

const std::uint64_t kStartFrames[] = {0, 123'457, (std::uint64_t{1} << 37) + 5};

// Lengths that start and end pieces inside frames, some below and some above a vector's
// eight frames, and a long one.
const std::size_t kPieces[] = {1, 6, 300, 4097, 9, 25'000, 2, 257};

std::array<SignalConfig, 4> Signals(const NoiseCase& noise, const Layout& layout) {
    std::array<SignalConfig, 4> signals{};
    for (std::size_t p = 0; p < layout.list.size(); ++p) {
        SignalConfig& s = signals[static_cast<std::size_t>(layout.list[p])];
        s.kind = layout.kinds[p];
        if (s.kind == SignalKind::Noise) {
            s.amplitude = noise.amplitude;
            s.offset = noise.offset;
            s.seed = noise.seed + static_cast<std::uint32_t>(p);
        }
    }
    return signals;
}

TEST(NoiseTable, GivesTheWordsOfTheFormula) {
    for (const NoiseCase& noise : kNoise) {
        for (const Layout& layout : kLayouts) {
            const std::array<SignalConfig, 4> signals = Signals(noise, layout);
            std::array<int, 4> list{};
            for (std::size_t p = 0; p < layout.list.size(); ++p) list[p] = layout.list[p];
            const auto channels = static_cast<int>(layout.list.size());
            for (const bool vectors : {true, false}) {
                for (const std::uint64_t start : kStartFrames) {
                    SampleTables tables;
                    tables.UseVectors(vectors);
                    std::uint64_t frame = start;
                    int position = 0;
                    std::vector<std::uint32_t> words;
                    for (const std::size_t piece : kPieces) {
                        const std::size_t at = words.size();
                        words.resize(at + piece);
                        tables.Make(signals, list, channels, kRateHz, frame, position,
                                    words.data() + at, piece);
                    }
                    const std::string where = std::string(noise.name) + ", " +
                                              std::to_string(channels) + " channels, " +
                                              (vectors ? "vectors" : "one at a time") +
                                              ", from frame " + std::to_string(start);
                    ASSERT_EQ(frame, start + words.size() / layout.list.size()) << where;
                    for (std::size_t i = 0; i < words.size(); ++i) {
                        const std::uint64_t f = start + i / layout.list.size();
                        const int channel = layout.list[i % layout.list.size()];
                        const std::uint32_t expected =
                            SampleWord(f, SampleAt(signals[static_cast<std::size_t>(channel)],
                                                   channel, f, kRateHz));
                        ASSERT_EQ(words[i], expected)
                            << where << ": word " << i << " (channel " << channel << ")";
                    }
                }
            }
        }
    }
}

// The noise of a frame is the sample of the top 53 bits of a splitmix64 hash of the frame,
// the seed and the channel. Undoing the hash gives the frame whose hash is a chosen value.
std::uint64_t Inverse(std::uint64_t odd) {
    std::uint64_t inverse = odd;  // right in 3 bits; each round doubles them
    for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
    return inverse;
}

std::uint64_t UndoShiftXor(std::uint64_t x, int shift) {
    std::uint64_t y = x;
    for (int s = shift; s < 64; s += shift) y ^= x >> s;
    return y;
}

std::uint64_t FrameOfValue(std::uint64_t value, std::uint32_t seed, int channel) {
    std::uint64_t x = UndoShiftXor(value << 11, 31);
    x = UndoShiftXor(x * Inverse(0x94D049BB133111EBull), 27);
    x = UndoShiftXor(x * Inverse(0xBF58476D1CE4E5B9ull), 30);
    x -= 0x9E3779B97F4A7C15ull;
    return x ^ (std::uint64_t{seed} << 40) ^ (static_cast<std::uint64_t>(channel) << 56);
}

TEST(NoiseTable, GivesTheFormulasWordsAtTheSamplesSteps) {
    constexpr int kChannel = 1;
    constexpr std::uint64_t kValues = std::uint64_t{1} << 53;
    for (const NoiseCase& noise : kNoise) {
        SignalConfig signal{SignalKind::Noise, noise.amplitude, 0, noise.offset, noise.seed};
        const auto sampleOf = [&](std::uint64_t value) {
            return SampleAt(signal, kChannel, FrameOfValue(value, noise.seed, kChannel), kRateHz);
        };
        ASSERT_EQ(FrameOfValue(12345, 0, 0) ^ FrameOfValue(12345, 7, 3),
                  (std::uint64_t{7} << 40) ^ (std::uint64_t{3} << 56));
        std::array<SignalConfig, 4> signals{};
        signals[kChannel] = signal;
        std::array<SampleTables, 2> tables;  // eight words at a time, and one
        tables[1].UseVectors(false);
        // Some 64 steps spread over the values: from each start, the first value whose sample
        // is another, found by halving.
        int steps = 0;
        for (std::uint64_t start = 0; start < kValues; start += kValues / 64) {
            std::uint64_t same = start;
            std::uint64_t other = kValues - 1;
            if (sampleOf(other) == sampleOf(same)) continue;
            while (other - same > 1) {
                const std::uint64_t middle = same + (other - same) / 2;
                (sampleOf(middle) == sampleOf(start) ? same : other) = middle;
            }
            ++steps;
            for (const std::uint64_t value : {other - 1, other, other + 1}) {
                // The frame in the middle of a vector's eight, and of a word-by-word stretch.
                const std::uint64_t at = FrameOfValue(value, noise.seed, kChannel);
                for (std::size_t t = 0; t < tables.size(); ++t) {
                    std::uint64_t frame = at - 3;
                    int position = 0;
                    std::array<std::uint32_t, 16> words{};
                    tables[t].Make(signals, {kChannel}, 1, kRateHz, frame, position, words.data(),
                                   words.size());
                    ASSERT_EQ(words[3], SampleWord(at, sampleOf(value)))
                        << noise.name << ", value " << value << ", "
                        << (t == 0 ? "vectors" : "one at a time");
                }
            }
        }
        EXPECT_EQ(steps > 0, noise.amplitude > 0) << noise.name;
    }
}

}  // namespace
