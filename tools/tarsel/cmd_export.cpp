// tarsel export: the channels of a recording as columns, in volts or raw counts, as CSV
// (with a time column first), as a NumPy .npy array of rows x channels, or as HDF5 (one
// dataset per board). Rows are written as they are read, so a recording of any length goes
// through in bounded memory. A file output is written beside its target and takes the
// target's place only when complete; an output that is one of the inputs is refused.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.h"
#include "export_hdf5.h"
#include "logfile.h"
#include "output.h"
#include "reading.h"
#include "samples.h"
#include "system.h"

namespace tarsel::tool {

namespace {

class ExportFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void StoreLittle(std::uint64_t value, unsigned bytes, unsigned char* out) {
    for (unsigned i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Volts per count of every column, each board's range for its channels.
std::vector<double> ColumnScales(const OpenRecording& open) {
    std::vector<double> scales;
    for (unsigned board = 0; board < open.layout.Boards(); ++board) {
        const int b = static_cast<int>(board);
        const double range = recording::RangeVolts(open.source, b);
        scales.insert(scales.end(), open.layout.Channels(b), range / logfile::kFullScaleCounts);
    }
    return scales;
}

std::uint64_t WriteCsv(std::FILE* out, const OpenRecording& open, const logfile::Window& window,
                       bool raw) {
    const std::uint32_t rate = open.chain().header().sampleRate;
    const std::vector<double> scales = ColumnScales(open);
    logfile::RowReader rows(open.chain(), open.layout, window);
    std::fputs(rate == 0 ? "frame" : "time_s", out);
    for (const auto& name : recording::ColumnNames(open.source, open.layout)) {
        std::fprintf(out, ",%s", name.c_str());
    }
    std::fputc('\n', out);
    std::vector<std::int16_t> samples(rows.columns());
    std::uint64_t count = 0;
    while (rows.Next(samples.data())) {
        std::fprintf(out, "%.9g", logfile::FrameTime(window.first + count, rate));
        for (std::size_t c = 0; c < samples.size(); ++c) {
            if (raw) {
                std::fprintf(out, ",%d", samples[c]);
            } else {
                std::fprintf(out, ",%.9g", samples[c] * scales[c]);
            }
        }
        std::fputc('\n', out);
        ++count;
    }
    return count;
}

std::uint64_t WriteNpy(std::FILE* out, const OpenRecording& open, const logfile::Window& window,
                       bool raw) {
    const std::vector<double> scales = ColumnScales(open);
    logfile::RowReader rows(open.chain(), open.layout, window);
    const std::string header =
        logfile::NpyHeader(raw ? "<i2" : "<f8", window.count, rows.columns());
    std::fwrite(header.data(), 1, header.size(), out);
    std::vector<std::int16_t> samples(rows.columns());
    std::vector<unsigned char> row(rows.columns() * (raw ? 2u : 8u));
    std::uint64_t count = 0;
    while (rows.Next(samples.data())) {
        for (std::size_t c = 0; c < samples.size(); ++c) {
            if (raw) {
                StoreLittle(static_cast<std::uint16_t>(samples[c]), 2, &row[c * 2]);
            } else {
                const double volts = samples[c] * scales[c];
                std::uint64_t bits = 0;
                std::memcpy(&bits, &volts, sizeof bits);
                StoreLittle(bits, 8, &row[c * 8]);
            }
        }
        std::fwrite(row.data(), 1, row.size(), out);
        ++count;
    }
    return count;
}

}  // namespace

int RunExport(const ExportOptions& options) {
    const bool toStdout = options.output == "-";
    const bool npy = options.format == "npy";
    const bool hdf5 = options.format == "hdf5";
    if ((npy || hdf5) && toStdout && (hdf5 || IsTerminal(stdout))) {
        std::fprintf(stderr, "tarsel export: %s is binary: name the output with -o FILE\n",
                     hdf5 ? "HDF5" : "an .npy file");
        return kExitUsage;
    }
    try {
        const OpenRecording open = OpenForReading(options.files, options.layout, "export");
        const logfile::Window window = logfile::ChooseWindow(
            open.chain().header().sampleRate, logfile::CommonFrames(open.chain(), open.layout),
            options.window.start, options.window.length);
        std::unique_ptr<output::PendingFile> pending;
        if (toStdout) {
            output::RefuseInputAsOutput(stdout, "(standard output)", open.Inputs());
        } else {
            output::RefuseInputAsOutput(options.output, open.Inputs());
            pending = std::make_unique<output::PendingFile>(options.output);
        }
        std::uint64_t count = 0;
        if (hdf5) {
            pending->CloseStream();
            count = WriteHdf5(pending->path(), open, window, options.raw);
        } else {
            std::FILE* out = toStdout ? stdout : pending->stream();
            count = npy ? WriteNpy(out, open, window, options.raw)
                        : WriteCsv(out, open, window, options.raw);
            if (std::fflush(out) != 0 || std::ferror(out) != 0) {
                throw ExportFailure("cannot write " + options.output + ": " +
                                    std::strerror(errno));
            }
        }
        if (count != window.count) throw ExportFailure("the file ended before the window did");
        if (pending) {
            pending->Commit();
            const std::vector<std::string> names =
                recording::ColumnNames(open.source, open.layout);
            std::string list;
            for (const std::string& name : names) {
                if (!list.empty()) list += ',';
                list += name;
            }
            std::fprintf(stderr, "wrote %s: %llu rows of %zu channel%s, columns %s\n",
                         options.output.c_str(), static_cast<unsigned long long>(count),
                         names.size(), names.size() == 1 ? "" : "s", list.c_str());
        }
        return kExitOk;
    } catch (const std::exception& e) {
        return CommandFailed("export", e);
    }
}

}  // namespace tarsel::tool
