// Windows of frames, rows across boards, and the .npy header.
#include "readers/samples.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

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
