// Test signal shapes.
#include "sim_signals.h"

#include <algorithm>
#include <cmath>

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

}  // namespace

// The result depends on the arguments alone, so frames can be asked for in any order; channel
// changes only the noise.
std::int16_t SampleAt(const SignalConfig& signal, int channel, std::uint64_t frame, double rateHz) {
    const double cycles = static_cast<double>(frame) * signal.frequencyHz / rateHz;
    const double phase = cycles - std::floor(cycles);  // 0 <= phase < 1
    double unit = 0;                                   // the shape, in -1..1
    switch (signal.kind) {
        case SignalKind::Sine:
            unit = std::sin(2 * kPi * phase);
            break;
        case SignalKind::Square:
            unit = phase < 0.5 ? 1.0 : -1.0;
            break;
        case SignalKind::Triangle:
            // Rises from -1 at phase 0 to 1 at 0.5, then falls back: 0.25 and 0.75 both give 0.
            unit = phase < 0.5 ? 4 * phase - 1 : 3 - 4 * phase;
            break;
        case SignalKind::Noise: {
            const std::uint64_t h = Mix(frame ^ (static_cast<std::uint64_t>(signal.seed) << 40) ^
                                        (static_cast<std::uint64_t>(channel) << 56));
            // The top 53 bits fit a double exactly; divided by 2^52 they span 0 to just under 2,
            // so unit stays below 1.
            unit = static_cast<double>(h >> 11) / 4503599627370496.0 - 1.0;  // 2^52
            break;
        }
        // unit stays 0, so the sample is the offset alone.
        case SignalKind::Constant:
            break;
    }
    const double value = std::round(signal.offset + signal.amplitude * unit);
    // Clamped while still a double, since casting an out-of-range value is undefined: 9000 becomes
    // 8191.
    return static_cast<std::int16_t>(std::clamp(value, double{kSampleMin}, double{kSampleMax}));
}

}  // namespace tarsel::sim
