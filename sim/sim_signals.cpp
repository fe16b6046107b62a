// Test signal shapes, and their tables of one period.
#include "sim_signals.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace tarsel::sim {

namespace {

constexpr double kPi = 3.14159265358979323846;

// splitmix64: a well-mixed hash of the frame, so that noise needs no state.
std::uint64_t Mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The phase of a periodic signal at frame: 0 <= phase < 1.
double PhaseAt(const SignalConfig& signal, std::uint64_t frame, double rateHz) {
    const double cycles = static_cast<double>(frame) * signal.frequencyHz / rateHz;
    return cycles - std::floor(cycles);
}

// The shape of a periodic or constant signal at phase, in -1..1.
double UnitAt(SignalKind kind, double phase) {
    switch (kind) {
        case SignalKind::Sine:
            return std::sin(2 * kPi * phase);
        case SignalKind::Square:
            return phase < 0.5 ? 1.0 : -1.0;
        case SignalKind::Triangle:
            return phase < 0.5 ? 4 * phase - 1 : 3 - 4 * phase;
        case SignalKind::Noise:
        case SignalKind::Constant:
            break;
    }
    return 0;
}

// The level before it is rounded, in counts.
double LevelOf(const SignalConfig& signal, double unit) {
    return signal.offset + signal.amplitude * unit;
}

std::int16_t Rounded(double level) {
    const double value = std::round(level);
    return static_cast<std::int16_t>(std::clamp(value, double{kSampleMin}, double{kSampleMax}));
}

// Whole frames from a frame table: the frame counter above each word's sample bits.
template <std::size_t kWidth>
void FillFrames(const std::uint32_t* low, std::uint32_t frames, std::uint32_t at,
                std::uint64_t frame, std::uint32_t* out, std::size_t count) {
    for (std::size_t f = 0; f < count; ++f, ++frame) {
        const auto counter = static_cast<std::uint32_t>(frame & 0xFFFF) << 16;
        const std::uint32_t* samples = low + std::size_t{at} * kWidth;
        for (std::size_t p = 0; p < kWidth; ++p) out[f * kWidth + p] = counter | samples[p];
        if (++at == frames) at = 0;
    }
}

}  // namespace

std::int16_t SampleAt(const SignalConfig& signal, int channel, std::uint64_t frame, double rateHz) {
    double unit = 0;  // the shape, in -1..1
    if (signal.kind == SignalKind::Noise) {
        const std::uint64_t h = Mix(frame ^ (static_cast<std::uint64_t>(signal.seed) << 40) ^
                                    (static_cast<std::uint64_t>(channel) << 56));
        unit = static_cast<double>(h >> 11) / 4503599627370496.0 - 1.0;  // 2^52
    } else {
        unit = UnitAt(signal.kind, PhaseAt(signal, frame, rateHz));
    }
    return Rounded(LevelOf(signal, unit));
}

void SampleTables::Make(const std::array<SignalConfig, reg::kMaxChannels>& signals,
                        const std::array<int, reg::kMaxChannels>& list, int channels, double rateHz,
                        std::uint64_t& frame, int& position, std::uint32_t* out,
                        std::size_t count) {
    const auto width = static_cast<std::size_t>(channels);
    const std::uint64_t lastFrame = frame + (static_cast<std::size_t>(position) + count) / width;
    std::array<const std::int32_t*, reg::kMaxChannels> samples{};
    std::array<std::uint32_t, reg::kMaxChannels> period{};
    std::array<std::uint32_t, reg::kMaxChannels> index{};
    for (std::size_t p = 0; p < width; ++p) {
        const int channel = list[p];
        const Table& table =
            Ready(signals[static_cast<std::size_t>(channel)], channel, rateHz, lastFrame);
        samples[p] = table.samples.data();
        period[p] = table.period;
        index[p] = static_cast<std::uint32_t>(frame % table.period);
    }
    const auto word = [&](std::size_t p) {
        const std::int32_t sample = samples[p][index[p]];
        if (sample != kCompute) {
            return (static_cast<std::uint32_t>(frame & 0xFFFF) << 16) |
                   static_cast<std::uint32_t>(sample);
        }
        const int channel = list[p];
        return SampleWord(
            frame, SampleAt(signals[static_cast<std::size_t>(channel)], channel, frame, rateHz));
    };
    const auto nextFrame = [&] {
        ++frame;
        for (std::size_t p = 0; p < width; ++p) {
            if (++index[p] == period[p]) index[p] = 0;
        }
    };
    std::size_t i = 0;
    // The rest of a frame begun before.
    while (i < count && position != 0) {
        out[i++] = word(static_cast<std::size_t>(position));
        if (++position == channels) {
            position = 0;
            nextFrame();
        }
    }
    // Whole frames: from the frame table when there is one, else channel by channel.
    if (count - i >= width && ReadyFrames(list, channels)) {
        const std::size_t whole = (count - i) / width;
        MakeFrames(signals, rateHz, frame, out + i, whole);
        i += whole * width;
        frame += whole;
        for (std::size_t p = 0; p < width; ++p) {
            index[p] = static_cast<std::uint32_t>(frame % period[p]);
        }
    }
    for (; count - i >= width; i += width) {
        for (std::size_t p = 0; p < width; ++p) out[i + p] = word(p);
        nextFrame();
    }
    // The start of a frame that the next call ends.
    for (; i < count; ++i) out[i] = word(static_cast<std::size_t>(position++));
}

