// The options of every tarsel command, defined in one place so that the commands name and
// check them alike, and the window options that plot and export share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "readers/layout_options.h"
#include "stream/stream_options.h"

namespace CLI {
class App;
}

namespace tarsel::tool {

struct WindowOptions {
    double start = 0;
    std::optional<double> length;
};

struct ListOptions {
    bool json = false;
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

// A command of the tool: its name, what it does (for --help), its options defined on its
// subcommand, and how it runs once they are parsed (commands.h).
struct Command {
    const char* name;
    const char* description;
    void (*define)(CLI::App& command, Options& options);
    int (*run)(const Options& options);
};

// Every command, in the order --help lists them: the one table that the definitions, the
// names and main's dispatch come from, so that a new command is one row in it.
const std::vector<Command>& Commands();

// Defines the commands and their options on app; after app.parse, options.command names
// the command given.
void DefineCommands(CLI::App& app, Options& options);
// Checks that CLI11 cannot express; returns an error text, or empty when all is well.
std::string CheckOptions(const Options& options);
// Parses arguments as tarsel stream's and checks them as its command line does: CLI11's
// message, which names the option, or CheckOptions's, or empty and options set.
std::string ParseStreamArguments(const std::vector<std::string>& arguments, StreamOptions& options);

// The commands' names, in the table's order, for the usage message of an unknown one.
const std::vector<std::string>& CommandNames();

// "tarsel 0.1.0, driver 0.1.0": the tool's version and that of the driver it is built with.
std::string VersionText();

}  // namespace tarsel::tool
