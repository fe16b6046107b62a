// What the panel's page is shown of a running acquisition: each input's recent samples,
// the window that the time base and the trigger choose, drawn as the minimum and maximum
// of each screen column, the window's measurements and a spectrum.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tarsel::tool::panel {

// The recent samples of one board's inputs, as raw counts, the oldest overwritten first.
// Frame f of the stream is sample f of each input. A break (a view block that was not
// delivered) forgets what came before it, so that no window spans a gap.
class InputHistory {
public:
    // capacity: frames kept per input, rounded up to a power of two.
    InputHistory(unsigned inputs, std::size_t capacity);

    // The board's words of one block, channels interleaved; a block may end inside a frame,
    // and the next goes on with the frame's next input.
    void Push(const std::uint32_t* words, std::size_t count);
    void Break();

    unsigned inputs() const { return static_cast<unsigned>(rings_.size()); }
    // Frames complete so far, and the first of them still held since the last break.
    std::uint64_t end() const { return complete_; }
    std::uint64_t begin() const;
    std::int16_t At(unsigned input, std::uint64_t frame) const {
        return rings_[input][static_cast<std::size_t>(frame & mask_)];
    }

    // Calls piece(samples, count) with the samples of frames [first, first + count) of one
    // input, in order, as at most two runs of the ring; the frames must be held.
    template <typename Piece>
    void ForEachRun(unsigned input, std::uint64_t first, std::size_t count, Piece&& piece) const {
        const std::int16_t* ring = rings_[input].get();
        const auto at = static_cast<std::size_t>(first & mask_);
        const std::size_t head = std::min(count, mask_ + 1 - at);
        if (head > 0) piece(ring + at, head);
        if (count > head) piece(ring, count - head);
    }

private:
    void PushWord(std::uint32_t word);

    // Left uninitialised: only frames pushed since the last break are ever read.
    std::vector<std::unique_ptr<std::int16_t[]>> rings_;
    std::size_t mask_ = 0;
    std::uint64_t complete_ = 0;  // frames whose every input has been pushed
    unsigned next_ = 0;           // the input the next word belongs to
    std::uint64_t validFrom_ = 0;
};

// The histories of every board of a run, fed with its blocks: each block holds each
// board's words in turn (wordsPerBoard of each). A block that does not follow the last one
// fed (one left out) breaks every history first.
class BoardHistories {
public:
    BoardHistories() = default;
    // inputs[i], wordsPerBoard[i]: board i's inputs and its words in each block.
    BoardHistories(const std::vector<unsigned>& inputs, std::vector<std::size_t> wordsPerBoard,
                   std::size_t capacity);

    bool empty() const { return histories_.empty(); }
    // blockNumber: the block's number in the run, from 1.
    void Feed(const std::uint32_t* block, std::uint64_t blockNumber);
    std::vector<InputHistory>& histories() { return histories_; }

private:
    std::vector<InputHistory> histories_;
    std::vector<std::size_t> wordsPerBoard_;
    std::uint64_t lastBlock_ = 0;
};

struct TriggerSettings {
    bool on = false;
    unsigned input = 0;
    std::int32_t level = 0;  // counts
    bool rising = true;
    bool normal = false;  // false: auto, the newest window when no edge is found
    std::size_t pre = 0;  // frames of the window before the trigger point
};

// The first frame of a window of `length` frames: `pre` frames before the latest edge
// through the level, in the trigger's direction, whose window is held whole; else, in auto
// mode (or without a trigger), the newest window. Nothing in normal mode without an edge,
// or when fewer than `length` frames are held. *edge, when given, says whether an edge
// placed the window.
std::optional<std::uint64_t> WindowStart(const InputHistory& history, std::size_t length,
                                         const TriggerSettings& trigger, bool* edge = nullptr);

// One input's window as the minimum and maximum of each of `columns` columns; a window of
// no more frames than columns gives one column per frame.
struct Trace {
    std::vector<std::int16_t> min;
    std::vector<std::int16_t> max;
};
Trace Decimate(const InputHistory& history, unsigned input, std::uint64_t first, std::size_t length,
               unsigned columns);

struct Measurements {
    double min = 0;  // counts, as the others
    double max = 0;
    double mean = 0;
    double rms = 0;
    double frequency = 0;  // Hz; 0 when the input is not periodic
    unsigned periods = 0;  // whole periods the mean and RMS are taken over; 0: the window
};
// Minimum and maximum over the window. The input's rising crossings of its mean, with a
// hysteresis of a tenth of the half peak to peak so that noise does not cross twice, over
// at least `frequencySpan` frames ending with the window: an input is periodic when there
// are at least three and the times between them differ by less than 5 % (noise's do
// not). A periodic input's frequency comes from them, and its mean and RMS from the whole
// periods in the window; otherwise the mean and RMS are the whole window's.
Measurements Measure(const InputHistory& history, unsigned input, std::uint64_t first,
                     std::size_t length, std::size_t frequencySpan, double rate);

struct Spectrum {
    double binHz = 0;
    std::vector<double> decibels;  // per bin from 0 Hz, dB of the RMS in counts
    double peakHz = 0;             // the highest bin above 0 Hz, interpolated between bins
};
// A Hann-windowed FFT of the newest `points` frames (a power of two) of one input, its
// mean taken out first; empty when fewer frames are held.
Spectrum ComputeSpectrum(const InputHistory& history, unsigned input, std::size_t points,
                         double rate);

}  // namespace tarsel::tool::panel
