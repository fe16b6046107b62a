// The command line of tarsel: one definition for every command's options.
#include "options.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "commands.h"
#include "common/call_results.h"
#include "common/messages.h"
#include "readers/logfile.h"

namespace tarsel::tool {

namespace {

// Defines the options of the commands and checks what was typed. The Define functions bind each
// option to a field of one Options object and attach a validator that judges a single value; CLI11
// fills those fields as it parses, and the callback of the command given stores its name.
// CheckOptions then applies the rules that join several values, so it has to run after the parse.
// The table in Commands feeds the definitions, the list of names and the dispatch in main, while
// ParseStreamArguments takes the same path for a list of strings. The app keeps references into
// the Options object, which must therefore outlive it.
constexpr const char* kRecordingFiles =
    "Log file, or the files of one recording in order (a recording's sidecar names the rest "
    "of its chain)";

// Numbers as the user typed them: the whole text, in decimal, finite.
std::optional<double> ParseNumber(const std::string& text) {
    // For an empty string strtod converts nothing and leaves end on the terminating zero, which
    // would pass the test below as the number 0.
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would reject a good number.
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // Text after the number is refused because end then stops before the terminator: "5V" stops at
    // the V. With no number at all, end stays at the first character. An overflow such as 1e999
    // shows as ERANGE, and the words inf and nan, which strtod accepts, fail the isfinite test.
    if (*end != '\0' || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Works as ParseNumber does, for integers. Base 10 is fixed, so 010 is ten, while 0x10 stops at
// the x and is refused; so is 1e3, which stops at the e.
std::optional<long long> ParseWhole(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // An overflowing number comes back clamped to the limit of long long, so only ERANGE tells it
    // from a real value.
    if (*end != '\0' || errno == ERANGE) return std::nullopt;
    return value;
}

// Validators that say in words what is wrong with a number. CLI11 runs them on the text
// before it converts it, and puts the option's name in front of the message.
CLI::Validator Number(double low, bool lowIncluded, const char* what) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            const auto value = ParseNumber(text);
            if (!value) return "'" + text + "' is not a number";
            // With low 0 and lowIncluded false, "0" gives "must be more than 0, not 0"; with
            // lowIncluded true the same text passes. NaN, which would slip through both
            // comparisons, has been turned away by ParseNumber.
            if (*value < low || (!lowIncluded && *value == low)) {
                return std::string("must be ") + what + ", not " + text;
            }
            // An empty string is CLI11's sign that the value passed; a text with content becomes
            // the error.
            return {};
        },
        "");
}

CLI::Validator Positive() {
    return Number(0, false, "more than 0");
}
CLI::Validator NotNegative() {
    return Number(0, true, "0 or more");
}

// Both ends belong to the range: Whole(0, 3) takes 0 and 3 and refuses -1 and 4. With low at 0 or
// more, a minus value is stopped here, before CLI11 converts the text to the field's type.
CLI::Validator Whole(long long low, long long high) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            const std::string range = std::to_string(low) + " to " + std::to_string(high);
            const auto value = ParseWhole(text);
            if (!value) return "'" + text + "' is not a whole number (" + range + ")";
            if (*value < low || *value > high) return "must be " + range + ", not " + text;
            return {};
        },
        "");
}

// Shared by the commands that read a recording, so that --layout means the same in each. A command
// that calls this also needs its layout in the selection in CheckOptions, or the rule on
// --channels-b is not applied to it.
void AddLayoutOptions(CLI::App& command, LayoutOptions& layout) {
    // The comma splits the argument before the check runs, so each of the two counts is held to
    // the range separately. expected(2) refuses a single count.
    command
        .add_option("--layout", layout.counts,
                    "Two-board file: words per block of the first and the second board, "
                    "e.g. 16384,16384 (default: from the sidecar, or found from the frame "
                    "counters of simulated boards)")
        ->delimiter(',')
        ->expected(2)
        ->check(Whole(1, logfile::kMaxBoardBlock));
    // The range starts at 1, which leaves 0 free to mean "not given"; CheckOptions relies on that.
    command
        .add_option("--channels-b", layout.channelsB,
                    "Two-board file given by --layout: channels of the second board "
                    "(default: the frame counters', else as many as the first, with a warning)")
        ->check(Whole(1, logfile::kMaxChannels));
    // IsMember compares text, not numbers, so 5 is accepted and 5.0 is refused.
    command
        .add_option("--range-b", layout.rangeB,
                    "Two-board file without a sidecar: the second board's input range in volts, "
                    "2.5, 5 or 10 (default: the first board's, with a warning)")
        ->check(CLI::IsMember({"2.5", "5", "10"}));
    command
        .add_option("--rate-b", layout.rateB,
                    "Two-board file without a sidecar: the second board's samples per second "
                    "per channel (default: the rate that gives its blocks the first board's "
                    "duration, with a warning)")
        ->check(Positive());
}

