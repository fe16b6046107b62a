// Samples as plot and export see them: a window of frames, rows that put every board's
// channels side by side, the time of a frame, and the header of a NumPy .npy file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "readers/logfile.h"

namespace tarsel::logfile {

struct Window {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// Frames of every board in the chain: the smallest board's count.
std::uint64_t CommonFrames(const Chain& chain, const Layout& layout);
// The frames from start for length (seconds at the board's rate in frames per second;
// frames when the rate is unknown, 0); the whole rest of the data without length. Throws
// Error when the window holds no frame.
Window ChooseWindow(double rate, std::uint64_t frames, double start, std::optional<double> length);
// Seconds of a frame from the start of the stream, or the frame number without a rate.
double FrameTime(std::uint64_t frame, double rate);

// Rows of a window: frame k of the first board's channels, then frame k of the second's;
// or, with board 0 or 1, that board's frames alone.
class RowReader {
public:
    RowReader(const Chain& chain, const Layout& layout, const Window& window,
              std::optional<int> board = std::nullopt);
    unsigned columns() const { return columns_; }
    // Fills samples with up to rows rows of columns() values; returns the rows given, 0
    // after the window's last row.
    std::size_t Read(std::int16_t* samples, std::size_t rows);
    // Fills samples with columns() values; false after the window's last row.
    bool Next(std::int16_t* samples) { return Read(samples, 1) == 1; }

private:
    std::vector<std::unique_ptr<FrameReader>> boards_;
    std::vector<std::vector<std::int16_t>> parts_;  // each board's frames, for two boards
    unsigned columns_ = 0;
    std::uint64_t rowsLeft_ = 0;
};

// Widens each channel's lowest (low) and highest (high) sample by frames frames of channels
// samples each, as plot's bands need them, at the speed of the disk.
void Extend(const std::int16_t* samples, std::size_t frames, unsigned channels, std::int16_t* low,
            std::int16_t* high);

// Each slice's lowest and highest sample per channel, slices first to end of a board's
// window cut into slices of equal length (slice k: its frames window.count * k / slices up
// to window.count * (k + 1) / slices).
struct SliceBands {
    std::vector<std::int16_t> low;  // a row of the board's channels per slice
    std::vector<std::int16_t> high;
    std::uint64_t frames = 0;  // frames measured: fewer than the slices hold where the data
                               // ended before the window
};
// Long windows are measured on several threads at once, each over slices of its own: as
// many as threads, or with 0 as many as the window's length makes worth their start.
SliceBands MeasureSlices(const Chain& chain, const Layout& layout, int board, const Window& window,
                         std::uint64_t slices, std::uint64_t first, std::uint64_t end,
                         unsigned threads = 0);

// Volts of rows of samples, one scale (volts per count) per column, for the columns of any
// table (1 to 8: two boards of up to four channels). Each value is the sample times its
// column's scale, the same double a plain loop gives.
class VoltsConverter {
public:
    explicit VoltsConverter(const std::vector<double>& scales);
    // Fills volts with rows rows of columns values from as many rows of samples.
    void Convert(const std::int16_t* samples, std::size_t rows, double* volts) const;

private:
    std::vector<double> scales_;
    std::vector<double> pattern_;  // the columns' scales in turn, a whole number of rows
};

// The complete header of a version 1.0 .npy file holding a C-order array of rows x columns
// of type descr ("<f8", "<i2", ...): magic, version, length, dictionary, padding to a
// multiple of 64 bytes with a final line feed.
std::string NpyHeader(const std::string& descr, std::uint64_t rows, unsigned columns);

}  // namespace tarsel::logfile
