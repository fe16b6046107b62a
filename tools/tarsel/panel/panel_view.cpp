// The panel's view of the samples: history, trigger, columns, measurements and spectrum.
#include "panel/panel_view.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define TARSEL_PANEL_SSE2 1
#else
#define TARSEL_PANEL_SSE2 0
#endif

namespace tarsel::tool::panel {

namespace {

constexpr double kPi = 3.14159265358979323846;

std::size_t PowerOfTwoAtLeast(std::size_t n) {
    std::size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// The twiddle factors of each stage of an FFT of n points, stage after stage (len = 2, 4,
// ... n, len / 2 of each): step^k made by repeated multiplication, as the butterflies'
// loop would make them, once for each size.
const std::vector<std::complex<double>>& Twiddles(std::size_t n) {
    static std::mutex mutex;
    static std::map<std::size_t, std::vector<std::complex<double>>> tables;
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::complex<double>>& table = tables[n];
    if (table.empty() && n >= 2) {
        table.reserve(n - 1);
        for (std::size_t len = 2; len <= n; len <<= 1) {
            const double angle = -2 * kPi / static_cast<double>(len);
            const std::complex<double> step(std::cos(angle), std::sin(angle));
            std::complex<double> w(1);
            for (std::size_t k = 0; k < len / 2; ++k) {
                table.push_back(w);
                w *= step;
            }
        }
    }
    return table;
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
    const std::complex<double>* twiddles = Twiddles(n).data();
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::size_t half = len / 2;
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double>* low = data.data() + i;
            std::complex<double>* high = low + half;
            for (std::size_t k = 0; k < half; ++k) {
                // The product written out as the complex one is formed, (ac - bd) +
                // (ad + bc)i, without its check for infinities, which finite samples
                // never need.
                const double a = high[k].real();
                const double b = high[k].imag();
                const double c = twiddles[k].real();
                const double d = twiddles[k].imag();
                const std::complex<double> v(a * c - b * d, a * d + b * c);
                const std::complex<double> u = low[k];
                low[k] = u + v;
                high[k] = u - v;
            }
        }
        twiddles += half;
    }
}

// The sample of a word: its low 16 bits, sign-extended.
std::int16_t SampleOf(std::uint32_t word) {
    return static_cast<std::int16_t>(word & 0xFFFF);
}

#if TARSEL_PANEL_SSE2
// Eight words' samples: each word's low half sign-extended in place, then packed (no
// value saturates, since each is already a 16-bit one).
inline __m128i Samples(const std::uint32_t* words) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4));
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                           _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}

inline void Store(std::int16_t* to, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
}

// Eight frames at a time for the common layouts of one, two and four inputs; returns the
// frames done.
std::size_t SplitEights(const std::uint32_t* words, std::size_t frames, unsigned channels,
                        std::int16_t* const* out) {
    const std::size_t eights = frames / 8 * 8;
    switch (channels) {
        case 1:
            for (std::size_t f = 0; f < eights; f += 8) Store(out[0] + f, Samples(words + f));
            return eights;
        case 2:
            for (std::size_t f = 0; f < eights; f += 8) {
                const std::uint32_t* w = words + f * 2;
                // p0: frames 0-3, p1: frames 4-7, each input after input.
                const __m128i p0 = Samples(w);
                const __m128i p1 = Samples(w + 8);
                const __m128i t0 = _mm_unpacklo_epi16(p0, p1);
                const __m128i t1 = _mm_unpackhi_epi16(p0, p1);
                const __m128i u0 = _mm_unpacklo_epi16(t0, t1);
                const __m128i u1 = _mm_unpackhi_epi16(t0, t1);
                Store(out[0] + f, _mm_unpacklo_epi16(u0, u1));
                Store(out[1] + f, _mm_unpackhi_epi16(u0, u1));
            }
            return eights;
        case 4:
            for (std::size_t f = 0; f < eights; f += 8) {
                const std::uint32_t* w = words + f * 4;
                // pN: frames 2N and 2N + 1.
                const __m128i p0 = Samples(w);
                const __m128i p1 = Samples(w + 8);
                const __m128i p2 = Samples(w + 16);
                const __m128i p3 = Samples(w + 24);
                const __m128i t0 = _mm_unpacklo_epi16(p0, p1);
                const __m128i t1 = _mm_unpackhi_epi16(p0, p1);
                const __m128i t2 = _mm_unpacklo_epi16(p2, p3);
                const __m128i t3 = _mm_unpackhi_epi16(p2, p3);
                // u0: inputs 0 and 1 of frames 0-3, u1: inputs 2 and 3; u2, u3 of 4-7.
                const __m128i u0 = _mm_unpacklo_epi16(t0, t1);
                const __m128i u1 = _mm_unpackhi_epi16(t0, t1);
                const __m128i u2 = _mm_unpacklo_epi16(t2, t3);
                const __m128i u3 = _mm_unpackhi_epi16(t2, t3);
                Store(out[0] + f, _mm_unpacklo_epi64(u0, u2));
                Store(out[1] + f, _mm_unpackhi_epi64(u0, u2));
                Store(out[2] + f, _mm_unpacklo_epi64(u1, u3));
                Store(out[3] + f, _mm_unpackhi_epi64(u1, u3));
            }
            return eights;
        default:
            return 0;
    }
}
#endif

