// The command line of tarsel: one definition for every command's options.
#include "options.h"

#include <CLI/CLI.hpp>
#include <set>

namespace tarsel::tool {

namespace {

constexpr const char* kRecordingFiles =
    "Log file, or the files of one recording in order (a recording's sidecar names the rest "
    "of its chain)";

void AddLayoutOptions(CLI::App& command, LayoutOptions& layout) {
    command
        .add_option("--layout", layout.counts,
                    "Two-board file: words per block of the first and the second board, "
                    "e.g. 16384,16384 (found from the frame counters of simulated boards "
                    "when not given)")
        ->delimiter(',')
        ->expected(2)
        ->check(CLI::Range(1u, logfile::kMaxBoardBlock));
    command
        .add_option("--channels-b", layout.channelsB,
                    "Two-board file given by --layout: channels of the second board "
                    "(default: as many as the first)")
        ->check(CLI::Range(1u, logfile::kMaxChannels));
}

void AddWindowOptions(CLI::App& command, WindowOptions& window, const char* lengthDefault) {
    command
        .add_option("--start", window.start,
                    "Start of the window, seconds from the start of the file")
        ->check(CLI::NonNegativeNumber);
    command
        .add_option("--length", window.length,
                    std::string("Length of the window in seconds (") + lengthDefault + ")")
        ->check(CLI::PositiveNumber);
}

}  // namespace

void DefineCommands(CLI::App& app, Options& options) {
    app.require_subcommand(1);
    app.fallthrough(false);

    CLI::App* list = app.add_subcommand("list", "List the boards the driver finds");
    list->callback([&options] { options.command = "list"; });

    StreamOptions& s = options.stream;
    CLI::App* stream = app.add_subcommand(
        "stream", "Stream from one board, or two together, optionally into log files");
    stream->callback([&options] { options.command = "stream"; });
    stream
        ->add_option("-b,--board", s.boards,
                     "Board number from 'tarsel list'; give two for a two-board stream, the "
                     "primary first (default: 1)")
        ->delimiter(',')
        ->check(CLI::Range(1, 10));
    CLI::Option* seconds =
        stream->add_option("-s,--seconds", s.seconds, "Stream for this many seconds (default 5)")
            ->check(CLI::PositiveNumber);
    CLI::Option* blocks =
        stream->add_option("-n,--blocks", s.blocks, "Stream this many blocks, then stop")
            ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 40));
    seconds->excludes(blocks);
    stream
        ->add_option("--block", s.blockWords,
                     "Words per board in each block, a multiple of 4 up to 1048576; sets the "
                     "board's input-buffer threshold, so that the board interrupts once per "
                     "block (default: the board's own threshold)")
        ->check(CLI::Range(4u, logfile::kMaxBoardBlock));
    stream
        ->add_option("-c,--channels", s.channels,
                     "Input channels to enable, 0 to 3, e.g. 0,2 (default: as the board has them)")
        ->delimiter(',')
        ->check(CLI::Range(0u, 3u));
    stream
        ->add_option("-r,--range", s.range,
                     "Input range in volts (default 2.5, as initialization leaves the board)")
        ->check(CLI::IsMember({"2.5", "5", "10"}));
    stream->add_option("--input-mode", s.inputMode, "Input mode, 0 to 7")
        ->check(CLI::Range(0u, 7u));
    stream->add_option("--data-mode", s.dataMode, "DMA data mode, 0 or 1")
        ->check(CLI::Range(0u, 1u));
    stream->add_flag("--autocal", s.autocal, "Autocalibrate the board(s) before streaming");
    stream
        ->add_option("-l,--log", s.logs,
                     "Log file; give several to go on in the next one after 750,000,000 words")
        ->delimiter(',');
    stream->add_option("--dma-channel", s.dmaChannel, "DMA channel of each board, 0 or 1")
        ->check(CLI::Range(0, 1));
    stream
        ->add_option("--interval", s.interval,
                     "Seconds between progress lines when the output is not a terminal")
        ->check(CLI::PositiveNumber);
    stream
        ->add_option("--stall-timeouts", s.stallTimeouts,
                     "Give up after this many 5-second waits without an interrupt in a row")
        ->check(CLI::Range(1u, 1000u));

    InfoOptions& i = options.info;
    CLI::App* info = app.add_subcommand(
        "info", "Show a recording's header, sidecar, length, duration and frame-counter check");
    info->callback([&options] { options.command = "info"; });
    info->add_option("files", i.files, kRecordingFiles)->required();
    AddLayoutOptions(*info, i.layout);
    info->add_flag("--check", i.check,
                   "Exit with status 1 when the frame counters show a gap (simulated data)");

    PlotOptions& p = options.plot;
    CLI::App* plot = app.add_subcommand(
        "plot", "Plot each channel in volts against time into a PNG (needs gnuplot)");
    plot->callback([&options] { options.command = "plot"; });
    plot->add_option("files", p.files, kRecordingFiles)->required();
    plot->add_option("-o,--output", p.output, "PNG file to write")->required();
    AddWindowOptions(*plot, p.window, "default 0.01, or the rest of the file when shorter");
    AddLayoutOptions(*plot, p.layout);
    plot->add_flag("--raw", p.raw, "Plot raw counts instead of volts");
    plot->add_option("--width", p.width, "Image width in pixels")->check(CLI::Range(200u, 10000u));
    plot->add_option("--panel-height", p.panelHeight, "Height of each channel's panel in pixels")
        ->check(CLI::Range(80u, 4000u));
    plot->add_option("--points", p.points,
                     "Longer windows are drawn as the minimum and maximum of this many slices")
        ->check(CLI::Range(100u, 1000000u));

    ExportOptions& e = options.exportFile;
    CLI::App* exportCommand = app.add_subcommand(
        "export", "Write the channels as columns, in volts or raw counts, as CSV, .npy or HDF5");
    exportCommand->callback([&options] { options.command = "export"; });
    exportCommand->add_option("files", e.files, kRecordingFiles)->required();
    exportCommand
        ->add_option("-f,--format", e.format,
                     "csv (default), npy or hdf5 (one dataset per board); npy and hdf5 need -o")
        ->check(CLI::IsMember({"csv", "npy", "hdf5"}));
    exportCommand->add_option("-o,--output", e.output,
                              "File to write; - for standard output (the default, csv only)");
    AddWindowOptions(*exportCommand, e.window, "default: to the end of the file");
    AddLayoutOptions(*exportCommand, e.layout);
    exportCommand->add_flag("--raw", e.raw, "Raw counts (16-bit integers) instead of volts");
}

