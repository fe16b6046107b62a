// tarsel plot: every channel of a window of a recording, in volts (or counts) against the
// time from the recording's start, one panel per channel, each board at its own rate,
// drawn by gnuplot into a PNG. A window longer than the plot is wide is drawn as the band
// between each pixel column's minimum and maximum, the signal's true envelope. gnuplot is run with
// an argument list and reads a script and a data file that the tool writes into a directory of its
// own; the PNG is made there and then copied beside the output and renamed over it, so that no
// user-given name ever has to pass through the script and a failed run leaves an existing image as
// it was.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/system.h"
#include "commands.h"
#include "readers/logfile.h"
#include "readers/reading.h"
#include "readers/samples.h"

namespace tarsel::tool {

namespace {

constexpr double kDefaultLengthSeconds = 0.01;
constexpr std::uint64_t kDefaultLengthFrames = 1000;

// A text as a gnuplot single-quoted string: a quote is doubled, control characters go.
std::string GnuplotQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) continue;
        if (c == '\'') quoted.push_back('\'');
        quoted.push_back(c);
    }
    return quoted + "'";
}

// The time unit that gives readable tick labels for a window of the given seconds.
struct TimeUnit {
    const char* name;
    double perSecond;
};
TimeUnit UnitFor(double seconds, bool haveRate) {
    if (!haveRate) return {"frames", 1.0};
    if (seconds < 2e-3) return {"us", 1e6};
    if (seconds < 2.0) return {"ms", 1e3};
    return {"s", 1.0};
}

class PlotFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Each column's lowest and highest value, for the panels of signals that stay constant.
struct Extent {
    double low;
    double high;
};

// One board's part of the plot: its window at its own rate and the data file of its rows.
struct BoardPlot {
    int board = 0;
    logfile::Window window;
    std::string data;
    unsigned firstColumn = 0;     // of the plot's columns
    std::vector<Extent> extents;  // one per channel
    bool bands = false;           // rows hold each slice's minimum and maximum per channel
};

// What the plot needs of the recording, column by column.
struct Columns {
    std::vector<std::string> names;
    std::vector<double> scales;  // volts (or counts) per count
    std::vector<double> ranges;  // each column's board range, in the plotted unit
};

Columns ColumnsOf(const OpenRecording& open, bool raw) {
    Columns columns;
    columns.names = open.Columns();
    for (unsigned board = 0; board < open.layout.Boards(); ++board) {
        const int b = static_cast<int>(board);
        const double range = open.Range(b);
        const unsigned n = open.layout.Channels(b);
        columns.scales.insert(columns.scales.end(), n,
                              raw ? 1.0 : range / logfile::kFullScaleCounts);
        columns.ranges.insert(columns.ranges.end(), n, raw ? logfile::kFullScaleCounts : range);
    }
    return columns;
}