// lengthDefault goes into the help text only and sets no value. A command that changes how it
// treats a missing --length must change the text it passes here too.
void AddWindowOptions(CLI::App& command, WindowOptions& window, const char* lengthDefault) {
    command
        .add_option("--start", window.start,
                    "Start of the window, seconds from the start of the recording (default 0)")
        ->check(NotNegative());
    // A start of 0 is the beginning of the recording and is allowed, but a length of 0 would be an
    // empty window, hence the stricter check.
    command
        .add_option("--length", window.length,
                    std::string("Length of the window in seconds (") + lengthDefault + ")")
        ->check(Positive());
}

// A command that records its name as the one to run when it is given.
CLI::App* AddCommand(CLI::App& app, Options& options, const std::string& name,
                     const std::string& description) {
    CLI::App* command = app.add_subcommand(name, description);
    // The callback runs during the parse, long after this function has returned. It therefore
    // keeps its own copy of name, and a reference to options, which must still exist then. The app
    // owns the command that the returned pointer refers to.
    command->callback([&options, name] { options.command = name; });
    return command;
}

// A command that reads a recording: its files come first.
void AddRecordingFiles(CLI::App& command, std::vector<std::string>& files) {
    // A name without dashes makes this a positional argument. Being required, it never leaves a
    // parsed command with an empty list of files.
    command.add_option("files", files, kRecordingFiles)->required();
}

void DefineList(CLI::App& command, Options& options) {
    command.add_flag("--json", options.list.json,
                     "The boards as JSON: number, bus, slot, subsystem_id, model (default: the "
                     "driver's listing as it writes it)");
}

