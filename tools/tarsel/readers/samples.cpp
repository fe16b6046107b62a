// Windows of frames, rows across boards, and the .npy header.
#include "readers/samples.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <thread>

#include "readers/vector_loops.h"

#if TARSEL_VECTOR_AVX2
#include <immintrin.h>
#endif

namespace tarsel::logfile {

std::uint64_t CommonFrames(const Chain& chain, const Layout& layout) {
    std::uint64_t frames = BoardFrames(layout, 0, chain);
    if (layout.TwoBoards()) frames = std::min(frames, BoardFrames(layout, 1, chain));
    return frames;
}

Window ChooseWindow(double rate, std::uint64_t frames, double start, std::optional<double> length) {
    const double perUnit = rate > 0 ? rate : 1.0;
    const auto unit = [&](std::uint64_t n) {
        if (!(rate > 0)) return std::to_string(n) + " frames";
        char text[32];
        std::snprintf(text, sizeof text, "%.6g s", static_cast<double>(n) / perUnit);
        return std::string(text);
    };
    if (frames == 0) throw Error("the file holds no whole frame");
    if (!(start >= 0)) throw Error("the window cannot start before 0");
    const double firstFrame = std::floor(start * perUnit);
    if (firstFrame >= static_cast<double>(frames)) {
        throw Error("the window starts after the end of the data (" + unit(frames) + ")");
    }
    Window window;
    window.first = static_cast<std::uint64_t>(firstFrame);
    const std::uint64_t left = frames - window.first;
    if (!length) {
        window.count = left;
    } else {
        if (!(*length > 0)) throw Error("the window length must be above 0");
        const double wanted = std::ceil(*length * perUnit);
        window.count =
            wanted >= static_cast<double>(left) ? left : static_cast<std::uint64_t>(wanted);
        window.count = std::max<std::uint64_t>(window.count, 1);
    }
    return window;
}

double FrameTime(std::uint64_t frame, double rate) {
    return rate > 0 ? static_cast<double>(frame) / rate : static_cast<double>(frame);
}

RowReader::RowReader(const Chain& chain, const Layout& layout, const Window& window,
                     std::optional<int> only)
    : rowsLeft_(window.count) {
    for (unsigned board = 0; board < layout.Boards(); ++board) {
        if (only && *only != static_cast<int>(board)) continue;
        boards_.push_back(
            std::make_unique<FrameReader>(chain, layout, static_cast<int>(board), window.first));
        columns_ += boards_.back()->channels();
    }
}

std::size_t RowReader::Read(std::int16_t* samples, std::size_t rows) {
    rows = static_cast<std::size_t>(std::min<std::uint64_t>(rows, rowsLeft_));
    std::size_t got = 0;
    if (boards_.size() == 1) {
        got = boards_[0]->Read(samples, rows);
    } else {
        // Each board's frames read in bulk, then put side by side row by row.
        got = rows;
        parts_.resize(boards_.size());
        for (std::size_t b = 0; b < boards_.size(); ++b) {
            parts_[b].resize(rows * boards_[b]->channels());
            got = std::min(got, boards_[b]->Read(parts_[b].data(), rows));
        }
        for (std::size_t r = 0; r < got; ++r) {
            for (std::size_t b = 0; b < boards_.size(); ++b) {
                const unsigned n = boards_[b]->channels();
                std::copy_n(parts_[b].data() + r * n, n, samples);
                samples += n;
            }
        }
    }
    rowsLeft_ -= got;
    return got;
}

namespace {

// Frames a thread of MeasureSlices takes at least, so that a thread starts only where it
// saves far more than its start costs; and the threads at most.
constexpr std::uint64_t kFramesPerThread = std::uint64_t{1} << 22;
constexpr unsigned kMostThreads = 4;

// The first frame of slice k, from the window's start.
std::uint64_t SliceStart(const Window& window, std::uint64_t slices, std::uint64_t k) {
    return window.count * k / slices;
}

// MeasureSlices over slices first to end on the calling thread, into the rows of out from
// slice `at` on; returns the frames measured.
std::uint64_t MeasurePart(const Chain& chain, const Layout& layout, int board, const Window& window,
                          std::uint64_t slices, std::uint64_t first, std::uint64_t end,
                          SliceBands& out, std::size_t at) {
    const std::uint64_t start = SliceStart(window, slices, first);
    FrameReader frames(chain, layout, board, window.first + start);
    const unsigned channels = frames.channels();
    std::vector<std::int16_t> samples(std::size_t{1 << 14} * channels);
    std::size_t have = 0;
    std::size_t used = 0;
    std::uint64_t done = start;
    for (std::uint64_t k = first; k < end; ++k) {
        const std::uint64_t last = SliceStart(window, slices, k + 1);
        const std::size_t row = (at + static_cast<std::size_t>(k - first)) * channels;
        std::int16_t* low = &out.low[row];
        std::int16_t* high = &out.high[row];
        while (done < last) {
            if (used == have) {
                have = frames.Read(samples.data(), samples.size() / channels);
                used = 0;
                if (have == 0) return done - start;
            }
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(have - used, last - done));
            Extend(&samples[used * channels], n, channels, low, high);
            used += n;
            done += n;
        }
    }
    return done - start;
}

}  // namespace