// Writes the board's window as rows "time value..." for gnuplot, times from the recording's
// start. A window of more frames than slices is cut into slices of equal length (within a
// frame), each written as one row "time minimum maximum ..." (two values per channel) and
// drawn as a band: with a slice per pixel column the band is the signal's envelope, where
// more slices than pixels would draw several thin bands into one column and stripe it.
void WriteData(BoardPlot& plot, const OpenRecording& open, std::uint64_t slices,
               const TimeUnit& unit, const Columns& scale) {
    std::FILE* out = std::fopen(plot.data.c_str(), "w");
    if (out == nullptr) {
        throw PlotFailure("cannot write " + plot.data + ": " + std::strerror(errno));
    }
    const double rate = open.Rate(plot.board);
    const logfile::Window& window = plot.window;
    const unsigned channels = open.layout.Channels(plot.board);
    const double* scales = &scale.scales[plot.firstColumn];
    plot.bands = window.count > slices;
    if (!plot.bands) slices = window.count;
    auto time = [&](double frame) { return (rate > 0 ? frame / rate : frame) * unit.perSecond; };
    std::vector<std::int16_t> lowest(channels, std::numeric_limits<std::int16_t>::max());
    std::vector<std::int16_t> highest(channels, std::numeric_limits<std::int16_t>::min());
    std::uint64_t done = 0;
    // The slices measured a bounded number at a time, so that a plot of many points (one
    // per frame) takes bounded memory.
    constexpr std::uint64_t kSlicesAtATime = std::uint64_t{1} << 16;
    for (std::uint64_t first = 0; first < slices && done < window.count; first += kSlicesAtATime) {
        const std::uint64_t end = std::min(slices, first + kSlicesAtATime);
        const logfile::SliceBands bands = logfile::MeasureSlices(
            open.chain(), open.layout, plot.board, window, slices, first, end);
        const std::uint64_t reached = done + bands.frames;
        for (std::uint64_t k = first; k < end && done < reached; ++k) {
            const std::uint64_t from = done;
            done = std::min(reached, window.count * (k + 1) / slices);
            const std::size_t row = static_cast<std::size_t>(k - first) * channels;
            const std::int16_t* low = &bands.low[row];
            const std::int16_t* high = &bands.high[row];
            const double middle =
                plot.bands ? (static_cast<double>(from + done) - 1) / 2 : static_cast<double>(from);
            std::fprintf(out, "%.9g", time(static_cast<double>(window.first) + middle));
            for (unsigned c = 0; c < channels; ++c) {
                std::fprintf(out, " %.9g", low[c] * scales[c]);
                if (plot.bands) std::fprintf(out, " %.9g", high[c] * scales[c]);
                lowest[c] = std::min(lowest[c], low[c]);
                highest[c] = std::max(highest[c], high[c]);
            }
            std::fputc('\n', out);
        }
        if (done != window.count * end / slices) break;
    }
    const bool written = std::fflush(out) == 0 && std::ferror(out) == 0;
    std::fclose(out);
    if (!written) throw PlotFailure("cannot write " + plot.data);
    if (done != window.count) throw PlotFailure("the file ended before the window did");
    for (unsigned c = 0; c < channels; ++c) {
        plot.extents.push_back({lowest[c] * scales[c], highest[c] * scales[c]});
    }
}

// The width of an average character of the plot's 9-point font, in pixels.
constexpr double kCharPixels = 6.2;

// The pixels across a panel's frame, between the margins of 13 and 4 characters.
double FramePixels(unsigned width) {
    return std::max(100.0, width - 17 * kCharPixels);
}

// The text's pieces after each ", " gathered into lines of at most width characters (a
// piece longer than that stands alone).
std::vector<std::string> Wrap(const std::string& text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t cut = text.find(", ", from);
        cut = cut == std::string::npos ? text.size() : cut + 2;
        std::string piece = text.substr(from, cut - from);
        from = cut;
        if (!line.empty() && line.size() + piece.size() > width + 1) {
            lines.push_back(line.substr(0, line.find_last_not_of(", ") + 1));
            line.clear();
        }
        line += piece;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// A panel's label along its frame of the given height: the channel and its unit, the
// channel alone when both do not fit, in a smaller font when even that does not.
std::string YLabel(const std::string& channel, const char* unit, unsigned pixels) {
    const std::string full = channel + " (" + unit + ")";
    const double fits = pixels / kCharPixels;
    std::string text = full;
    int points = 9;
    if (static_cast<double>(full.size()) > fits) {
        text = channel;
        if (static_cast<double>(channel.size()) > fits) {
            points = std::max(5, static_cast<int>(9 * fits / static_cast<double>(channel.size())));
        }
    }
    return "set ylabel " + GnuplotQuoted(text) + " font '," + std::to_string(points) + "'\n";
}

// The step of 1, 2 or 5 times a power of ten at or above step.
double NiceStep(double step) {
    if (!(step > 0)) return 1;
    const double power = std::pow(10.0, std::floor(std::log10(step)));
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= step * (1 - 1e-9)) return m * power;
    }
    return 10 * power;
}

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g s", seconds);
    return text;
}

