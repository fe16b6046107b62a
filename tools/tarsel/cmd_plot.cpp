// tarsel plot: every channel of a window of a log file, in volts (or counts) against time,
// one panel per channel, drawn by gnuplot into a PNG. gnuplot is run with an argument list
// and reads a script and a data file that the tool writes into a directory of its own;
// the PNG is made there and then copied to the output, so that no user-given name ever
// has to pass through the script.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.h"
#include "logfile.h"
#include "samples.h"
#include "system.h"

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
    if (!haveRate) return {"frame", 1.0};
    if (seconds < 2e-3) return {"time (us)", 1e6};
    if (seconds < 2.0) return {"time (ms)", 1e3};
    return {"time (s)", 1.0};
}

class PlotFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes the window as rows "time value..." for gnuplot. A window longer than points
// frames is cut into points slices, each drawn as its minimum and its maximum, so that
// the envelope of the signal stays visible however long the window.
// Each column's lowest and highest value, for the panels of signals that stay constant.
struct Extent {
    double low;
    double high;
};

std::vector<Extent> WriteData(const std::string& path, const logfile::LogFile& file,
                              const logfile::Layout& layout, const logfile::Window& window,
                              const PlotOptions& options, const TimeUnit& unit) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) throw PlotFailure("cannot write " + path + ": " + std::strerror(errno));
    const std::uint32_t rate = file.header().sampleRate;
    const double range = file.header().RangeVolts();
    logfile::RowReader rows(file, layout, window);
    const unsigned columns = rows.columns();
    std::vector<std::int16_t> samples(columns);
    const std::uint64_t slice = (window.count + options.points - 1) / options.points;
    auto value = [&](std::int16_t sample) {
        return options.raw ? static_cast<double>(sample) : logfile::Volts(sample, range);
    };
    auto time = [&](std::uint64_t frame) {
        return logfile::FrameTime(frame, rate) * unit.perSecond;
    };
    std::vector<std::int16_t> low(columns), high(columns);
    std::vector<std::int16_t> lowest(columns, std::numeric_limits<std::int16_t>::max());
    std::vector<std::int16_t> highest(columns, std::numeric_limits<std::int16_t>::min());
    for (std::uint64_t done = 0; done < window.count;) {
        const std::uint64_t first = window.first + done;
        const std::uint64_t take = std::min(slice, window.count - done);
        std::fill(low.begin(), low.end(), std::numeric_limits<std::int16_t>::max());
        std::fill(high.begin(), high.end(), std::numeric_limits<std::int16_t>::min());
        std::uint64_t got = 0;
        for (; got < take && rows.Next(samples.data()); ++got) {
            for (unsigned c = 0; c < columns; ++c) {
                low[c] = std::min(low[c], samples[c]);
                high[c] = std::max(high[c], samples[c]);
            }
        }
        if (got == 0) break;
        std::fprintf(out, "%.9g", time(first));
        for (unsigned c = 0; c < columns; ++c) std::fprintf(out, " %.9g", value(low[c]));
        if (slice > 1) {
            std::fprintf(out, "\n%.9g", time(first + got / 2));
            for (unsigned c = 0; c < columns; ++c) std::fprintf(out, " %.9g", value(high[c]));
        }
        std::fputc('\n', out);
        for (unsigned c = 0; c < columns; ++c) {
            lowest[c] = std::min(lowest[c], low[c]);
            highest[c] = std::max(highest[c], high[c]);
        }
        done += got;
    }
    const bool written = std::fflush(out) == 0 && std::ferror(out) == 0;
    std::fclose(out);
    if (!written) throw PlotFailure("cannot write " + path);
    std::vector<Extent> extents;
    for (unsigned c = 0; c < columns; ++c) extents.push_back({value(lowest[c]), value(highest[c])});
    return extents;
}