SliceBands MeasureSlices(const Chain& chain, const Layout& layout, int board, const Window& window,
                         std::uint64_t slices, std::uint64_t first, std::uint64_t end,
                         unsigned threads) {
    const unsigned channels = layout.Channels(board);
    SliceBands bands;
    const auto rows = static_cast<std::size_t>(end - first);
    bands.low.assign(rows * channels, std::numeric_limits<std::int16_t>::max());
    bands.high.assign(rows * channels, std::numeric_limits<std::int16_t>::min());
    const std::uint64_t frames =
        SliceStart(window, slices, end) - SliceStart(window, slices, first);
    const std::uint64_t wanted =
        threads != 0
            ? threads
            : std::min<std::uint64_t>(frames / kFramesPerThread,
                                      std::min(kMostThreads, std::thread::hardware_concurrency()));
    const auto parts = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(wanted, 1, std::max<std::size_t>(rows, 1)));
    // Part p takes the slices from first + rows * p / parts on: contiguous, every slice in
    // one part, and each part measured exactly as one reader would measure it.
    std::vector<std::uint64_t> measured(parts);
    std::vector<std::exception_ptr> failures(parts);
    const auto part = [&](std::size_t p) {
        const std::uint64_t from = first + std::uint64_t{rows} * p / parts;
        const std::uint64_t to = first + std::uint64_t{rows} * (p + 1) / parts;
        try {
            measured[p] = MeasurePart(chain, layout, board, window, slices, from, to, bands,
                                      static_cast<std::size_t>(from - first));
        } catch (...) {
            failures[p] = std::current_exception();
        }
    };
    std::vector<std::thread> others;
    for (std::size_t p = 1; p < parts; ++p) others.emplace_back(part, p);
    part(0);
    for (std::thread& thread : others) thread.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure != nullptr) std::rethrow_exception(failure);
    }
    // The frames up to the first part that came short: what one reader would have measured.
    for (std::size_t p = 0; p < parts; ++p) {
        bands.frames += measured[p];
        const std::uint64_t from = first + std::uint64_t{rows} * p / parts;
        const std::uint64_t to = first + std::uint64_t{rows} * (p + 1) / parts;
        if (measured[p] != SliceStart(window, slices, to) - SliceStart(window, slices, from)) break;
    }
    return bands;
}

namespace {

// Widens each channel's lowest and highest value by frames interleaved frames.
template <unsigned Channels>
void ExtendBy(const std::int16_t* samples, std::size_t frames, std::int16_t* low,
              std::int16_t* high) {
    // Lanes of whole frames side by side, so that the loop over them vectorizes; folded
    // into the channels at the end.
    constexpr unsigned kLanes = Channels * 16;
    std::int16_t lows[kLanes];
    std::int16_t highs[kLanes];
    for (unsigned j = 0; j < kLanes; ++j) {
        lows[j] = low[j % Channels];
        highs[j] = high[j % Channels];
    }
    const std::size_t words = frames * Channels;
    std::size_t i = 0;
    for (; i + kLanes <= words; i += kLanes) {
        for (unsigned j = 0; j < kLanes; ++j) {
            // Values, not std::min's references, so that the compiler vectorizes it.
            const std::int16_t value = samples[i + j];
            lows[j] = value < lows[j] ? value : lows[j];
            highs[j] = value > highs[j] ? value : highs[j];
        }
    }
    for (; i < words; ++i) {
        lows[i % Channels] = std::min(lows[i % Channels], samples[i]);
        highs[i % Channels] = std::max(highs[i % Channels], samples[i]);
    }
    for (unsigned j = 0; j < kLanes; ++j) {
        low[j % Channels] = std::min(low[j % Channels], lows[j]);
        high[j % Channels] = std::max(high[j % Channels], highs[j]);
    }
}

}  // namespace

