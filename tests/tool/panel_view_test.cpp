// The panel's view arithmetic: history across blocks and breaks, the trigger's window,
// min/max columns, measurements and the spectrum.
#include "panel/panel_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using namespace tarsel::tool::panel;

constexpr double kPi = 3.14159265358979323846;

// Words of `frames` frames of `channels` inputs; input c of frame f holds sample(c, f).
template <typename Sample>
std::vector<std::uint32_t> Words(unsigned channels, std::size_t frames, Sample sample) {
    std::vector<std::uint32_t> words;
    for (std::size_t f = 0; f < frames; ++f) {
        for (unsigned c = 0; c < channels; ++c) {
            const auto s = static_cast<std::int16_t>(sample(c, f));
            words.push_back((static_cast<std::uint32_t>(f & 0xFFFF) << 16) |
                            static_cast<std::uint16_t>(s));
        }
    }
    return words;
}

double Sine(double amplitude, double cycles, std::size_t f) {
    return amplitude * std::sin(2 * kPi * cycles * static_cast<double>(f));
}

TEST(PanelViewTest, BlocksThatEndInsideAFrameGoOnWithItsNextInput) {
    const auto words = Words(3, 100, [](unsigned c, std::size_t f) { return c * 1000 + f; });
    for (std::size_t chunk : {1u, 4u, 7u, 300u}) {
        InputHistory history(3, 256);
        for (std::size_t at = 0; at < words.size(); at += chunk) {
            history.Push(words.data() + at, std::min(chunk, words.size() - at));
        }
        ASSERT_EQ(history.end(), 100u) << chunk;
        for (std::uint64_t f = 0; f < 100; ++f) {
            for (unsigned c = 0; c < 3; ++c) ASSERT_EQ(history.At(c, f), c * 1000 + f) << chunk;
        }
    }
}

TEST(PanelViewTest, NoWindowSpansABreakOrMoreThanIsHeld) {
    InputHistory history(1, 64);
    const auto words = Words(1, 100, [](unsigned, std::size_t f) { return f; });
    history.Push(words.data(), 100);
    EXPECT_EQ(history.begin(), 36u);  // only 64 frames are held
    EXPECT_EQ(WindowStart(history, 64, {}), std::optional<std::uint64_t>(36));
    EXPECT_EQ(WindowStart(history, 65, {}), std::nullopt);
    history.Break();
    history.Push(words.data(), 10);
    EXPECT_EQ(WindowStart(history, 11, {}), std::nullopt);
    EXPECT_EQ(WindowStart(history, 10, {}), std::optional<std::uint64_t>(100));
}

TEST(PanelViewTest, TheTriggerTakesTheLatestEdgeThatLeavesAWholeWindow) {
    // A sine of period 40 frames, amplitude 1000: rising through 0 at multiples of 40.
    InputHistory history(1, 1024);
    const auto words =
        Words(1, 400, [](unsigned, std::size_t f) { return std::lround(Sine(1000, 1.0 / 40, f)); });
    history.Push(words.data(), words.size());
    TriggerSettings rising{true, 0, 0, true, true};
    TriggerSettings falling{true, 0, 0, false, true};
    TriggerSettings high{true, 0, 2000, true, true};  // a level never reached
    TriggerSettings highAuto = high;
    highAuto.normal = false;
    // Rising edges (the frame before below 0, this one at or above) are at f = 40k: the
    // latest with a whole window of 100 frames before frame 400 is 280. Falling ones are
    // half a period on, near 40k + 20.
    EXPECT_EQ(WindowStart(history, 100, rising), std::optional<std::uint64_t>(280));
    const auto down = WindowStart(history, 100, falling);
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(*down % 40, 20u);
    EXPECT_LE(*down + 100, 400u);
    EXPECT_GT(*down + 100 + 40, 400u);
    EXPECT_EQ(WindowStart(history, 100, high), std::nullopt);
    EXPECT_EQ(WindowStart(history, 100, highAuto), std::optional<std::uint64_t>(300));
    EXPECT_EQ(WindowStart(history, 50, {}), std::optional<std::uint64_t>(350));

    // The trigger point placed inside the window: the edge at 360 (the latest with 40
    // frames after it) is `pre` frames in, with the frames before it shown.
    bool edge = false;
    TriggerSettings middle = rising;
    middle.pre = 60;
    EXPECT_EQ(WindowStart(history, 100, middle, &edge), std::optional<std::uint64_t>(300));
    EXPECT_TRUE(edge);
    // An edge too near the start to have its frames before it held is not taken.
    middle.pre = 99;
    EXPECT_EQ(WindowStart(history, 100, middle), std::optional<std::uint64_t>(261));
    InputHistory early(1, 1024);
    early.Push(words.data(), 120);  // edges at 40 and 80 only
    middle.pre = 90;
    EXPECT_EQ(WindowStart(early, 100, middle), std::nullopt);
    EXPECT_EQ(WindowStart(history, 100, highAuto, &edge), std::optional<std::uint64_t>(300));
    EXPECT_FALSE(edge);
}