void DefineStream(CLI::App& command, Options& options) {
    StreamOptions& s = options.stream;
    // The check sees one number at a time. That there are at most two boards, and that they
    // differ, is left to CheckOptions.
    command
        .add_option("-b,--board", s.boards,
                    "Board number from 'tarsel list'; give two for a two-board stream, the "
                    "primary first (default 1)")
        ->delimiter(',')
        ->check(Whole(1, 10));
    CLI::Option* seconds =
        command.add_option("-s,--seconds", s.seconds, "Stream for this many seconds (default 5)")
            ->check(Positive());
    CLI::Option* blocks =
        command
            .add_option("-n,--blocks", s.blocks,
                        "Stream this many blocks, then stop (default: stop after --seconds)")
            ->check(Whole(1, 1LL << 40));
    CLI::Option* samples =
        command
            .add_option("--samples", s.samples,
                        "Record this many samples of each channel (frames of each board), "
                        "then stop; the block is chosen to hold a whole share of them "
                        "(default: stop after --seconds)")
            ->check(Whole(1, 1LL << 40));
    // An exclusion works in both directions in CLI11, so these three calls cover the three pairs:
    // a stream ends by time, by blocks or by samples, never by two of them.
    seconds->excludes(blocks);
    samples->excludes(seconds);
    samples->excludes(blocks);
    command
        .add_option("--rate", s.rate,
                    "Sample rate of each channel in S/s, set through the board's rate "
                    "registers; the rate they give is shown (default: the board's own)")
        ->check(Positive());
    // The range alone would let 4098 through; CheckOptions tests for the multiple of 4 and
    // compares the number of values with the number of boards.
    command
        .add_option("--block", s.blockWords,
                    "Words per board in each block, a multiple of 4 up to 1048576; one value "
                    "for every board or one per board. Sets the board's input-buffer "
                    "threshold, so that the board interrupts once per block (default: the "
                    "board's own threshold, raised until a block lasts at least 20 ms at the "
                    "board's rate, in whole frames, and no larger than the board's FIFO holds "
                    "with room for the driver's sleep after it)")
        ->delimiter(',')
        ->check(Whole(4, logfile::kMaxBoardBlock));
    // The values are judged as text during the parse, before a board is opened, so 0 to 3 is the
    // widest choice and says nothing about the model in use.
    command
        .add_option(
            "-c,--channels", s.channels,
            "Input channels to enable, 0 to 3, e.g. 0,2; inputs the board's model lacks are "
            "refused (default: as the board has them)")
        ->delimiter(',')
        ->check(Whole(0, 3));
    command
        .add_option("-r,--range", s.range,
                    "Input range in volts: 2.5, 5 or 10 (default: the range the board had "
                    "before initialization, e.g. the simulator's input_range)")
        ->check(CLI::IsMember({"2.5", "5", "10"}));
    command.add_option("--input-mode", s.inputMode, "Input mode, 0 to 7 (default 0)")
        ->check(Whole(0, 7));
    command.add_option("--data-mode", s.dataMode, "DMA data mode, 0 or 1 (default 0)")
        ->check(Whole(0, 1));
    command.add_flag("--autocal", s.autocal, "Autocalibrate the board(s) before streaming");
    // The comma separates files, so the name of a log file cannot contain one. CheckOptions looks
    // at the list as a whole, for repeated names and for - beside other files.
    command
        .add_option("-l,--log", s.logs,
                    "Log file; give several to go on in the next one after 750,000,000 words. "
                    "A sidecar FILE.json with the recording's details is written beside the "
                    "first. - writes the log to standard output (not a terminal), and every "
                    "message then to standard error (default: no logging)")
        ->delimiter(',');
    command.add_flag("--force", s.force, "Overwrite log files that exist");
    command.add_flag("--keep-going", s.keepGoing,
                     "After \"" + std::string(messages::WhatOf(messages::kWriteTooSlow)) +
                         " \", go on logging in the next file of the "
                         "chain (FILE-2.tlog, ... once the -l files are used up) as soon as the "
                         "disk writer has finished; the words in between are lost, counted and "
                         "listed in the sidecar, and the stream exits 1");
    command.add_flag("--allow-skew", s.allowSkew,
                     "Stream two boards even when one fills its block sooner than the other "
                     "(its buffer then overflows in time)");
    command
        .add_option("--dma-channel", s.dmaChannel, "DMA channel of each board, 0 or 1 (default 0)")
        ->check(Whole(0, 1));
    command
        .add_option("--interval", s.interval,
                    "Seconds between progress lines when the output is not a terminal "
                    "(default 1)")
        ->check(Positive());
    // The wait is an integer division of milliseconds: 2500 would be shown as 2, so the help is
    // exact only for whole seconds.
    command
        .add_option("--stall-timeouts", s.stallTimeouts,
                    "Give up after this many " + std::to_string(calls::kInterruptWaitMs / 1000) +
                        "-second waits without an interrupt in a row (default 2)")
        ->check(Whole(1, 1000));
    command.add_flag("-q,--quiet", s.quiet,
                     "No progress line and no summary: only warnings and errors");
}

void DefineInfo(CLI::App& command, Options& options) {
    InfoOptions& i = options.info;
    AddRecordingFiles(command, i.files);
    AddLayoutOptions(command, i.layout);
    command.add_flag("--check", i.check,
                     "Exit with status 1 when the frame counters show a gap (simulated data), "
                     "the sidecar records a loss, or the files are not the recording's in order");
    command.add_flag("--json", i.json, "Print the same as JSON, for scripts");
}

void DefinePlot(CLI::App& command, Options& options) {
    PlotOptions& p = options.plot;
    AddRecordingFiles(command, p.files);
    command
        .add_option("-o,--output", p.output,
                    "PNG file to write; - for standard output (not a terminal)")
        ->required();
    AddWindowOptions(command, p.window, "default 0.01, or the rest of the file when shorter");
    AddLayoutOptions(command, p.layout);
    command.add_flag("--raw", p.raw, "Plot raw counts instead of volts");
    command.add_option("--width", p.width, "Image width in pixels (default 1200)")
        ->check(Whole(200, 10000));
    command
        .add_option("--panel-height", p.panelHeight,
                    "Height of each channel's panel in pixels (default 220)")
        ->check(Whole(80, 4000));
    command
        .add_option("--points", p.points,
                    "Longer windows are drawn as the minimum and maximum of this many slices "
                    "(default: one per pixel column of a panel, the signal's envelope)")
        ->check(Whole(100, 1000000));
}