void Extend(const std::int16_t* samples, std::size_t frames, unsigned channels, std::int16_t* low,
            std::int16_t* high) {
    switch (channels) {
        case 1:
            return ExtendBy<1>(samples, frames, low, high);
        case 2:
            return ExtendBy<2>(samples, frames, low, high);
        case 3:
            return ExtendBy<3>(samples, frames, low, high);
        default:
            return ExtendBy<4>(samples, frames, low, high);
    }
}

namespace {

// Samples scaled at a time: a whole number of rows of every column count from 1 to 8, so
// that a run starts on a row's first column, and a loop of fixed length, which the
// compiler turns into vector instructions at any optimisation level.
constexpr std::size_t kScaleRun = 840;

// Whole runs of samples times the pattern of their columns' scales.
void ScaleRuns(const std::int16_t* __restrict samples, std::size_t runs,
               const double* __restrict pattern, double* __restrict volts) {
    for (std::size_t r = 0; r < runs; ++r, samples += kScaleRun, volts += kScaleRun) {
        for (std::size_t j = 0; j < kScaleRun; ++j) volts[j] = samples[j] * pattern[j];
    }
}

#if TARSEL_VECTOR_AVX2
// The same, eight samples a step: each widened to a double, exactly, and multiplied by its
// scale, the one rounding a plain multiply makes too.
__attribute__((target("avx2"))) void ScaleRunsAvx2(const std::int16_t* samples, std::size_t runs,
                                                   const double* pattern, double* volts) {
    static_assert(kScaleRun % 8 == 0);
    for (std::size_t r = 0; r < runs; ++r, samples += kScaleRun, volts += kScaleRun) {
        for (std::size_t j = 0; j < kScaleRun; j += 8) {
            const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + j));
            const __m256d low = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(eight));
            const __m256d high =
                _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_unpackhi_epi64(eight, eight)));
            _mm256_storeu_pd(volts + j, _mm256_mul_pd(low, _mm256_loadu_pd(pattern + j)));
            _mm256_storeu_pd(volts + j + 4, _mm256_mul_pd(high, _mm256_loadu_pd(pattern + j + 4)));
        }
    }
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}
#endif

}  // namespace

VoltsConverter::VoltsConverter(const std::vector<double>& scales) : scales_(scales) {
    if (!scales_.empty() && kScaleRun % scales_.size() == 0) {
        pattern_.resize(kScaleRun);
        for (std::size_t i = 0; i < kScaleRun; ++i) pattern_[i] = scales_[i % scales_.size()];
    }
}

void VoltsConverter::Convert(const std::int16_t* samples, std::size_t rows, double* volts) const {
    const std::size_t columns = scales_.size();
    const std::size_t n = rows * columns;
    std::size_t i = 0;
    if (!pattern_.empty()) {
        const std::size_t runs = n / kScaleRun;
#if TARSEL_VECTOR_AVX2
        if (HasAvx2()) {
            ScaleRunsAvx2(samples, runs, pattern_.data(), volts);
        } else {
            ScaleRuns(samples, runs, pattern_.data(), volts);
        }
#else
        ScaleRuns(samples, runs, pattern_.data(), volts);
#endif
        i = runs * kScaleRun;
    }
    // The rows after the last whole run, or every row of a table of other widths.
    for (std::size_t c = 0; i < n; ++i) {
        volts[i] = samples[i] * scales_[c];
        c = c + 1 == columns ? 0 : c + 1;
    }
}

std::string NpyHeader(const std::string& descr, std::uint64_t rows, unsigned columns) {
    std::string dict = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" +
                       std::to_string(rows) + ", " + std::to_string(columns) + "), }";
    // magic (6) + version (2) + length (2) + dictionary + padding + line feed.
    const std::size_t unpadded = 10 + dict.size() + 1;
    dict.append((64 - unpadded % 64) % 64, ' ');
    dict.push_back('\n');
    std::string header;
    header.reserve(10 + dict.size());
    header.append("\x93NUMPY\x01\x00", 8);
    header.push_back(static_cast<char>(dict.size() & 0xFF));
    header.push_back(static_cast<char>(dict.size() >> 8));
    header.append(dict);
    return header;
}

}  // namespace tarsel::logfile
