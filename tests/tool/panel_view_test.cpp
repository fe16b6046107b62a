// The panel's view arithmetic: history across blocks and breaks, the trigger's window,
// min/max columns, measurements and the spectrum.
#include "panel/panel_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "panel/panel_view_text.h"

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

// A sample of every kind a split can get wrong: both extremes, small negatives and
// positives, each word's upper half a counter that must not leak into the sample.
std::int16_t Mixed(unsigned c, std::uint64_t f) {
    static const std::int16_t kinds[] = {-32768, 32767, -1, 0, 1, -12345, 23456, 255, -256};
    return kinds[(f * 7 + c * 3) % 9];
}

TEST(PanelViewTest, WholeFramesSplitAsWordByWordAcrossBlockJoinsAndTheRingsEnd) {
    struct Case {
        unsigned channels;
        std::size_t chunk;  // words per push
    };
    // One, two and four inputs take the eight-frame path, the others the plain one; the
    // chunks end inside frames and inside runs of eight, and the rings of 64 frames wrap
    // inside a push.
    const Case cases[] = {{1, 1},    {1, 13},   {1, 1000}, {2, 3},   {2, 17},
                          {2, 1000}, {4, 5},    {4, 33},   {4, 130}, {4, 1000},
                          {3, 7},    {3, 1000}, {5, 41},   {8, 67},  {8, 1000}};
    for (const Case& c : cases) {
        const std::size_t frames = 301;
        const auto words = Words(c.channels, frames, Mixed);
        InputHistory history(c.channels, 64);
        for (std::size_t at = 0; at < words.size(); at += c.chunk) {
            history.Push(words.data() + at, std::min(c.chunk, words.size() - at));
        }
        ASSERT_EQ(history.end(), frames) << c.channels << " inputs, chunks of " << c.chunk;
        ASSERT_EQ(history.begin(), frames - 64);
        for (std::uint64_t f = history.begin(); f < frames; ++f) {
            for (unsigned ch = 0; ch < c.channels; ++ch) {
                ASSERT_EQ(history.At(ch, f), Mixed(ch, f))
                    << c.channels << " inputs, chunks of " << c.chunk << ", input " << ch
                    << ", frame " << f;
            }
        }
    }
}

TEST(PanelViewTest, TwoBoardsFedByBlocksAsEachBoardWordByWord) {
    // Board 1 has four inputs and 38 words in each block, board 2 three and 29: each
    // block ends inside a frame of both. Block 4 is left out, so both break before 5.
    const std::vector<std::size_t> perBlock = {38, 29};
    const std::vector<unsigned> inputs = {4, 3};
    BoardHistories fed(inputs, perBlock, 128);
    std::vector<InputHistory> plain;
    plain.emplace_back(4, 128);
    plain.emplace_back(3, 128);
    const auto one = Words(4, 200, Mixed);
    const auto two = Words(3, 200, [](unsigned c, std::size_t f) { return Mixed(c + 1, f * 5); });
    std::size_t taken[2] = {0, 0};
    for (std::uint64_t number : {1, 2, 3, 5, 6, 7, 8}) {
        std::vector<std::uint32_t> block(one.begin() + taken[0], one.begin() + taken[0] + 38);
        block.insert(block.end(), two.begin() + taken[1], two.begin() + taken[1] + 29);
        fed.Feed(block.data(), number);
        for (std::size_t b = 0; b < 2; ++b) {
            if (number == 5) plain[b].Break();
            const auto& source = b == 0 ? one : two;
            for (std::size_t w = 0; w < perBlock[b]; ++w) plain[b].Push(&source[taken[b] + w], 1);
            taken[b] += perBlock[b];
        }
        for (std::size_t b = 0; b < 2; ++b) {
            const InputHistory& h = fed.histories()[b];
            ASSERT_EQ(h.end(), plain[b].end()) << "board " << b << ", block " << number;
            ASSERT_EQ(h.begin(), plain[b].begin()) << "board " << b << ", block " << number;
            for (std::uint64_t f = h.begin(); f < h.end(); ++f) {
                for (unsigned c = 0; c < inputs[b]; ++c) {
                    ASSERT_EQ(h.At(c, f), plain[b].At(c, f))
                        << "board " << b << ", block " << number << ", frame " << f;
                }
            }
        }
    }
    // Blocks 5 to 8 only: 4 x 38 words of four inputs are 38 whole frames.
    EXPECT_EQ(fed.histories()[0].end() - fed.histories()[0].begin(), 38u);
}