void DefineExport(CLI::App& command, Options& options) {
    ExportOptions& e = options.exportFile;
    AddRecordingFiles(command, e.files);
    command
        .add_option("-f,--format", e.format,
                    "csv (default), npy or hdf5 (one dataset per board); npy and hdf5 need -o")
        ->check(CLI::IsMember({"csv", "npy", "hdf5"}));
    command.add_option("-o,--output", e.output,
                       "File to write; - for standard output (the default; npy only when it "
                       "is not a terminal, hdf5 never)");
    AddWindowOptions(command, e.window, "default: to the end of the file");
    AddLayoutOptions(command, e.layout);
    command.add_flag("--raw", e.raw, "Raw counts (16-bit integers) instead of volts");
    // Here --board is a position within the recording, 1 or 2, not a number from 'tarsel list' as
    // it is for stream.
    command
        .add_option("-b,--board", e.board,
                    "Two-board recording: export this board (1 or 2) alone (default: both; "
                    "csv and npy hold both only when they run at one rate)")
        ->check(Whole(1, 2));
}

void DefineAnnotate(CLI::App& command, Options& options) {
    AnnotateOptions& a = options.annotate;
    AddRecordingFiles(command, a.files);
    AddLayoutOptions(command, a.layout);
    command
        .add_option("--inputs", a.inputs,
                    "Input numbers of the first board's channels, e.g. 0,2 (default 0 to the "
                    "channel count - 1)")
        ->delimiter(',')
        ->check(Whole(0, 3));
    command
        .add_option("--inputs-b", a.inputsB,
                    "Input numbers of the second board's channels (default 0 to its channel "
                    "count - 1)")
        ->delimiter(',')
        ->check(Whole(0, 3));
}

void DefinePanel(CLI::App& command, Options& options) {
    PanelOptions& pn = options.panel;
    // 0 is let through on purpose, as the request for a free port; 65535 is the highest TCP port.
    command
        .add_option("-p,--port", pn.port,
                    "TCP port on 127.0.0.1 (default 8642; 0 takes a free one and prints it)")
        ->check(Whole(0, 65535));
    command.add_flag("--no-open", pn.noOpen,
                     "Do not open the page in a browser; only print its address");
}

}  // namespace

// One entry makes a command known everywhere: DefineCommands registers it, CommandNames lists it
// for the test of the first word in main, and main runs the entry whose name equals
// options.command. The lambdas give the Run functions, which each take their own part of Options,
// one common signature. The table is static, so the returned reference stays valid.
const std::vector<Command>& Commands() {
    static const std::vector<Command> table = {
        {"list", "List the boards the driver finds", DefineList,
         [](const Options& o) { return RunList(o.list); }},
        {"stream", "Stream from one board, or two together, optionally into log files",
         DefineStream, [](const Options& o) { return RunStream(o.stream); }},
        {"info", "Show a recording's header, sidecar, length, duration and frame-counter check",
         DefineInfo, [](const Options& o) { return RunInfo(o.info); }},
        {"plot", "Plot each channel in volts against time into a PNG (needs gnuplot)", DefinePlot,
         [](const Options& o) { return RunPlot(o.plot); }},
        {"export", "Write the channels as columns, in volts or raw counts, as CSV, .npy or HDF5",
         DefineExport, [](const Options& o) { return RunExport(o.exportFile); }},
        {"annotate",
         "Write the sidecar of a recording that has none (one written by a LabVIEW program), "
         "from what its header and frame counters show and the options, so that later reads "
         "need no options",
         DefineAnnotate, [](const Options& o) { return RunAnnotate(o.annotate); }},
        {"panel",
         "A web page on this computer that runs an acquisition as stream does and shows it "
         "live: traces, trigger, measurements, spectrum, status; records as stream -l does",
         DefinePanel, [](const Options& o) { return RunPanel(o.panel); }},
    };
    return table;
}

// Built once from the table on the first call, so main's list of known commands cannot differ from
// the commands that CLI11 accepts.
const std::vector<std::string>& CommandNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const Command& c : Commands()) all.emplace_back(c.name);
        return all;
    }();
    return names;
}

std::string VersionText() {
    // The driver is built from the same project, at the same version, as the tool that
    // links it.
    return std::string("tarsel ") + TARSEL_VERSION + ", driver " + TARSEL_DRIVER_VERSION;
}

