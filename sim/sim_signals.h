// Test signals: the 14-bit sample a channel shows at a given frame, one at a time or, for
// signals that repeat, from a table of one period.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim_config.h"

namespace tarsel::sim {

inline constexpr int kSampleMin = -8192;
inline constexpr int kSampleMax = 8191;

// The sample of signal at frame (time frame / rateHz), rounded and clipped to the 14-bit
// range. Noise depends only on the seed, the channel and the frame, so runs repeat.
std::int16_t SampleAt(const SignalConfig& signal, int channel, std::uint64_t frame, double rateHz);

// A sample word: the sample sign-extended to 16 bits in bits 0-15, the frame counter
// (modulo 65536) in bits 16-31.
inline std::uint32_t SampleWord(std::uint64_t frame, std::int16_t sample) {
    return (static_cast<std::uint32_t>(frame & 0xFFFF) << 16) | static_cast<std::uint16_t>(sample);
}

// Makes a board's sample words from one period of each channel's signal, computed once,
// so that a word costs a table look-up instead of the signal's formula. The words are
// those SampleAt and SampleWord give one at a time, bit for bit: a frame's phase is
// computed in floating point, and its rounding grows with the frame number, so every
// entry whose sample could come out otherwise at some frame below a horizon (a rounding
// edge or a corner of the shape within the phase's possible error) is marked and computed
// by SampleAt each time; the horizon moves on as the frames do. Signals whose period is
// longer than a table holds are computed word by word. Noise has no period: its hash is
// computed for every word, and the hash's top bits look up the sample in a table of where
// the sample steps (see NoiseTable).
class SampleTables {
public:
    SampleTables();

    // Writes count words of the channels list[0..channels) from frame and position (the
    // word's place in the frame) on, and moves frame and position on past them.
    void Make(const std::array<SignalConfig, reg::kMaxChannels>& signals,
              const std::array<int, reg::kMaxChannels>& list, int channels, double rateHz,
              std::uint64_t& frame, int& position, std::uint32_t* out, std::size_t count);

    // The longest period a table holds, in frames.
    static constexpr std::uint32_t kMaxPeriod = 1u << 20;

    // Whether noise is made eight words at a time with the processor's 512-bit integer
    // instructions; on by default where it has them. Off, it is made one word at a time
    // (for tests that compare the two).
    void UseVectors(bool on);

private:
    struct Table {
        double rateHz = 0;  // the rate it was made for; 0: none made
        std::uint32_t period = 1;
        double cyclesPerFrame = 0;
        double drift = 0;  // how far period frames are from whole cycles, at most
        // Entries hold for the frames below this; marked ones are computed every time.
        std::uint64_t exactBelow = 0;
        // The sample's 16 bits, or kCompute.
        std::vector<std::int32_t> samples;
        bool noise = false;  // made by the noise pass, not from samples
    };
    static constexpr std::int32_t kCompute = -1;

    // A noise sample is a rounding of offset + amplitude * unit, where unit grows with the
    // hash's top 53 bits: the sample never falls as those bits grow (the amplitude is not
    // negative), so it is a staircase over them. The table splits the 53-bit range into
    // buckets by their top bits; each bucket's entry holds the sample at its start (bits
    // 0-15, less one where the bucket holds no step, so that the step below counts it) and,
    // in bits 16-62, how far into the bucket the sample is one more. A bucket with another
    // step, or a step of more than one count, has bit 63 set and its words are computed by
    // the formula (none at the bucket counts chosen for the amplitudes a board takes, but
    // not ruled out).
    struct NoiseTable {
        bool made = false;
        double amplitude = 0;
        double offset = 0;
        int shift = 53;  // a value's bucket: value >> shift
        bool crowded = false;
        std::vector<std::uint64_t> buckets;
    };
    static constexpr std::uint64_t kCrowded = std::uint64_t{1} << 63;

    // The frames of every channel together over the least common multiple of their
    // periods: each word's 16 sample bits in frame order, and the places (frame in the
    // table times channels plus position) of the words computed every time.
    struct FrameTable {
        std::array<int, reg::kMaxChannels> list{};
        int channels = 0;
        std::uint64_t version = 0;  // of the channel tables it was made from
        std::uint32_t frames = 0;   // 0: none
        std::vector<std::uint32_t> low;
        std::vector<std::uint32_t> computed;
        // Channels with no table (noise), computed word by word in frame order.
        std::array<bool, reg::kMaxChannels> everyWord{};
    };
    // The most words a frame table holds.
    static constexpr std::size_t kFrameTableWords = std::size_t{1} << 21;

    const Table& Ready(const SignalConfig& signal, int channel, double rateHz,
                       std::uint64_t lastFrame);
    // Makes the frame table for the channels when it is small enough; false if not.
    bool ReadyFrames(const std::array<int, reg::kMaxChannels>& list, int channels);
    // Writes frames whole frames from frame on, from the frame table.
    void MakeFrames(const std::array<SignalConfig, reg::kMaxChannels>& signals, double rateHz,
                    std::uint64_t frame, std::uint32_t* out, std::size_t frames) const;
    static void Build(Table& table, const SignalConfig& signal, double rateHz);
    static void Mark(Table& table, const SignalConfig& signal, std::uint64_t horizon);
    static void BuildNoise(NoiseTable& table, const SignalConfig& signal);
    // Writes the noise of the channel at place p of frames whole frames of width words
    // from frame on, over whatever that place held.
    void MakeNoise(const SignalConfig& signal, int channel, std::size_t p, std::size_t width,
                   std::uint64_t frame, std::uint32_t* out, std::size_t frames);

    std::array<Table, reg::kMaxChannels> tables_{};
    std::array<NoiseTable, reg::kMaxChannels> noise_{};
    bool vectors_ = false;
    std::uint64_t version_ = 0;  // changes whenever a channel table does
    FrameTable frames_;
};

}  // namespace tarsel::sim
