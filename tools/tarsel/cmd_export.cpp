// tarsel export: the channels of a recording as columns, in volts or raw counts, as CSV
// (with a time column first), as a NumPy .npy array of rows x channels, or as HDF5 (one
// dataset per board, each at its own rate). Rows are read and written in large pieces, so
// that a recording of any length goes through in bounded memory at the disk's speed. A file
// output is written beside its target and takes the target's place only when complete; an
// output that is one of the inputs is refused; a device or FIFO is written in place.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/system.h"
#include "commands.h"
#include "common/little_endian.h"
#include "readers/export_hdf5.h"
#include "readers/logfile.h"
#include "readers/reading.h"
#include "readers/samples.h"

namespace tarsel::tool {

namespace {

// Rows handed from the reader to a writer at a time.
constexpr std::size_t kRowsPerPiece = 1u << 14;

class ExportFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one table (csv, npy) holds: one board, or every board at one rate.
struct Table {
    std::optional<int> board;
    double rate = 0;
    std::vector<std::string> names;
    std::vector<double> scales;  // volts per count of every column
};

Table TableOf(const OpenRecording& open, std::optional<int> only) {
    Table table;
    table.board = only;
    table.rate = open.Rate(only.value_or(0));
    table.names = open.Columns(only);
    for (unsigned board = 0; board < open.layout.Boards(); ++board) {
        const int b = static_cast<int>(board);
        if (only && *only != b) continue;
        table.scales.insert(table.scales.end(), open.layout.Channels(b),
                            open.Range(b) / logfile::kFullScaleCounts);
    }
    return table;
}

std::uint64_t WriteCsv(std::FILE* out, const OpenRecording& open, const Table& table,
                       const logfile::Window& window, bool raw) {
    logfile::RowReader rows(open.chain(), open.layout, window, table.board);
    // What the columns rest on that nothing records comes first, as a comment line that
    // csv readers skip (numpy's and pandas' with comment="#").
    std::string text;
    if (const std::string assumed = open.AssumedText(table.board); !assumed.empty()) {
        text = "# assumed: " + assumed + "\n";
    }
    text += table.rate > 0 ? "time_s" : "frame";
    for (const auto& name : table.names) text.append(",").append(name);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), out);
    const unsigned columns = rows.columns();
    // Each column's texts, one table for the columns of one scale; only the time is
    // formatted row by row.
    std::vector<std::unique_ptr<output::CountTexts>> tables;
    std::vector<output::CountTexts*> texts;
    for (unsigned c = 0; c < columns; ++c) {
        const double scale = raw ? 1.0 : table.scales[c];
        auto same = std::find_if(tables.begin(), tables.end(),
                                 [&](const auto& t) { return t->scale() == scale; });
        if (same == tables.end()) {
            tables.push_back(std::make_unique<output::CountTexts>(scale, raw));
            same = tables.end() - 1;
        }
        texts.push_back(same->get());
    }
    std::vector<std::int16_t> samples(kRowsPerPiece * columns);
    std::vector<char> buffer(kRowsPerPiece * (columns + 1) * (output::kNumberText + 1));
    std::uint64_t count = 0;
    while (const std::size_t got = rows.Read(samples.data(), kRowsPerPiece)) {
        char* at = buffer.data();
        for (std::size_t r = 0; r < got; ++r, ++count) {
            at = output::PutNumber(at, logfile::FrameTime(window.first + count, table.rate));
            const std::int16_t* row = &samples[r * columns];
            for (unsigned c = 0; c < columns; ++c) {
                *at++ = ',';
                at = texts[c]->Put(at, row[c]);
            }
            *at++ = '\n';
        }
        const auto bytes = static_cast<std::size_t>(at - buffer.data());
        if (std::fwrite(buffer.data(), 1, bytes, out) != bytes) break;
    }
    return count;
}