// The measurements as they were first written, sample by sample in doubles: the fast ones
// must give exactly these.
Measurements PlainMeasure(const InputHistory& history, unsigned input, std::uint64_t first,
                          std::size_t length, std::size_t frequencySpan, double rate) {
    Measurements m;
    const std::uint64_t last = first + length;
    auto meanAndRms = [&](std::uint64_t from, std::uint64_t to) {
        double sum = 0;
        double squares = 0;
        for (std::uint64_t f = from; f < to; ++f) {
            const double s = history.At(input, f);
            sum += s;
            squares += s * s;
        }
        m.mean = sum / static_cast<double>(to - from);
        m.rms = std::sqrt(squares / static_cast<double>(to - from));
    };
    m.min = std::numeric_limits<double>::max();
    m.max = std::numeric_limits<double>::lowest();
    for (std::uint64_t f = first; f < last; ++f) {
        m.min = std::min<double>(m.min, history.At(input, f));
        m.max = std::max<double>(m.max, history.At(input, f));
    }
    meanAndRms(first, last);
    const std::uint64_t span = std::max<std::uint64_t>(length, frequencySpan);
    const std::uint64_t from = std::max(history.begin(), last > span ? last - span : 0);
    const double level = m.mean;
    const double low = level - std::max(1.0, (m.max - m.min) / 20);
    bool armed = false;
    std::vector<double> crossings;
    for (std::uint64_t f = from + 1; f < last; ++f) {
        const double before = history.At(input, f - 1);
        const double at = history.At(input, f);
        if (at < low) armed = true;
        if (armed && before < level && at >= level) {
            crossings.push_back(static_cast<double>(f - 1) + (level - before) / (at - before));
            armed = false;
        }
    }
    if (crossings.size() < 3) return m;
    double sum = 0;
    double squares = 0;
    for (std::size_t i = 1; i < crossings.size(); ++i) {
        const double period = crossings[i] - crossings[i - 1];
        sum += period;
        squares += period * period;
    }
    const auto intervals = static_cast<double>(crossings.size() - 1);
    const double period = sum / intervals;
    if (std::sqrt(std::max(0.0, squares / intervals - period * period)) > 0.05 * period) return m;
    m.frequency = rate / period;
    const auto inside =
        std::lower_bound(crossings.begin(), crossings.end(), static_cast<double>(first));
    const auto count = static_cast<std::size_t>(crossings.end() - inside);
    if (count >= 2) {
        const auto start = static_cast<std::uint64_t>(std::ceil(*inside));
        const auto stop = static_cast<std::uint64_t>(std::ceil(crossings.back()));
        if (stop > start) {
            meanAndRms(start, stop);
            m.periods = static_cast<unsigned>(count - 1);
        }
    }
    return m;
}

