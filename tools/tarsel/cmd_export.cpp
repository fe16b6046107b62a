// tarsel export: the channels of a log file as columns, in volts or raw counts, as CSV
// (with a time column first) or as a NumPy .npy array of rows x channels. Rows are
// written as they are read, so a file of any length goes through in constant memory.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.h"
#include "logfile.h"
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

std::uint64_t WriteCsv(std::FILE* out, logfile::RowReader& rows, const logfile::LogFile& file,
                       const logfile::Layout& layout, const logfile::Window& window, bool raw) {
    const std::uint32_t rate = file.header().sampleRate;
    const double range = file.header().RangeVolts();
    std::fputs(rate == 0 ? "frame" : "time_s", out);
    for (const auto& name : logfile::ColumnNames(layout)) std::fprintf(out, ",%s", name.c_str());
    std::fputc('\n', out);
    std::vector<std::int16_t> samples(rows.columns());
    std::uint64_t count = 0;
    while (rows.Next(samples.data())) {
        std::fprintf(out, "%.9g", logfile::FrameTime(window.first + count, rate));
        for (std::int16_t sample : samples) {
            if (raw) {
                std::fprintf(out, ",%d", sample);
            } else {
                std::fprintf(out, ",%.9g", logfile::Volts(sample, range));
            }
        }
        std::fputc('\n', out);
        ++count;
    }
    return count;
}

std::uint64_t WriteNpy(std::FILE* out, logfile::RowReader& rows, const logfile::LogFile& file,
                       const logfile::Window& window, bool raw) {
    const double range = file.header().RangeVolts();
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
                const double volts = logfile::Volts(samples[c], range);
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
    if (npy && toStdout && IsTerminal(stdout)) {
        std::fprintf(stderr, "tarsel export: an .npy file is binary: name it with -o FILE\n");
        return kExitUsage;
    }
    std::FILE* out = nullptr;
    try {
        const logfile::LogFile file(options.file);
        const logfile::Layout layout = ResolveLayout(file, options.layout);
        if (layout.channelsA == 0)
            throw logfile::Error(options.file + ": the header records no channel");
        const logfile::Window window =
            logfile::ChooseWindow(file.header().sampleRate, logfile::CommonFrames(file, layout),
                                  options.window.start, options.window.length);
        if (toStdout) {
            out = stdout;
        } else {
            out = std::fopen(options.output.c_str(), npy ? "wb" : "w");
            if (out == nullptr) {
                throw ExportFailure("cannot write " + options.output + ": " + std::strerror(errno));
            }
        }
        logfile::RowReader rows(file, layout, window);
        const std::uint64_t count = npy ? WriteNpy(out, rows, file, window, options.raw)
                                        : WriteCsv(out, rows, file, layout, window, options.raw);
        if (count != window.count) throw ExportFailure("the file ended before the window did");
        const bool ok = std::fflush(out) == 0 && std::ferror(out) == 0;
        if (!toStdout) {
            std::fclose(out);
            out = nullptr;
        }
        if (!ok) throw ExportFailure("cannot write " + options.output);
        if (!toStdout) {
            std::fprintf(stderr, "wrote %s: %llu rows of %u channel%s\n", options.output.c_str(),
                         static_cast<unsigned long long>(count), rows.columns(),
                         rows.columns() == 1 ? "" : "s");
        }
        return kExitOk;
    } catch (const std::exception& e) {
        if (out != nullptr && !toStdout) {
            std::fclose(out);
            std::remove(options.output.c_str());
        }
        std::fflush(stdout);
        std::fprintf(stderr, "tarsel export: %s\n", e.what());
        return kExitFailure;
    }
}

}  // namespace tarsel::tool