// The title's second part: the rates, the ranges, the window's place and frames, and what
// the axes rest on that nothing records.
std::string Details(const std::vector<BoardPlot>& boards, const OpenRecording& open) {
    const BoardPlot& first = boards.front();
    const double rate = open.Rate(0);
    char text[96];
    std::string details;
    if (open.OneRate()) {
        std::snprintf(text, sizeof text, "%g S/s, ", rate);
        details += text;
    } else {
        std::snprintf(text, sizeof text, "board 1 %g S/s, board 2 %g S/s, ", rate, open.Rate(1));
        details += text;
    }
    const double rangeA = open.Range(0);
    const double rangeB = open.layout.TwoBoards() ? open.Range(1) : rangeA;
    if (rangeA == rangeB) {
        std::snprintf(text, sizeof text, "range +/-%g V, ", rangeA);
    } else {
        std::snprintf(text, sizeof text, "ranges +/-%g V and +/-%g V, ", rangeA, rangeB);
    }
    details += text;
    details += rate > 0 ? "window from " + Seconds(logfile::FrameTime(first.window.first, rate))
                        : std::string("window from frame ") + std::to_string(first.window.first);
    for (const BoardPlot& plot : boards) {
        std::snprintf(text, sizeof text, ", %sframes %llu to %llu",
                      open.OneRate() ? "" : (plot.board == 0 ? "board 1 " : "board 2 "),
                      static_cast<unsigned long long>(plot.window.first),
                      static_cast<unsigned long long>(plot.window.first + plot.window.count - 1));
        details += text;
        if (open.OneRate()) break;
    }
    for (const Assumption& a : open.assumed) {
        details += ", assumed " + (a.board < 0 ? a.name + " (one board)"
                                               : "board " + std::to_string(a.board + 1) + " " +
                                                     a.name + " " + a.value);
    }
    return details;
}

// The image: the title in lines that fit its width (cut after their commas), one panel of
// panelHeight pixels per channel, and the time axis's label. Each panel's frame is placed
// in pixels, leaving room in its cell for the tick labels under it, so that the panels
// keep one height and no label is cut.
struct Image {
    static constexpr unsigned kLinePixels = 16;
    static constexpr unsigned kLabelPixels = 30;
    static constexpr unsigned kTickPixels = 22;

    std::vector<std::string> title;
    unsigned titlePixels = 0;
    unsigned height = 0;

    // The place of a pixel row from the top in gnuplot's screen coordinates.
    double Screen(unsigned fromTop) const { return 1.0 - static_cast<double>(fromTop) / height; }
};

Image ImageOf(const OpenRecording& open, const PlotOptions& options, const std::string& details,
              unsigned panels) {
    Image image;
    image.title = {std::filesystem::path(open.chain().first().path()).filename().string() +
                   (open.chain().size() > 1
                        ? " (+" + std::to_string(open.chain().size() - 1) + " files)"
                        : std::string())};
    const std::size_t titleChars = static_cast<std::size_t>(options.width / kCharPixels) - 2;
    for (std::string& piece : Wrap(details, titleChars)) image.title.push_back(std::move(piece));
    image.titlePixels = Image::kLinePixels * static_cast<unsigned>(image.title.size()) + 8;
    image.height = options.panelHeight * panels + image.titlePixels + Image::kLabelPixels;
    return image;
}

// The terminal, the output and the title over every panel.
std::string TerminalAndTitle(const Image& image, const std::string& png,
                             const PlotOptions& options) {
    std::string s;
    char line[256];
    std::snprintf(line, sizeof line, "set terminal pngcairo size %u,%u noenhanced font 'sans,9'\n",
                  options.width, image.height);
    s += line;
    s += "set output " + GnuplotQuoted(png) + "\n";
    s += "set multiplot title " + GnuplotQuoted(image.title[0]);
    for (std::size_t i = 1; i < image.title.size(); ++i) {
        s += ".\"\\n\"." + GnuplotQuoted(image.title[i]);
    }
    s += "\n";
    return s;
}

// What every panel shares: the grid, the margins, the number formats and the time axis
// from x0 to x1, the window's first and last frame from the recording's start.
std::string Axes(double x0, double x1, const PlotOptions& options) {
    std::string s;
    s += "set grid\nset lmargin 13\nset rmargin 4\nset offsets 0, 0, graph 0.05, graph 0.05\n";
    s += "set ytics nomirror\nset xtics nomirror\nset format y '%g'\nset format x '%.10g'\n";
    if (x1 > x0) {
        // About one tick per 60 pixels of the frame's width, between the margins of 13 and
        // 4 characters.
        char line[256];
        const double ticks = std::max(2.0, FramePixels(options.width) / 60);
        std::snprintf(line, sizeof line, "set xrange [%.12g:%.12g]\nset xtics %.12g\n", x0, x1,
                      NiceStep((x1 - x0) / ticks));
        s += line;
    }
    return s;
}

