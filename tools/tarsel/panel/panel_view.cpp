// The panel's view of the samples: history, trigger, columns, measurements and spectrum.
#include "panel/panel_view.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

namespace tarsel::tool::panel {

namespace {

constexpr double kPi = 3.14159265358979323846;

std::size_t PowerOfTwoAtLeast(std::size_t n) {
    std::size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// In place, radix 2; data.size() is a power of two.
void Fft(std::vector<std::complex<double>>& data) {
    const std::size_t n = data.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(data[i], data[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2 * kPi / static_cast<double>(len);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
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
}

}  // namespace

InputHistory::InputHistory(unsigned inputs, std::size_t capacity)
    : rings_(inputs, std::vector<std::int16_t>(PowerOfTwoAtLeast(capacity))),
      mask_(PowerOfTwoAtLeast(capacity) - 1) {}

void InputHistory::Push(const std::uint32_t* words, std::size_t count) {
    const unsigned channels = inputs();
    for (std::size_t i = 0; i < count; ++i) {
        // Bits 0-15 hold the sample, sign-extended to 16 bits.
        rings_[next_][static_cast<std::size_t>(complete_ & mask_)] =
            static_cast<std::int16_t>(words[i] & 0xFFFF);
        if (++next_ == channels) {
            next_ = 0;
            ++complete_;
        }
    }
}

void InputHistory::Break() {
    validFrom_ = complete_;
}

std::uint64_t InputHistory::begin() const {
    const std::uint64_t capacity = mask_ + 1;
    return std::max(validFrom_, complete_ > capacity ? complete_ - capacity : 0);
}

std::optional<std::uint64_t> WindowStart(const InputHistory& history, std::size_t length,
                                         const TriggerSettings& trigger, bool* edge) {
    if (edge != nullptr) *edge = false;
    const std::uint64_t begin = history.begin();
    const std::uint64_t end = history.end();
    if (length == 0 || end - begin < length) return std::nullopt;
    const std::uint64_t newest = end - length;
    const std::uint64_t pre = std::min<std::uint64_t>(trigger.pre, length - 1);
    if (trigger.on && trigger.input < history.inputs()) {
        // The edge is the first frame at or past the level whose frame before it was not;
        // its window needs `pre` frames before it and the rest after it.
        for (std::uint64_t f = newest + pre; f > begin + pre; --f) {
            const std::int32_t before = history.At(trigger.input, f - 1);
            const std::int32_t at = history.At(trigger.input, f);
            const bool found = trigger.rising ? (before < trigger.level && at >= trigger.level)
                                              : (before > trigger.level && at <= trigger.level);
            if (found) {
                if (edge != nullptr) *edge = true;
                return f - pre;
            }
        }
        if (trigger.normal) return std::nullopt;
    }
    return newest;
}

Trace Decimate(const InputHistory& history, unsigned input, std::uint64_t first, std::size_t length,
               unsigned columns) {
    Trace trace;
    const std::size_t count = std::min<std::size_t>(length, std::max(columns, 1u));
    trace.min.resize(count);
    trace.max.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t from = first + k * length / count;
        const std::uint64_t to = std::max(from + 1, first + (k + 1) * length / count);
        std::int16_t low = std::numeric_limits<std::int16_t>::max();
        std::int16_t high = std::numeric_limits<std::int16_t>::min();
        for (std::uint64_t f = from; f < to; ++f) {
            const std::int16_t s = history.At(input, f);
            low = std::min(low, s);
            high = std::max(high, s);
        }
        trace.min[k] = low;
        trace.max[k] = high;
    }
    return trace;
}

Measurements Measure(const InputHistory& history, unsigned input, std::uint64_t first,
                     std::size_t length, std::size_t frequencySpan, double rate) {
    Measurements m;
    if (length == 0) return m;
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
        const double s = history.At(input, f);
        m.min = std::min(m.min, s);
        m.max = std::max(m.max, s);
    }
    meanAndRms(first, last);
    if (rate <= 0) return m;

    // Rising crossings of the mean, each timed between its two frames; an input must
    // fall below the lower threshold before its next crossing counts.
    const std::uint64_t span = std::max<std::uint64_t>(length, frequencySpan);
    const std::uint64_t from = std::max(history.begin(), last > span ? last - span : 0);
    const double level = m.mean;
    const double hysteresis = std::max(1.0, (m.max - m.min) / 20);
    const double low = level - hysteresis;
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
    const double spread = std::sqrt(std::max(0.0, squares / intervals - period * period));
    if (spread > 0.05 * period) return m;
    m.frequency = rate / period;
    // The whole periods inside the window, from its first crossing to its last.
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

Spectrum ComputeSpectrum(const InputHistory& history, unsigned input, std::size_t points,
                         double rate) {
    Spectrum spectrum;
    const std::uint64_t end = history.end();
    if (points < 4 || end - history.begin() < points || rate <= 0) return spectrum;
    const std::uint64_t first = end - points;
    double mean = 0;
    for (std::uint64_t f = first; f < end; ++f) mean += history.At(input, f);
    mean /= static_cast<double>(points);
    std::vector<std::complex<double>> data(points);
    for (std::size_t i = 0; i < points; ++i) {
        const double hann =
            0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / static_cast<double>(points));
        data[i] = (history.At(input, first + i) - mean) * hann;
    }
    Fft(data);
    // A sine of amplitude A gives |X| = A x points / 4 through the Hann window (its
    // coherent gain is 1/2); its RMS is A / sqrt(2).
    spectrum.binHz = rate / static_cast<double>(points);
    spectrum.decibels.resize(points / 2 + 1);
    std::size_t peak = 1;
    for (std::size_t k = 0; k <= points / 2; ++k) {
        const double rms = std::abs(data[k]) * 4 / static_cast<double>(points) / std::sqrt(2.0);
        spectrum.decibels[k] = 20 * std::log10(std::max(rms, 1e-6));
        if (k >= 1 && spectrum.decibels[k] > spectrum.decibels[peak]) peak = k;
    }
    // The peak's place between bins from a parabola through its dB and its neighbours'.
    double offset = 0;
    if (peak > 0 && peak < points / 2) {
        const double a = spectrum.decibels[peak - 1];
        const double b = spectrum.decibels[peak];
        const double c = spectrum.decibels[peak + 1];
        const double bend = a - 2 * b + c;
        if (bend < 0) offset = 0.5 * (a - c) / bend;
    }
    spectrum.peakHz = (static_cast<double>(peak) + offset) * spectrum.binHz;
    return spectrum;
}

}  // namespace tarsel::tool::panel