TEST(PanelViewTest, EachColumnHoldsTheLowestAndHighestOfItsFrames) {
    InputHistory history(2, 4096);
    // One spike per input in the middle of a flat window: it must show in its column.
    const auto words = Words(
        2, 1000, [](unsigned c, std::size_t f) { return f == 517 ? (c == 0 ? 8000 : -8000) : 10; });
    history.Push(words.data(), words.size());
    const Trace wide = Decimate(history, 0, 0, 1000, 100);
    ASSERT_EQ(wide.max.size(), 100u);
    EXPECT_EQ(wide.max[51], 8000);
    EXPECT_EQ(wide.min[51], 10);
    EXPECT_EQ(wide.max[50], 10);
    EXPECT_EQ(Decimate(history, 1, 0, 1000, 100).min[51], -8000);
    // No more frames than columns: one column per frame.
    const Trace narrow = Decimate(history, 0, 510, 10, 100);
    ASSERT_EQ(narrow.max.size(), 10u);
    EXPECT_EQ(narrow.max[7], 8000);
    EXPECT_EQ(narrow.max[6], 10);
}

TEST(PanelViewTest, MeasurementsAndSpectrumOfANoisySine) {
    const double rate = 100000;
    const double hz = 1234.5;
    const double amplitude = 5000;
    InputHistory history(2, 1 << 16);
    unsigned seed = 1;
    const auto words = Words(2, 1 << 16, [&](unsigned c, std::size_t f) {
        seed = seed * 1103515245 + 12345;
        const double noise = static_cast<double>((seed >> 16) % 401) - 200;  // +-200 counts
        return c == 0 ? std::lround(Sine(amplitude, hz / rate, f) + noise + 300)
                      : std::lround(noise * 20);
    });
    history.Push(words.data(), words.size());
    const Measurements m = Measure(history, 0, history.end() - 4000, 4000, 1 << 16, rate);
    // The window holds 49.4 periods: mean and RMS over the whole ones are the sine's.
    EXPECT_GE(m.periods, 48u);
    EXPECT_NEAR(m.mean, 300, 10);
    EXPECT_NEAR(m.rms, std::sqrt(amplitude * amplitude / 2 + 300 * 300), 20);
    EXPECT_NEAR(m.max - m.min, 2 * amplitude, 2 * 200 + 20);
    // Noise crosses the mean many times near each zero; the hysteresis counts one.
    EXPECT_NEAR(m.frequency, hz, hz * 0.002);
    // Noise alone crosses at no steady interval: no frequency, and the whole window.
    const Measurements noise = Measure(history, 1, 0, 4000, 1 << 16, rate);
    EXPECT_EQ(noise.frequency, 0);
    EXPECT_EQ(noise.periods, 0u);

    const Spectrum s = ComputeSpectrum(history, 0, 8192, rate);
    EXPECT_NEAR(s.peakHz, hz, s.binHz * 0.2);
    const auto bin = static_cast<std::size_t>(std::lround(hz / s.binHz));
    // Between bins the Hann window's peak is lower by up to 1.4 dB.
    EXPECT_NEAR(s.decibels[bin], 20 * std::log10(amplitude / std::sqrt(2.0)), 1.5);
    EXPECT_TRUE(ComputeSpectrum(history, 0, 1 << 17, rate).decibels.empty());
}

}  // namespace