// The time axis's label, under the last panel only.
std::string XLabel(double rate, const TimeUnit& unit, unsigned width) {
    std::string label = rate > 0
                            ? std::string("time from the recording's start (") + unit.name + ")"
                            : "frames from the recording's start";
    // Centred under the frame: it may reach into the right margin of 4 characters only.
    if (static_cast<double>(label.size() + 2) * kCharPixels > width - 9 * kCharPixels) {
        label = rate > 0 ? std::string("time (") + unit.name + ")" : "frames";
    }
    return label;
}

// The data series of the board's channel c: the band between each slice's minimum and
// maximum with both edges drawn, or the samples as a line.
std::string Series(const BoardPlot& plot, unsigned c) {
    if (!plot.bands) {
        return "plot " + GnuplotQuoted(plot.data) + " using 1:" + std::to_string(c + 2) +
               " with lines linewidth 1 linecolor rgb '#1f4e9a' notitle\n";
    }
    const std::string lows = std::to_string(2 * c + 2);
    const std::string highs = std::to_string(2 * c + 3);
    return "plot " + GnuplotQuoted(plot.data) + " using 1:" + lows + ":" + highs +
           " with filledcurves fillcolor rgb '#1f4e9a' fillstyle solid 0.35 noborder "
           "notitle, '' using 1:" +
           lows +
           " with lines linewidth 1 linecolor rgb '#1f4e9a' "
           "notitle, '' using 1:" +
           highs +
           " with lines linewidth 1 linecolor rgb "
           "'#1f4e9a' notitle\n";
}

// The panel of the board's channel c, column k of the plot: its label, its frame's place,
// its value axis and its series.
std::string Panel(const BoardPlot& plot, unsigned c, const OpenRecording& open,
                  const PlotOptions& options, const Columns& columns, const Image& image,
                  const std::string& xLabel) {
    const unsigned k = plot.firstColumn + c;
    std::string label = columns.names[k];
    if (open.layout.TwoBoards()) label = "board " + label.substr(1, 1) + " " + label.substr(2);
    const unsigned top = image.titlePixels + k * options.panelHeight + 6;
    const unsigned bottom = image.titlePixels + (k + 1) * options.panelHeight - Image::kTickPixels;
    std::string s = YLabel(label, options.raw ? "counts" : "V", bottom - top);
    char line[256];
    std::snprintf(line, sizeof line, "set tmargin at screen %.6f\nset bmargin at screen %.6f\n",
                  image.Screen(top), image.Screen(bottom));
    s += line;
    const Extent& extent = plot.extents[c];
    double low = extent.low;
    double high = extent.high;
    if (low == high) {
        // A constant signal: a band around it of a tenth of the full range.
        low -= columns.ranges[k] / 10;
        high += columns.ranges[k] / 10;
        std::snprintf(line, sizeof line, "set yrange [%.9g:%.9g]\n", low, high);
        s += line;
    } else {
        s += "set autoscale y\n";
    }
    // About one tick per 30 pixels of the panel's frame, so that the labels never overlap.
    const unsigned ticks = std::max(2u, (bottom - top) / 30);
    std::snprintf(line, sizeof line, "set ytics %.9g\n", NiceStep((high - low) * 1.1 / ticks));
    s += line;
    s += k + 1 == columns.names.size() ? "set xlabel " + GnuplotQuoted(xLabel) + "\n"
                                       : "unset xlabel\n";
    return s + Series(plot, c);
}

// The whole gnuplot script: the title, one panel per channel of every board, in a
// multiplot written into png.
std::string Script(const std::vector<BoardPlot>& boards, const std::string& png,
                   const OpenRecording& open, const PlotOptions& options, const TimeUnit& unit,
                   const Columns& columns) {
    const Image image =
        ImageOf(open, options, Details(boards, open), static_cast<unsigned>(columns.names.size()));
    const logfile::Window& window = boards.front().window;
    const double rate = open.Rate(0);
    const double x0 = logfile::FrameTime(window.first, rate) * unit.perSecond;
    const double x1 = logfile::FrameTime(window.first + window.count - 1, rate) * unit.perSecond;
    const std::string xLabel = XLabel(rate, unit, options.width);
    std::string s = TerminalAndTitle(image, png, options) + Axes(x0, x1, options);
    for (const BoardPlot& plot : boards) {
        for (unsigned c = 0; c < open.layout.Channels(plot.board); ++c) {
            s += Panel(plot, c, open, options, columns, image, xLabel);
        }
    }
    return s + "unset multiplot\nunset output\n";
}

