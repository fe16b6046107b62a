// The options of every tarsel command, defined in one place so that the commands name and
// check them alike, and the layout and window options that info, plot and export share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "logfile.h"
#include "samples.h"

namespace CLI {
class App;
}

namespace tarsel::tool {

// Exit statuses: 0 done, 1 the work failed (driver report, bad file, ...), 2 usage error.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// How a two-board file is divided, when the frame counters cannot tell, and the second
// board's settings, which the header does not hold (a sidecar does).
struct LayoutOptions {
    std::vector<std::uint32_t> counts;  // empty, or {countA, countB}
    unsigned channelsB = 0;             // 0: not given
    std::optional<double> rangeB;       // volts
    std::optional<double> rateB;        // samples per second per channel
};

struct WindowOptions {
    double start = 0;
    std::optional<double> length;
};

struct ListOptions {
    bool json = false;
};

struct StreamOptions {
    std::vector<int> boards;  // primary first; empty means board 1
    std::optional<double> seconds;
    std::optional<std::uint64_t> blocks;
    std::optional<std::uint64_t> samples;  // frames per board to record, then stop
    std::optional<double> rate;            // samples per second per channel to set
    // Words per board in each block: empty for the default, one for every board, or one
    // per board in board order.
    std::vector<std::uint32_t> blockWords;
    std::vector<unsigned> channels;
    std::string range;
    unsigned inputMode = 0;
    unsigned dataMode = 0;
    bool autocal = false;
    std::vector<std::string> logs;
    int dmaChannel = 0;
    double interval = 1.0;
    unsigned stallTimeouts = 2;
    bool force = false;      // log files that exist are overwritten
    bool keepGoing = false;  // after the writer's too-slow report, log on in the next file
    bool allowSkew = false;  // two boards whose blocks take different times
    bool quiet = false;      // only warnings and errors
};

struct InfoOptions {
    std::vector<std::string> files;
    LayoutOptions layout;
    bool check = false;
    bool json = false;
};

struct AnnotateOptions {
    std::vector<std::string> files;  // one recording: a file, or a chain in order
    LayoutOptions layout;
    std::vector<unsigned> inputs;   // board 1's input numbers; empty: 0 to channels - 1
    std::vector<unsigned> inputsB;  // board 2's
};

struct PlotOptions {
    std::vector<std::string> files;  // one recording: a file, or a chain in order
    std::string output;
    WindowOptions window;
    LayoutOptions layout;
    bool raw = false;
    unsigned width = 1200;
    unsigned panelHeight = 220;
    unsigned points = 0;  // 0: one slice per pixel column of a panel
};

struct ExportOptions {
    std::vector<std::string> files;  // one recording: a file, or a chain in order
    std::string output = "-";
    std::string format = "csv";
    WindowOptions window;
    LayoutOptions layout;
    bool raw = false;
    int board = 0;  // 1 or 2: that board alone; 0: every board
};

struct PanelOptions {
    unsigned port = 8642;  // 0: a free one
    bool noOpen = false;   // do not open a browser
};

struct Options {
    std::string command;
    ListOptions list;
    StreamOptions stream;
    InfoOptions info;
    PlotOptions plot;
    ExportOptions exportFile;
    AnnotateOptions annotate;
    PanelOptions panel;
};

// Defines the commands and their options on app; after app.parse, options.command names
// the command given.
void DefineCommands(CLI::App& app, Options& options);
// Checks that CLI11 cannot express; returns an error text, or empty when all is well.
std::string CheckOptions(const Options& options);

// The commands' names, for the usage message of an unknown one.
const std::vector<std::string>& CommandNames();

// "tarsel 0.1.0, driver 0.1.0": the tool's version and that of the driver it is built with.
std::string VersionText();

// "message (code N)", the message without its trailing blank.
std::string FormatReport(const std::string& message, std::int32_t code);

}  // namespace tarsel::tool