// The spectrum's dB as first written: Hann weights and twiddles computed as it goes.
std::vector<double> PlainDecibels(const InputHistory& history, unsigned input, std::size_t points) {
    const std::uint64_t first = history.end() - points;
    double mean = 0;
    for (std::uint64_t f = first; f < history.end(); ++f) mean += history.At(input, f);
    mean /= static_cast<double>(points);
    std::vector<std::complex<double>> data(points);
    for (std::size_t i = 0; i < points; ++i) {
        const double hann =
            0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / static_cast<double>(points));
        data[i] = (history.At(input, first + i) - mean) * hann;
    }
    for (std::size_t i = 1, j = 0; i < points; ++i) {
        std::size_t bit = points >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(data[i], data[j]);
    }
    for (std::size_t len = 2; len <= points; len <<= 1) {
        const double angle = -2 * kPi / static_cast<double>(len);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < points; i += len) {
            std::complex<double> w(1);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = data[i + k];
                const std::complex<double> v = data[i + k + len / 2] * w;
                data[i + k] = u + v;
                data[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
    std::vector<double> decibels(points / 2 + 1);
    for (std::size_t k = 0; k <= points / 2; ++k) {
        const double rms = std::abs(data[k]) * 4 / static_cast<double>(points) / std::sqrt(2.0);
        decibels[k] = 20 * std::log10(std::max(rms, 1e-6));
    }
    return decibels;
}

TEST(PanelViewTest, FastMeasurementsEqualThePlainOnesExactly) {
    unsigned seed = 7;
    auto noise = [&seed] {
        seed = seed * 1103515245 + 12345;
        return static_cast<double>((seed >> 16) % 201) - 100;
    };
    struct Signal {
        const char* name;
        std::function<double(std::size_t)> sample;
    };
    const Signal signals[] = {
        {"noisy sine", [&](std::size_t f) { return Sine(9000, 1.0 / 97.3, f) + noise() + 40; }},
        // A mean of exactly 5 counts: the crossings' thresholds fall on whole counts.
        {"square 0/10", [](std::size_t f) { return (f / 50) % 2 == 0 ? 0.0 : 10.0; }},
        {"square -7/4", [](std::size_t f) { return (f / 33) % 2 == 0 ? -7.0 : 4.0; }},
        // Samples of a few counts: they often fall on the whole counts next to the mean
        // and to the lower threshold.
        {"small sine", [](std::size_t f) { return Sine(3, 1.0 / 41, f) + 0.4; }},
        // A square whose step to the top passes a different count each period, and which
        // dips to the count just above the lower threshold in every other one.
        {"stepped square",
         [](std::size_t f) {
             const std::size_t period = f / 20;
             const std::size_t i = f % 20;
             const double steps[] = {0, 0, 3};
             if (i < 9) return -8.0;
             if (i == 9) return steps[period % 3];
             return i == 14 && period % 2 == 0 ? 0.0 : 9.0;
         }},
        {"ramp", [](std::size_t f) { return static_cast<double>(f % 250) * 200 - 25000; }},
        {"constant", [](std::size_t) { return -3.0; }},
        {"full scale", [](std::size_t f) { return f % 2 == 0 ? 32767.0 : -32768.0; }},
        {"noise", [&](std::size_t) { return noise() * 50; }},
    };
    struct Window {
        std::uint64_t first;  // from the newest frame back
        std::size_t length;
        std::size_t span;
    };
    // The rings hold 8192 frames and 13,000 are pushed, so the ring's end is at frame
    // 8192 and windows from 5,000 frames back run across it.
    const Window windows[] = {{5000, 500, 8192}, {3000, 3000, 1024}, {8192, 8192, 8192},
                              {100, 40, 16},     {5000, 1, 8192},    {2, 2, 65536}};
    for (const Signal& signal : signals) {
        InputHistory history(2, 8192);
        const auto words = Words(2, 13000, [&](unsigned c, std::size_t f) {
            return c == 0 ? std::lround(signal.sample(f)) : 0L;
        });
        history.Push(words.data(), words.size());
        for (const Window& w : windows) {
            const std::uint64_t first = history.end() - w.first;
            const Measurements fast = Measure(history, 0, first, w.length, w.span, 1e5);
            const Measurements plain = PlainMeasure(history, 0, first, w.length, w.span, 1e5);
            const std::string at = std::string(signal.name) + ", " + std::to_string(w.first) +
                                   " back, " + std::to_string(w.length) + " frames";
            EXPECT_EQ(fast.min, plain.min) << at;
            EXPECT_EQ(fast.max, plain.max) << at;
            EXPECT_EQ(fast.mean, plain.mean) << at;
            EXPECT_EQ(fast.rms, plain.rms) << at;
            EXPECT_EQ(fast.frequency, plain.frequency) << at;
            EXPECT_EQ(fast.periods, plain.periods) << at;
            const Trace trace = Decimate(history, 0, first, w.length, 100);
            for (std::size_t k = 0; k < trace.min.size(); ++k) {
                const std::uint64_t from = first + k * w.length / trace.min.size();
                const std::uint64_t to =
                    std::max(from + 1, first + (k + 1) * w.length / trace.min.size());
                std::int16_t low = 32767;
                std::int16_t high = -32768;
                for (std::uint64_t f = from; f < to; ++f) {
                    low = std::min(low, history.At(0, f));
                    high = std::max(high, history.At(0, f));
                }
                ASSERT_EQ(trace.min[k], low) << at << ", column " << k;
                ASSERT_EQ(trace.max[k], high) << at << ", column " << k;
            }
        }
        // The newest 4096 frames run across the ring's end too.
        const std::vector<double> fast = ComputeSpectrum(history, 0, 4096, 1e5).decibels;
        const std::vector<double> plain = PlainDecibels(history, 0, 4096);
#if FLT_EVAL_METHOD == 0
        EXPECT_EQ(fast, plain) << signal.name;
#else
        // Worked out in wider registers (x87), a value is rounded to a double wherever the
        // compiler spills it, so that the same sums may differ in their last bits.
        ASSERT_EQ(fast.size(), plain.size()) << signal.name;
        for (std::size_t k = 0; k < fast.size(); ++k) {
            ASSERT_NEAR(fast[k], plain[k], 1e-9 * std::max(1.0, std::abs(plain[k])))
                << signal.name << ", bin " << k;
        }
#endif
    }
}

TEST(PanelViewTest, ListTextsAreTheJsonTextsOfTheirValues) {
    // Every count of ranges whose volts a count has few and many digits.
    for (double range : {10.0, 5.0, 0.2, 1.0 / 3}) {
        const double vpc = range / 32768;
        NumberTexts texts(-32768, 65536,
                          [vpc](std::int64_t n) { return static_cast<double>(n) * vpc; });
        for (int pass = 0; pass < 2; ++pass) {  // made, then from the table
            std::vector<std::int16_t> counts;
            for (std::int32_t n = -32768; n <= 32767; ++n)
                counts.push_back(static_cast<std::int16_t>(n));
            std::string out;
            texts.AppendList(out, counts);
            nlohmann::json list = nlohmann::json::array();
            for (const std::int16_t n : counts) list.push_back(n * vpc);
            ASSERT_EQ(out, list.dump()) << range;
        }
    }
    // Tenths of a dB, the table's edges and keys outside it; an empty list.
    NumberTexts tenths(-100, 201, [](std::int64_t n) { return static_cast<double>(n) / 10; });
    const std::vector<std::int64_t> keys = {-1000, -101, -100, -3, 0, 1, 7, 100, 101, 123456};
    std::string out;
    tenths.AppendList(out, keys);
    nlohmann::json list = nlohmann::json::array();
    for (const std::int64_t n : keys) list.push_back(static_cast<double>(n) / 10);
    EXPECT_EQ(out, list.dump());
    out.clear();
    tenths.AppendList(out, std::vector<std::int64_t>{});
    EXPECT_EQ(out, "[]");
}

}  // namespace