void CopyFile(const std::string& from, std::FILE* to, const std::string& toName) {
    std::FILE* in = std::fopen(from.c_str(), "rb");
    if (in == nullptr) throw PlotFailure("gnuplot made no image");
    char buffer[1 << 16];
    std::size_t n = 0;
    std::size_t total = 0;
    bool ok = true;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        ok = ok && std::fwrite(buffer, 1, n, to) == n;
        total += n;
    }
    std::fclose(in);
    if (total == 0) throw PlotFailure("gnuplot made an empty image");
    if (!ok || std::fflush(to) != 0) throw PlotFailure("cannot write " + toName);
}

}  // namespace

int RunPlot(const PlotOptions& options) {
    RemoveTemporariesOnSignals();
    if (options.output == "-" && IsTerminal(stdout)) {
        std::fprintf(stderr,
                     "tarsel plot: a PNG is binary: name the output with -o FILE, or "
                     "send standard output to a file or a program\n");
        return kExitUsage;
    }
    try {
        const OpenRecording open = OpenForReading(options.files, options.layout, "plot");
        std::optional<double> length = options.window.length;
        if (!length) {
            length = open.Rate(0) > 0 ? kDefaultLengthSeconds
                                      : static_cast<double>(kDefaultLengthFrames);
        }
        std::vector<BoardPlot> boards;
        unsigned column = 0;
        for (unsigned board = 0; board < open.layout.Boards(); ++board) {
            BoardPlot plot;
            plot.board = static_cast<int>(board);
            // Boards at one rate pair their frames; at two rates each keeps its own.
            const std::uint64_t frames =
                open.OneRate() ? logfile::CommonFrames(open.chain(), open.layout)
                               : logfile::BoardFrames(open.layout, plot.board, open.chain());
            plot.window =
                logfile::ChooseWindow(open.Rate(plot.board), frames, options.window.start, length);
            plot.firstColumn = column;
            column += open.layout.Channels(plot.board);
            boards.push_back(std::move(plot));
        }

        output::Output output(options.output, open.Inputs());
        TempDirectory work;
        for (BoardPlot& plot : boards) {
            plot.data = work.File("samples" + std::to_string(plot.board + 1) + ".dat");
        }
        const std::string png = work.File("plot.png");
        const std::string script = work.File("plot.gp");
        const double rate = open.Rate(0);
        const TimeUnit unit = UnitFor(
            static_cast<double>(boards.front().window.count) / (rate > 0 ? rate : 1), rate > 0);
        const Columns columns = ColumnsOf(open, options.raw);
        const std::uint64_t slices = options.points != 0
                                         ? options.points
                                         : static_cast<std::uint64_t>(FramePixels(options.width));
        for (BoardPlot& plot : boards) WriteData(plot, open, slices, unit, columns);
        {
            std::ofstream out(script, std::ios::binary);
            out << Script(boards, png, open, options, unit, columns);
            if (!out) throw PlotFailure("cannot write " + script);
        }
        const char* program = std::getenv("TARSEL_GNUPLOT");
        const std::string gnuplot = program != nullptr && *program != '\0' ? program : "gnuplot";
        const ProgramResult run = RunProgram({gnuplot, script});
        if (!run.started) {
            throw PlotFailure("cannot run " + gnuplot + " (" + run.error +
                              "): plotting needs gnuplot (Debian: apt-get install gnuplot-nox)");
        }
        if (run.exitCode != 0) {
            throw PlotFailure(gnuplot + " failed with exit status " + std::to_string(run.exitCode));
        }
        CopyFile(png, output.stream(), options.output);
        output.Commit();
        // The image may be standard output; what was written is said beside it.
        std::FILE* said = output.toStdout() ? stderr : stdout;
        std::fprintf(said, "wrote %s: %zu channel%s, frames %llu to %llu\n",
                     output.toStdout() ? "standard output" : options.output.c_str(),
                     columns.names.size(), columns.names.size() == 1 ? "" : "s",
                     static_cast<unsigned long long>(boards.front().window.first),
                     static_cast<unsigned long long>(boards.front().window.first +
                                                     boards.front().window.count - 1));
        return kExitOk;
    } catch (const std::exception& e) {
        return CommandFailed("plot", e);
    }
}

}  // namespace tarsel::tool