void SampleTables::MakeFrames(const std::array<SignalConfig, reg::kMaxChannels>& signals,
                              double rateHz, std::uint64_t frame, std::uint32_t* out,
                              std::size_t frames) const {
    const FrameTable& t = frames_;
    const auto width = static_cast<std::size_t>(t.channels);
    const auto start = static_cast<std::uint32_t>(frame % t.frames);
    switch (t.channels) {
        case 1:
            FillFrames<1>(t.low.data(), t.frames, start, frame, out, frames);
            break;
        case 2:
            FillFrames<2>(t.low.data(), t.frames, start, frame, out, frames);
            break;
        case 3:
            FillFrames<3>(t.low.data(), t.frames, start, frame, out, frames);
            break;
        default:
            FillFrames<4>(t.low.data(), t.frames, start, frame, out, frames);
            break;
    }
    // The words the tables cannot vouch for, computed over the table's zeros.
    for (std::size_t p = 0; p < width; ++p) {
        if (!t.everyWord[p]) continue;
        const int channel = t.list[p];
        const SignalConfig& signal = signals[static_cast<std::size_t>(channel)];
        for (std::size_t f = 0; f < frames; ++f) {
            out[f * width + p] =
                SampleWord(frame + f, SampleAt(signal, channel, frame + f, rateHz));
        }
    }
    for (const std::uint32_t place : t.computed) {
        const std::size_t p = place % width;
        const int channel = t.list[p];
        const SignalConfig& signal = signals[static_cast<std::size_t>(channel)];
        for (std::size_t f = (place / width + t.frames - start) % t.frames; f < frames;
             f += t.frames) {
            out[f * width + p] =
                SampleWord(frame + f, SampleAt(signal, channel, frame + f, rateHz));
        }
    }
}

const SampleTables::Table& SampleTables::Ready(const SignalConfig& signal, int channel,
                                               double rateHz, std::uint64_t lastFrame) {
    Table& table = tables_[static_cast<std::size_t>(channel)];
    if (table.rateHz != rateHz) {
        Build(table, signal, rateHz);
        ++version_;
    }
    if (lastFrame >= table.exactBelow) {
        Mark(table, signal, std::max(2 * lastFrame, std::uint64_t{1} << 24));
        ++version_;
    }
    return table;
}

bool SampleTables::ReadyFrames(const std::array<int, reg::kMaxChannels>& list, int channels) {
    FrameTable& t = frames_;
    if (t.version == version_ && t.channels == channels && t.list == list) return t.frames > 0;
    t.version = version_;
    t.channels = channels;
    t.list = list;
    t.frames = 0;
    const auto width = static_cast<std::size_t>(channels);
    std::uint64_t frames = 1;
    for (std::size_t p = 0; p < width; ++p) {
        const std::uint64_t period = tables_[static_cast<std::size_t>(list[p])].period;
        frames = frames / std::gcd(frames, period) * period;
        if (frames * width > kFrameTableWords) {
            t.low.clear();
            t.computed.clear();
            return false;
        }
    }
    t.frames = static_cast<std::uint32_t>(frames);
    t.low.assign(std::size_t{t.frames} * width, 0);
    t.computed.clear();
    for (std::size_t p = 0; p < width; ++p) {
        const Table& table = tables_[static_cast<std::size_t>(list[p])];
        t.everyWord[p] = table.period == 1 && table.samples[0] == kCompute;
    }
    for (std::size_t f = 0; f < t.frames; ++f) {
        for (std::size_t p = 0; p < width; ++p) {
            if (t.everyWord[p]) continue;
            const Table& table = tables_[static_cast<std::size_t>(list[p])];
            const std::int32_t sample = table.samples[f % table.period];
            const std::size_t place = f * width + p;
            if (sample == kCompute) {
                t.computed.push_back(static_cast<std::uint32_t>(place));
            } else {
                t.low[place] = static_cast<std::uint32_t>(sample);
            }
        }
    }
    return true;
}

