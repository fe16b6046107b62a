// Windows of frames, rows across boards, and the .npy header.
#include "samples.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tarsel::logfile {

// A row takes one frame from each board, so the board with fewer frames sets the limit: 100 and 98
// give 98.
std::uint64_t CommonFrames(const Chain& chain, const Layout& layout) {
    std::uint64_t frames = BoardFrames(layout, 0, chain);
    if (layout.TwoBoards()) frames = std::min(frames, BoardFrames(layout, 1, chain));
    return frames;
}

// start and length are in seconds, or in frames when rate is 0. The start rounds down and the
// length rounds up, counted from the rounded start: at rate 10 with 100 frames, start 0.25 and
// length 0.32 give first 2 and count 4.
Window ChooseWindow(std::uint32_t rate, std::uint64_t frames, double start,
                    std::optional<double> length) {
    const double perUnit = rate == 0 ? 1.0 : static_cast<double>(rate);
    const auto unit = [&](std::uint64_t n) {
        if (rate == 0) return std::to_string(n) + " frames";
        char text[32];
        std::snprintf(text, sizeof text, "%.6g s", static_cast<double>(n) / perUnit);
        return std::string(text);
    };
    if (frames == 0) throw Error("the file holds no whole frame");
    // Written as a negation so that NaN is refused too.
    if (!(start >= 0)) throw Error("the window cannot start before 0");
    const double firstFrame = std::floor(start * perUnit);
    // Compared as doubles before the cast, which is undefined for a value that does not fit. Past
    // this check at least one frame is left.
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
        // A length beyond the data, even an infinite one, is cut to what is left and never reaches
        // the cast.
        window.count =
            wanted >= static_cast<double>(left) ? left : static_cast<std::uint64_t>(wanted);
        window.count = std::max<std::uint64_t>(window.count, 1);
    }
    return window;
}

// At rate 0 the time is the frame number itself, the same unit ChooseWindow takes.
double FrameTime(std::uint64_t frame, std::uint32_t rate) {
    return rate == 0 ? static_cast<double>(frame)
                     : static_cast<double>(frame) / static_cast<double>(rate);
}

// Each board's reader starts at the same frame, which keeps the boards aligned within a row.
RowReader::RowReader(const Chain& chain, const Layout& layout, const Window& window)
    : rowsLeft_(window.count) {
    for (unsigned board = 0; board < layout.Boards(); ++board) {
        boards_.push_back(
            std::make_unique<FrameReader>(chain, layout, static_cast<int>(board), window.first));
        columns_ += boards_.back()->channels();
    }
}

// samples needs room for the channels of all boards: boards of 2 and 3 channels fill places 0-1
// and 2-4. When a later board runs out, the row is already partly written and must not be used.
bool RowReader::Next(std::int16_t* samples) {
    if (rowsLeft_ == 0) return false;
    for (const auto& board : boards_) {
        if (!board->Next(samples)) return false;
        samples += board->channels();
    }
    --rowsLeft_;
    return true;
}

// Pads the dictionary so that the data after the header starts at a multiple of 64 bytes. For
// "<i2", 1000 rows and 4 columns the dictionary is 62 bytes, unpadded is 73, and 55 spaces make
// the header 128.
std::string NpyHeader(const std::string& descr, std::uint64_t rows, unsigned columns) {
    std::string dict = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" +
                       std::to_string(rows) + ", " + std::to_string(columns) + "), }";
    // magic (6) + version (2) + length (2) + dictionary + padding + line feed.
    const std::size_t unpadded = 10 + dict.size() + 1;
    // The outer modulo gives no padding, instead of 64 spaces, when the size already fits.
    dict.append((64 - unpadded % 64) % 64, ' ');
    dict.push_back('\n');
    std::string header;
    header.reserve(10 + dict.size());
    // The length is passed because the last version byte is zero, where a plain C string would
    // end. Version 1.0 takes the dictionary's length as two bytes, low byte first.
    header.append("\x93NUMPY\x01\x00", 8);
    header.push_back(static_cast<char>(dict.size() & 0xFF));
    header.push_back(static_cast<char>(dict.size() >> 8));
    header.append(dict);
    return header;
}

}  // namespace tarsel::logfile