std::string Script(const std::string& data, const std::string& png, const logfile::LogFile& file,
                   const logfile::Layout& layout, const logfile::Window& window,
                   const PlotOptions& options, const TimeUnit& unit,
                   const std::vector<Extent>& extents) {
    const logfile::Header& h = file.header();
    const std::vector<std::string> names = logfile::ColumnNames(layout);
    const auto panels = static_cast<unsigned>(names.size());
    char title[512];
    std::snprintf(title, sizeof title, "%s: %u S/s, range +/-%g V, frames %llu to %llu",
                  std::filesystem::path(file.path()).filename().string().c_str(),
                  static_cast<unsigned>(h.sampleRate), h.RangeVolts(),
                  static_cast<unsigned long long>(window.first),
                  static_cast<unsigned long long>(window.first + window.count - 1));
    const double x0 = logfile::FrameTime(window.first, h.sampleRate) * unit.perSecond;
    const double x1 =
        logfile::FrameTime(window.first + window.count - 1, h.sampleRate) * unit.perSecond;

    std::string s;
    char line[256];
    std::snprintf(line, sizeof line, "set terminal pngcairo size %u,%u noenhanced font 'sans,9'\n",
                  options.width, options.panelHeight * panels + 40);
    s += line;
    s += "set output " + GnuplotQuoted(png) + "\n";
    s += "set multiplot layout " + std::to_string(panels) + ",1 title " + GnuplotQuoted(title) +
         "\n";
    s += "set grid\nset lmargin 12\nset rmargin 3\nset offsets 0, 0, graph 0.05, graph 0.05\n";
    if (x1 > x0) {
        std::snprintf(line, sizeof line, "set xrange [%.9g:%.9g]\n", x0, x1);
        s += line;
    }
    const char* yUnit = options.raw ? "counts" : "V";
    for (unsigned k = 0; k < panels; ++k) {
        std::string label = names[k];
        if (layout.TwoBoards()) label = "board " + label.substr(1, 1) + " " + label.substr(2);
        s += "set ylabel " + GnuplotQuoted(label + " (" + yUnit + ")") + "\n";
        if (extents[k].low == extents[k].high) {
            // A constant signal: a band around it of a tenth of the full range.
            const double band = options.raw ? logfile::kFullScaleCounts / 10 : h.RangeVolts() / 10;
            std::snprintf(line, sizeof line, "set yrange [%.9g:%.9g]\n", extents[k].low - band,
                          extents[k].high + band);
            s += line;
        } else {
            s += "set autoscale y\n";
        }
        s += k + 1 == panels ? "set xlabel " + GnuplotQuoted(unit.name) + "\n" : "unset xlabel\n";
        s += "plot " + GnuplotQuoted(data) + " using 1:" + std::to_string(k + 2) +
             " with lines linewidth 1 linecolor rgb '#1f4e9a' notitle\n";
    }
    s += "unset multiplot\nunset output\n";
    return s;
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
    std::FILE* output = nullptr;
    try {
        const logfile::LogFile file(options.file);
        const logfile::Layout layout = ResolveLayout(file, options.layout);
        if (layout.channelsA == 0)
            throw logfile::Error(options.file + ": the header records no channel");
        const std::uint32_t rate = file.header().sampleRate;
        std::optional<double> length = options.window.length;
        if (!length) {
            length = rate == 0 ? static_cast<double>(kDefaultLengthFrames) : kDefaultLengthSeconds;
        }
        const logfile::Window window = logfile::ChooseWindow(
            rate, logfile::CommonFrames(file, layout), options.window.start, length);

        output = std::fopen(options.output.c_str(), "wb");
        if (output == nullptr) {
            throw PlotFailure("cannot write " + options.output + ": " + std::strerror(errno));
        }
        const TempDirectory work;
        const std::string data = (work.path() / "samples.dat").string();
        const std::string png = (work.path() / "plot.png").string();
        const std::string script = (work.path() / "plot.gp").string();
        const TimeUnit unit =
            UnitFor(static_cast<double>(window.count) / (rate == 0 ? 1 : rate), rate != 0);
        const std::vector<Extent> extents = WriteData(data, file, layout, window, options, unit);
        {
            std::ofstream out(script, std::ios::binary);
            out << Script(data, png, file, layout, window, options, unit, extents);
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
        CopyFile(png, output, options.output);
        std::fclose(output);
        output = nullptr;
        std::printf("wrote %s: %zu channel%s, frames %llu to %llu\n", options.output.c_str(),
                    logfile::ColumnNames(layout).size(),
                    logfile::ColumnNames(layout).size() == 1 ? "" : "s",
                    static_cast<unsigned long long>(window.first),
                    static_cast<unsigned long long>(window.first + window.count - 1));
        return kExitOk;
    } catch (const std::exception& e) {
        if (output != nullptr) {
            std::fclose(output);
            std::remove(options.output.c_str());
        }
        std::fprintf(stderr, "tarsel plot: %s\n", e.what());
        return kExitFailure;
    }
}

}  // namespace tarsel::tool