#if TARSEL_PANEL_SSE2
// The first of eight 16-bit lanes set in a byte mask of them.
inline std::size_t FirstLane(int bits) {
    return static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(bits))) / 2;
}
#endif

// The first i in [from, n) whose sample is below `below`, else n.
std::size_t FirstBelow(const std::int16_t* s, std::size_t from, std::size_t n, std::int32_t below) {
    std::size_t i = from;
#if TARSEL_PANEL_SSE2
    // Eight samples to a compare while `below` is a count that some may be under.
    if (below > -32768 && below <= 32767) {
        const __m128i limit = _mm_set1_epi16(static_cast<std::int16_t>(below));
        for (; i + 8 <= n; i += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            const int bits = _mm_movemask_epi8(_mm_cmplt_epi16(v, limit));
            if (bits != 0) return i + FirstLane(bits);
        }
    }
#endif
    while (i < n && s[i] >= below) ++i;
    return i;
}

// The first i in [from, n), from at least 1, whose sample is at or above `level` and whose
// sample before it is not, else n.
std::size_t FirstRise(const std::int16_t* s, std::size_t from, std::size_t n, std::int32_t level) {
    std::size_t i = from;
#if TARSEL_PANEL_SSE2
    if (level > -32768 && level <= 32767) {
        const __m128i limit = _mm_set1_epi16(static_cast<std::int16_t>(level));
        for (; i + 8 <= n; i += 8) {
            const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i - 1));
            // before < level and not at < level
            const __m128i rise =
                _mm_andnot_si128(_mm_cmplt_epi16(at, limit), _mm_cmplt_epi16(before, limit));
            const int bits = _mm_movemask_epi8(rise);
            if (bits != 0) return i + FirstLane(bits);
        }
    }
#endif
    while (i < n && !(s[i - 1] < level && s[i] >= level)) ++i;
    return i;
}

// Whole frames' samples, input c's into out[c][0 .. frames).
void SplitFrames(const std::uint32_t* words, std::size_t frames, unsigned channels,
                 std::int16_t* const* out) {
    std::size_t f = 0;
#if TARSEL_PANEL_SSE2
    f = SplitEights(words, frames, channels, out);
#endif
    for (; f < frames; ++f) {
        for (unsigned c = 0; c < channels; ++c) out[c][f] = SampleOf(words[f * channels + c]);
    }
}

// The Hann window of `points` points, made once for each size a view asks for.
const std::vector<double>& HannWindow(std::size_t points) {
    static std::mutex mutex;
    static std::map<std::size_t, std::vector<double>> windows;
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<double>& window = windows[points];
    if (window.empty()) {
        window.resize(points);
        for (std::size_t i = 0; i < points; ++i) {
            window[i] = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) /
                                             static_cast<double>(points));
        }
    }
    return window;
}

}  // namespace

InputHistory::InputHistory(unsigned inputs, std::size_t capacity)
    : mask_(PowerOfTwoAtLeast(capacity) - 1) {
    for (unsigned c = 0; c < inputs; ++c) {
        rings_.push_back(std::make_unique_for_overwrite<std::int16_t[]>(mask_ + 1));
    }
}

void InputHistory::PushWord(std::uint32_t word) {
    // Bits 0-15 hold the sample, sign-extended to 16 bits.
    rings_[next_][static_cast<std::size_t>(complete_ & mask_)] = SampleOf(word);
    if (++next_ == inputs()) {
        next_ = 0;
        ++complete_;
    }
}

void InputHistory::Push(const std::uint32_t* words, std::size_t count) {
    const unsigned channels = inputs();
    // The rest of a frame that the last block ended inside, then whole frames in runs that
    // do not wrap the rings, then the start of a frame that the next block goes on with.
    for (; count > 0 && next_ != 0; --count) PushWord(*words++);
    std::size_t frames = count / channels;
    std::vector<std::int16_t*> out(channels);
    while (frames > 0) {
        const auto at = static_cast<std::size_t>(complete_ & mask_);
        const std::size_t run = std::min(frames, mask_ + 1 - at);
        for (unsigned c = 0; c < channels; ++c) out[c] = rings_[c].get() + at;
        SplitFrames(words, run, channels, out.data());
        words += run * channels;
        count -= run * channels;
        frames -= run;
        complete_ += run;
    }
    for (; count > 0; --count) PushWord(*words++);
}

void InputHistory::Break() {
    validFrom_ = complete_;
}

std::uint64_t InputHistory::begin() const {
    const std::uint64_t capacity = mask_ + 1;
    return std::max(validFrom_, complete_ > capacity ? complete_ - capacity : 0);
}

