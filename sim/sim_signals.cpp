// Test signal shapes, and their tables of one period.
#include "sim_signals.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace tarsel::sim {

namespace {

constexpr double kPi = 3.14159265358979323846;

// splitmix64: a well-mixed hash of the frame, so that noise needs no state.
constexpr std::uint64_t kMixIncrement = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kMixFirst = 0xBF58476D1CE4E5B9ull;
constexpr std::uint64_t kMixSecond = 0x94D049BB133111EBull;

std::uint64_t Mix(std::uint64_t x) {
    x += kMixIncrement;
    x = (x ^ (x >> 30)) * kMixFirst;
    x = (x ^ (x >> 27)) * kMixSecond;
    return x ^ (x >> 31);
}

// A noise channel's hash of frame is Mix(frame ^ NoiseKey(...)); its top 53 bits make the
// sample.
constexpr int kNoiseBits = 53;

std::uint64_t NoiseKey(const SignalConfig& signal, int channel) {
    return (static_cast<std::uint64_t>(signal.seed) << 40) ^
           (static_cast<std::uint64_t>(channel) << 56);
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

// The noise sample of a hash's top 53 bits: uniform in offset +- amplitude.
std::int16_t NoiseSample(const SignalConfig& signal, std::uint64_t value) {
    const double unit = static_cast<double>(value) / 4503599627370496.0 - 1.0;  // 2^52
    return Rounded(LevelOf(signal, unit));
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
    if (signal.kind == SignalKind::Noise) {
        return NoiseSample(signal, Mix(frame ^ NoiseKey(signal, channel)) >> (64 - kNoiseBits));
    }
    return Rounded(LevelOf(signal, UnitAt(signal.kind, PhaseAt(signal, frame, rateHz))));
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
    std::array<bool, reg::kMaxChannels> noise{};
    for (std::size_t p = 0; p < width; ++p) {
        const int channel = list[p];
        const Table& table =
            Ready(signals[static_cast<std::size_t>(channel)], channel, rateHz, lastFrame);
        samples[p] = table.samples.data();
        period[p] = table.period;
        index[p] = static_cast<std::uint32_t>(frame % table.period);
        noise[p] = table.noise;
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
    // Whole frames: the channels with tables from the frame table when there is one, else
    // channel by channel; then the noise, a channel at a time.
    const std::size_t whole = (count - i) / width;
    if (whole > 0) {
        const std::uint64_t first = frame;
        std::uint32_t* const start = out + i;
        if (ReadyFrames(list, channels)) {
            MakeFrames(signals, rateHz, frame, start, whole);
            frame += whole;
            for (std::size_t p = 0; p < width; ++p) {
                index[p] = static_cast<std::uint32_t>(frame % period[p]);
            }
        } else {
            std::array<std::size_t, reg::kMaxChannels> tabled{};
            std::size_t tabledCount = 0;
            for (std::size_t p = 0; p < width; ++p) {
                if (!noise[p]) tabled[tabledCount++] = p;
            }
            for (std::size_t f = 0; f < whole; ++f) {
                for (std::size_t q = 0; q < tabledCount; ++q) {
                    start[f * width + tabled[q]] = word(tabled[q]);
                }
                nextFrame();
            }
        }
        for (std::size_t p = 0; p < width; ++p) {
            if (!noise[p]) continue;
            const int channel = list[p];
            MakeNoise(signals[static_cast<std::size_t>(channel)], channel, p, width, first, start,
                      whole);
        }
        i += whole * width;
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
    // The words the tables cannot vouch for, computed over the table's zeros (noise is
    // left to the caller).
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
    std::array<bool, reg::kMaxChannels> skipped{};  // words not from the table's entries
    for (std::size_t p = 0; p < width; ++p) {
        const Table& table = tables_[static_cast<std::size_t>(list[p])];
        t.everyWord[p] = !table.noise && table.period == 1 && table.samples[0] == kCompute;
        skipped[p] = t.everyWord[p] || table.noise;
    }
    for (std::size_t f = 0; f < t.frames; ++f) {
        for (std::size_t p = 0; p < width; ++p) {
            if (skipped[p]) continue;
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
    table.noise = signal.kind == SignalKind::Noise;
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

void SampleTables::BuildNoise(NoiseTable& table, const SignalConfig& signal) {
    table.made = true;
    table.amplitude = signal.amplitude;
    table.offset = signal.offset;
    table.crowded = false;
    constexpr std::uint64_t kValues = std::uint64_t{1} << kNoiseBits;
    const int steps = std::abs(NoiseSample(signal, kValues - 1) - NoiseSample(signal, 0));
    // Twice as many buckets as steps, so that steps of even width land in buckets of their
    // own: 256 to 65,536 buckets (2 to 512 KiB).
    int bits = 8;
    while (bits < 16 && (1 << bits) < 2 * steps) ++bits;
    table.shift = kNoiseBits - bits;
    table.buckets.assign(std::size_t{1} << bits, 0);
    const std::uint64_t size = std::uint64_t{1} << table.shift;
    const auto low16 = [](int sample) { return static_cast<std::uint64_t>(sample) & 0xFFFF; };
    for (std::size_t b = 0; b < table.buckets.size(); ++b) {
        const std::uint64_t low = b * size;
        const std::uint64_t high = low + size - 1;
        const std::int16_t below = NoiseSample(signal, low);
        const std::int16_t from = NoiseSample(signal, high);
        if (below == from) {
            table.buckets[b] = low16(below - 1);  // a step at the bucket's start
            continue;
        }
        // The first value whose sample is not below: the sample moves one way only, so the
        // values of below's sample come first.
        std::uint64_t same = low;
        std::uint64_t other = high;
        while (other - same > 1) {
            const std::uint64_t middle = same + (other - same) / 2;
            (NoiseSample(signal, middle) == below ? same : other) = middle;
        }
        if (from == below + 1 && NoiseSample(signal, other) == from) {
            table.buckets[b] = ((other - low) << 16) | low16(below);
        } else {
            table.buckets[b] = kCrowded;
            table.crowded = true;
        }
    }
}

namespace {

// The word of a noise value (the hash's top 53 bits) at frame, from its bucket's entry.
std::uint32_t NoiseWord(std::uint64_t entry, std::uint64_t value, std::uint64_t inBucket,
                        std::uint64_t frame) {
    // The comparison is added, not branched on: it goes each way at random.
    const auto past = static_cast<std::uint32_t>((value & inBucket) >= (entry >> 16));
    return (static_cast<std::uint32_t>(frame & 0xFFFF) << 16) |
           ((static_cast<std::uint32_t>(entry) + past) & 0xFFFF);
}

// The noise words of frames frames from frame on, every width words from out on, from a
// table with no marked bucket.
void FillNoise(const std::uint64_t* buckets, int shift, std::uint64_t key, std::uint64_t frame,
               std::uint32_t* out, std::size_t width, std::size_t frames) {
    const std::uint64_t inBucket = (std::uint64_t{1} << shift) - 1;
    for (std::size_t f = 0; f < frames; ++f, ++frame, out += width) {
        const std::uint64_t value = Mix(frame ^ key) >> (64 - kNoiseBits);
        *out = NoiseWord(buckets[value >> shift], value, inBucket, frame);
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARSEL_SIM_NOISE_VECTORS 1

bool HasVectors() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512dq") != 0;
}

// FillNoise for words one after another, eight frames at a time: the same hash, look-up
// and sum in 64-bit lanes. The intrinsics are x86-64's own, and the function is called only
// where the processor reports them; every other build makes the words one at a time.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 takes the intrinsics' deliberately undefined start values for uninitialized ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f,avx512dq"))) void FillNoiseVectors(const std::uint64_t* buckets,
                                                                  int shift, std::uint64_t key,
                                                                  std::uint64_t frame,
                                                                  std::uint32_t* out,
                                                                  std::size_t frames) {
    const __m512i keys = _mm512_set1_epi64(static_cast<long long>(key));
    const __m512i increment = _mm512_set1_epi64(static_cast<long long>(kMixIncrement));
    const __m512i first = _mm512_set1_epi64(static_cast<long long>(kMixFirst));
    const __m512i second = _mm512_set1_epi64(static_cast<long long>(kMixSecond));
    const __m512i inBucket = _mm512_set1_epi64((1ll << shift) - 1);
    const __m512i low16 = _mm512_set1_epi64(0xFFFF);
    const __m512i one = _mm512_set1_epi64(1);
    const __m512i eight = _mm512_set1_epi64(8);
    const __m128i bucketShift = _mm_cvtsi32_si128(shift);
    __m512i frames8 = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(frame)),
                                       _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
    std::size_t f = 0;
    for (; f + 8 <= frames; f += 8) {
        __m512i x = _mm512_add_epi64(_mm512_xor_si512(frames8, keys), increment);
        x = _mm512_mullo_epi64(_mm512_xor_si512(x, _mm512_srli_epi64(x, 30)), first);
        x = _mm512_mullo_epi64(_mm512_xor_si512(x, _mm512_srli_epi64(x, 27)), second);
        x = _mm512_xor_si512(x, _mm512_srli_epi64(x, 31));
        const __m512i value = _mm512_srli_epi64(x, 64 - kNoiseBits);
        const __m512i entry = _mm512_i64gather_epi64(_mm512_srl_epi64(value, bucketShift),
                                                     static_cast<const void*>(buckets), 8);
        const __mmask8 past = _mm512_cmpge_epu64_mask(_mm512_and_si512(value, inBucket),
                                                      _mm512_srli_epi64(entry, 16));
        const __m512i sample =
            _mm512_and_si512(_mm512_mask_add_epi64(entry, past, entry, one), low16);
        // Narrowed to 32 bits below, the frame keeps just its counter's 16 bits.
        const __m512i word = _mm512_or_si512(sample, _mm512_slli_epi64(frames8, 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + f), _mm512_cvtepi64_epi32(word));
        frames8 = _mm512_add_epi64(frames8, eight);
    }
    FillNoise(buckets, shift, key, frame + f, out + f, 1, frames - f);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace

SampleTables::SampleTables() {
    UseVectors(true);
}

void SampleTables::UseVectors(bool on) {
#ifdef TARSEL_SIM_NOISE_VECTORS
    static const bool available = HasVectors();
    vectors_ = on && available;
#else
    static_cast<void>(on);
    vectors_ = false;
#endif
}

void SampleTables::MakeNoise(const SignalConfig& signal, int channel, std::size_t p,
                             std::size_t width, std::uint64_t frame, std::uint32_t* out,
                             std::size_t frames) {
    NoiseTable& table = noise_[static_cast<std::size_t>(channel)];
    if (!table.made || table.amplitude != signal.amplitude || table.offset != signal.offset) {
        BuildNoise(table, signal);
    }
    const std::uint64_t key = NoiseKey(signal, channel);
    const std::uint64_t* const buckets = table.buckets.data();
    const int shift = table.shift;
    if (table.crowded) {
        const std::uint64_t inBucket = (std::uint64_t{1} << shift) - 1;
        std::uint32_t* at = out + p;
        for (std::size_t f = 0; f < frames; ++f, ++frame, at += width) {
            const std::uint64_t value = Mix(frame ^ key) >> (64 - kNoiseBits);
            const std::uint64_t entry = buckets[value >> shift];
            *at = entry == kCrowded ? SampleWord(frame, NoiseSample(signal, value))
                                    : NoiseWord(entry, value, inBucket, frame);
        }
        return;
    }
#ifdef TARSEL_SIM_NOISE_VECTORS
    if (vectors_) {
        if (width == 1) {
            FillNoiseVectors(buckets, shift, key, frame, out, frames);
            return;
        }
        // Made a stretch at a time beside the frames, then put in their places.
        constexpr std::size_t kStretch = 1024;
        std::array<std::uint32_t, kStretch> words;
        for (std::size_t done = 0; done < frames; done += kStretch) {
            const std::size_t n = std::min(kStretch, frames - done);
            FillNoiseVectors(buckets, shift, key, frame + done, words.data(), n);
            std::uint32_t* at = out + done * width + p;
            for (std::size_t f = 0; f < n; ++f) at[f * width] = words[f];
        }
        return;
    }
#endif
    FillNoise(buckets, shift, key, frame, out + p, width, frames);
}

}  // namespace tarsel::sim