void SampleTables::Build(Table& table, const SignalConfig& signal, double rateHz) {
    table.rateHz = rateHz;
    table.period = 1;
    table.drift = 0;
    table.exactBelow = std::numeric_limits<std::uint64_t>::max();
    table.cyclesPerFrame = signal.frequencyHz / rateHz;
    const double x = table.cyclesPerFrame;
    if (signal.kind == SignalKind::Constant || (signal.kind != SignalKind::Noise && x == 0)) {
        // The same sample at every frame: a constant has no phase, and at 0 Hz the phase
        // is exactly 0 whatever the frame.
        table.samples.assign(1, static_cast<std::uint16_t>(SampleAt(signal, 0, 0, rateHz)));
        return;
    }
    table.samples.assign(1, kCompute);
    if (signal.kind == SignalKind::Noise || !(x > 0) || !std::isfinite(x)) return;
    // The shortest period whose frames make (almost) whole cycles; what is left of a
    // cycle is the drift, counted in the phase's error over many periods.
    for (std::uint32_t period = 1; period <= kMaxPeriod; ++period) {
        const double cycles = period * x;
        const double whole = std::round(cycles);
        const double left = std::fabs(cycles - whole);
        if (whole >= 1 && left <= std::ldexp(whole, -45)) {
            table.period = period;
            // Bounds the exact drift: what the rounding of x and of the product may hide.
            table.drift = left + std::ldexp(cycles, -51);
            table.exactBelow = 0;  // marked at the first use
            return;
        }
    }
}

void SampleTables::Mark(Table& table, const SignalConfig& signal, std::uint64_t horizon) {
    table.exactBelow = horizon;
    // How far a frame's computed phase below the horizon may lie from that of the entry:
    // the roundings of both (the product and the quotient, each within half a unit in the
    // last place of the cycles; twice that is taken), the drift over as many periods, and
    // a floor well above the shape's own rounding errors.
    const auto h = static_cast<double>(horizon);
    const double error =
        std::ldexp(h * table.cyclesPerFrame + 1, -51) + (h / table.period + 1) * table.drift + 1e-9;
    const auto wrap = [](double phase) { return phase - std::floor(phase); };
    table.samples.resize(table.period);
    std::uint32_t computed = 0;
    for (std::uint32_t k = 0; k < table.period; ++k) {
        const double phase = PhaseAt(signal, k, table.rateHz);
        const double level = LevelOf(signal, UnitAt(signal.kind, phase));
        const std::int16_t sample = Rounded(level);
        // Corners (a peak, an edge, the wrap) within the error, a level near a rounding
        // edge, or ends of the error's interval that round otherwise: computed each time.
        const double quarter = phase * 4;
        const bool nearCorner = std::fabs(quarter - std::round(quarter)) <= 4 * error;
        const bool nearEdge = std::fabs(level - std::floor(level) - 0.5) <= 1e-6;
        const bool sure =
            !nearCorner && !nearEdge &&
            Rounded(LevelOf(signal, UnitAt(signal.kind, wrap(phase - error)))) == sample &&
            Rounded(LevelOf(signal, UnitAt(signal.kind, wrap(phase + error)))) == sample;
        table.samples[k] = sure ? static_cast<std::uint16_t>(sample) : kCompute;
        computed += sure ? 0 : 1;
    }
    if (computed > table.period / 4) {
        // Too uncertain this far out to be worth a table: word by word from here on.
        table.period = 1;
        table.drift = 0;
        table.samples.assign(1, kCompute);
        table.exactBelow = std::numeric_limits<std::uint64_t>::max();
    }
}

}  // namespace tarsel::sim