BoardHistories::BoardHistories(const std::vector<unsigned>& inputs,
                               std::vector<std::size_t> wordsPerBoard, std::size_t capacity)
    : wordsPerBoard_(std::move(wordsPerBoard)) {
    histories_.reserve(inputs.size());
    for (unsigned n : inputs) histories_.emplace_back(n, capacity);
}

void BoardHistories::Feed(const std::uint32_t* block, std::uint64_t blockNumber) {
    const bool gap = blockNumber != lastBlock_ + 1;
    lastBlock_ = blockNumber;
    for (std::size_t i = 0; i < histories_.size(); ++i) {
        if (gap) histories_[i].Break();
        histories_[i].Push(block, wordsPerBoard_[i]);
        block += wordsPerBoard_[i];
    }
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
        history.ForEachRun(input, from, static_cast<std::size_t>(to - from),
                           [&](const std::int16_t* s, std::size_t n) {
                               for (std::size_t i = 0; i < n; ++i) {
                                   low = std::min(low, s[i]);
                                   high = std::max(high, s[i]);
                               }
                           });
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
    // Sums of whole counts, kept exactly: they equal sums taken in doubles, which are exact
    // too while they stay below 2^53 (windows of up to 2^23 frames).
    auto meanAndRms = [&](std::uint64_t from, std::uint64_t to) {
        std::int64_t sum = 0;
        std::int64_t squares = 0;
        history.ForEachRun(input, from, static_cast<std::size_t>(to - from),
                           [&](const std::int16_t* s, std::size_t n) {
                               for (std::size_t i = 0; i < n; ++i) {
                                   const std::int32_t v = s[i];
                                   sum += v;
                                   squares += v * v;
                               }
                           });
        m.mean = static_cast<double>(sum) / static_cast<double>(to - from);
        m.rms = std::sqrt(static_cast<double>(squares) / static_cast<double>(to - from));
    };
    std::int16_t lowest = std::numeric_limits<std::int16_t>::max();
    std::int16_t highest = std::numeric_limits<std::int16_t>::min();
    history.ForEachRun(input, first, length, [&](const std::int16_t* s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            lowest = std::min(lowest, s[i]);
            highest = std::max(highest, s[i]);
        }
    });
    m.min = lowest;
    m.max = highest;
    meanAndRms(first, last);
    if (rate <= 0) return m;

    // Rising crossings of the mean, each timed between its two frames; an input must
    // fall below the lower threshold before its next crossing counts.
    const std::uint64_t span = std::max<std::uint64_t>(length, frequencySpan);
    const std::uint64_t from = std::max(history.begin(), last > span ? last - span : 0);
    const double level = m.mean;
    const double hysteresis = std::max(1.0, (m.max - m.min) / 20);
    const double low = level - hysteresis;
    // A whole count is below x exactly when it is below ceil(x), so the thresholds are
    // compared as counts.
    const auto lowCount = static_cast<std::int32_t>(std::ceil(low));
    const auto levelCount = static_cast<std::int32_t>(std::ceil(level));
    bool armed = false;
    std::vector<double> crossings;
    auto cross = [&](std::uint64_t frame, std::int32_t before, std::int32_t at) {
        const double b = before;
        const double a = at;
        crossings.push_back(static_cast<double>(frame - 1) + (level - b) / (a - b));
        armed = false;
    };
    if (last > from + 1) {
        std::uint64_t f = from;   // the frame of the run's first sample
        std::int32_t before = 0;  // the sample before the run's first
        history.ForEachRun(input, from, static_cast<std::size_t>(last - from),
                           [&](const std::int16_t* s, std::size_t n) {
                               // The first frame is only the one before the second.
                               std::size_t i = f == from ? 1 : 0;
                               while (i < n) {
                                   if (!armed) {
                                       i = FirstBelow(s, i, n, lowCount);
                                       if (i < n) {
                                           armed = true;
                                           ++i;
                                       }
                                   } else if (i == 0) {
                                       if (before < levelCount && s[0] >= levelCount) {
                                           cross(f, before, s[0]);
                                       }
                                       ++i;
                                   } else {
                                       i = FirstRise(s, i, n, levelCount);
                                       if (i < n) {
                                           cross(f + i, s[i - 1], s[i]);
                                           ++i;
                                       }
                                   }
                               }
                               before = s[n - 1];
                               f += n;
                           });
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
    history.ForEachRun(input, first, points, [&](const std::int16_t* s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) mean += s[i];
    });
    mean /= static_cast<double>(points);
    const std::vector<double>& hann = HannWindow(points);
    std::vector<std::complex<double>> data(points);
    std::size_t i = 0;
    history.ForEachRun(input, first, points, [&](const std::int16_t* s, std::size_t n) {
        for (std::size_t j = 0; j < n; ++j, ++i) data[i] = (s[j] - mean) * hann[i];
    });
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