std::uint64_t WriteNpy(std::FILE* out, const OpenRecording& open, const Table& table,
                       const logfile::Window& window, bool raw) {
    logfile::RowReader rows(open.chain(), open.layout, window, table.board);
    const unsigned columns = rows.columns();
    const std::string header = logfile::NpyHeader(raw ? "<i2" : "<f8", window.count, columns);
    std::fwrite(header.data(), 1, header.size(), out);
    std::vector<std::int16_t> samples(kRowsPerPiece * columns);
    std::vector<double> volts(raw ? 0 : samples.size());
    const logfile::VoltsConverter toVolts(table.scales);
    // The bytes as they go into the file: on a little-endian machine the samples' and the
    // volts' own memory, elsewhere a copy in little-endian order.
    constexpr bool kLittle = std::endian::native == std::endian::little;
    std::vector<unsigned char> bytes(kLittle ? 0 : samples.size() * (raw ? 2u : 8u));
    std::uint64_t count = 0;
    while (const std::size_t got = rows.Read(samples.data(), kRowsPerPiece)) {
        const std::size_t n = got * columns;
        const void* data = raw ? static_cast<const void*>(samples.data()) : volts.data();
        if (!raw) toVolts.Convert(samples.data(), got, volts.data());
        if constexpr (!kLittle) {
            for (std::size_t i = 0; i < n; ++i) {
                if (raw) {
                    le::StoreLE16(&bytes[i * 2], static_cast<std::uint16_t>(samples[i]));
                } else {
                    std::uint64_t bits = 0;
                    std::memcpy(&bits, &volts[i], sizeof bits);
                    le::StoreLE64(&bytes[i * 8], bits);
                }
            }
            data = bytes.data();
        }
        const std::size_t size = n * (raw ? 2u : 8u);
        count += got;
        if (std::fwrite(data, 1, size, out) != size) break;
    }
    return count;
}

std::string Rate(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%g S/s", rate);
    return text;
}

}  // namespace

int RunExport(const ExportOptions& options) {
    RemoveTemporariesOnSignals();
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
        std::optional<int> only;
        if (options.board != 0) {
            if (options.board > static_cast<int>(open.layout.Boards())) {
                throw ExportFailure("--board " + std::to_string(options.board) +
                                    ": the recording has one board");
            }
            only = options.board - 1;
        }
        if (!hdf5 && !only && !open.OneRate()) {
            throw ExportFailure(
                "board 1 runs at " + Rate(open.Rate(0)) + " and board 2 at " + Rate(open.Rate(1)) +
                ", so their frames make no rows of one table. Export one board at a time "
                "(--board 1, then --board 2), or both into one file with --format hdf5 (a "
                "dataset per board, each at its own rate)");
        }
        const auto choose = [&](int board, std::uint64_t frames) {
            return logfile::ChooseWindow(open.Rate(board), frames, options.window.start,
                                         options.window.length);
        };
        // HDF5 keeps each board whole at its own rate; a table pairs the boards' frames.
        std::vector<std::optional<logfile::Window>> windows(open.layout.Boards());
        for (unsigned board = 0; board < open.layout.Boards(); ++board) {
            const int b = static_cast<int>(board);
            if (only && *only != b) continue;
            const std::uint64_t frames = hdf5 || only
                                             ? logfile::BoardFrames(open.layout, b, open.chain())
                                             : logfile::CommonFrames(open.chain(), open.layout);
            windows[board] = choose(b, frames);
        }
        const logfile::Window& window = *windows[static_cast<std::size_t>(only.value_or(0))];
        output::Output out(options.output, open.Inputs());
        std::uint64_t count = 0;
        if (hdf5) {
            count = WriteHdf5(out.RegularPath("HDF5"), open, windows, options.raw);
        } else {
            const Table table = TableOf(open, only);
            count = npy ? WriteNpy(out.stream(), open, table, window, options.raw)
                        : WriteCsv(out.stream(), open, table, window, options.raw);
            if (count != window.count) throw ExportFailure("the file ended before the window did");
        }
        out.Commit();
        if (!out.toStdout()) {
            const std::vector<std::string> names = open.Columns(only);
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