// Must be called before the parse, with an options object that stays in place until the parse is
// over, since options and callbacks write into it.
void DefineCommands(CLI::App& app, Options& options) {
    app.require_subcommand(1);
    // An option that a command does not know is an error and is not tried on the app: --version
    // counts before the command, not after it. Subcommands inherit this setting when they are
    // created, so it comes before the loop.
    app.fallthrough(false);
    app.set_version_flag("--version", VersionText(), "Show the tool's and the driver's version");
    for (const Command& c : Commands()) {
        c.define(*AddCommand(app, options, c.name, c.description), options);
    }
}

// Returns the first problem found, or an empty string when there is none. It reads
// options.command, which the parse sets, and looks only at that command's options; list and panel
// have no rules here.
std::string CheckOptions(const Options& options) {
    if (options.command == "stream") {
        const StreamOptions& s = options.stream;
        if (s.boards.size() > 2) return "--board: at most two boards stream together";
        if (s.boards.size() == 2 && s.boards[0] == s.boards[1]) {
            return "--board: the two boards must differ";
        }
        // No --board means one board, so --block 4096,8192 without it is refused as 2 values for 1
        // board. Fewer values than boards is allowed: one value then serves both.
        const std::size_t boards = s.boards.empty() ? 1 : s.boards.size();
        if (s.blockWords.size() > boards) {
            return "--block: " + std::to_string(s.blockWords.size()) + " values for " +
                   std::to_string(boards) + " board" + (boards == 1 ? "" : "s");
        }
        for (std::uint32_t words : s.blockWords) {
            // For 4098 the remainder is 2 and it is refused; 4096 passes. Zero would pass as well,
            // but the validator's minimum of 4 has excluded it.
            if (words % 4 != 0) {
                return "--block: the board interrupts every multiple of 4 words; " +
                       std::to_string(words) + " is not one";
            }
        }
        // The set drops repeats, so a smaller size means a duplicate: 0,2,0 gives a set of 2
        // against a list of 3.
        if (std::set<unsigned>(s.channels.begin(), s.channels.end()).size() != s.channels.size()) {
            return "--channels: a channel is named twice";
        }
        // Repeats are tested before the rule on standard output, so "-,-" is reported as a file
        // named twice.
        std::set<std::string> names(s.logs.begin(), s.logs.end());
        if (names.size() != s.logs.size()) return "--log: a file is named twice";
        if (names.count("-") != 0 && s.logs.size() > 1) {
            return "--log: - (standard output) takes the whole log; give no other file";
        }
        if (s.keepGoing && s.logs.empty()) return "--keep-going: it needs a --log file";
        if (s.keepGoing && names.count("-") != 0) {
            return "--keep-going: standard output has no next file";
        }
    }
    // Commands without a layout get a null pointer, and the test below is skipped for them.
    const LayoutOptions* layout = options.command == "info"       ? &options.info.layout
                                  : options.command == "plot"     ? &options.plot.layout
                                  : options.command == "export"   ? &options.exportFile.layout
                                  : options.command == "annotate" ? &options.annotate.layout
                                                                  : nullptr;
    // Only --channels-b is tied to --layout. --range-b and --rate-b may stand without it, because
    // the layout can also be found from the frame counters.
    if (layout != nullptr && layout->channelsB != 0 && layout->counts.empty()) {
        return "--channels-b goes with --layout (the words per block of each board)";
    }
    return {};
}

// Takes the arguments as they would follow "tarsel stream", and returns an empty string on success
// or the text of the problem. When the parse fails, options keeps its old content; when only
// CheckOptions objects, it has already been overwritten, so the caller must look at the result
// before using it.
std::string ParseStreamArguments(const std::vector<std::string>& arguments,
                                 StreamOptions& options) {
    Options all;
    CLI::App app;
    DefineCommands(app, all);
    // CLI11 takes the first string as the program's name and the second as the command, whose
    // callback sets all.command; without that, CheckOptions would skip the stream rules.
    std::vector<std::string> argv = {"tarsel", "stream"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    // The pointers lead into the strings of argv, so argv must be complete before this loop: a
    // later insertion could move the strings and leave the pointers dangling.
    for (auto& a : argv) pointers.push_back(a.data());
    try {
        app.parse(static_cast<int>(pointers.size()), pointers.data());
    } catch (const CLI::ParseError& e) {
        return e.what();
    }
    std::string problem = CheckOptions(all);
    options = all.stream;
    return problem;
}

}  // namespace tarsel::tool