std::string CheckOptions(const Options& options) {
    if (options.command == "stream") {
        const StreamOptions& s = options.stream;
        if (s.boards.size() > 2) return "--board: at most two boards stream together";
        if (s.boards.size() == 2 && s.boards[0] == s.boards[1]) {
            return "--board: the two boards must differ";
        }
        if (s.blockWords && *s.blockWords % 4 != 0) {
            return "--block: the board interrupts every multiple of 4 words; " +
                   std::to_string(*s.blockWords) + " is not one";
        }
        if (std::set<unsigned>(s.channels.begin(), s.channels.end()).size() != s.channels.size()) {
            return "--channels: a channel is named twice";
        }
        std::set<std::string> names(s.logs.begin(), s.logs.end());
        if (names.size() != s.logs.size()) return "--log: a file is named twice";
    }
    return {};
}

logfile::Layout ResolveLayout(const logfile::LogFile& file, const LayoutOptions& options,
                              std::string* how) {
    const unsigned channels = file.header().channelCount;
    if (options.counts.size() == 2) {
        logfile::Layout layout;
        layout.countA = options.counts[0];
        layout.countB = options.counts[1];
        layout.channelsA = channels;
        layout.channelsB = options.channelsB != 0 ? options.channelsB : channels;
        if (how != nullptr) *how = "as given";
        return layout;
    }
    if (channels > 0) {
        if (auto found = logfile::DetectTwoBoards(file, channels)) {
            if (how != nullptr) *how = "found from the frame counters";
            return *found;
        }
    }
    if (how != nullptr) *how = "one board";
    return logfile::OneBoard(channels);
}

std::string FormatReport(const std::string& message, std::int32_t code) {
    std::string text = message;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.empty()) text = "(no message)";
    return text + " (code " + std::to_string(code) + ")";
}

}  // namespace tarsel::tool
