// What info, plot, export and annotate do alike before they read: open the recording (the
// files given, or the chain its sidecar names), settle the block layout and each board's
// rate and range, and tell the user on standard error what they should know about the
// files and what had to be assumed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "readers/layout_options.h"
#include "readers/recording.h"

namespace tarsel::tool {

// What a board's samples mean: the sidecar's values, the options', or the header's.
struct BoardSettings {
    double sampleRate = 0;  // samples per second per channel; 0 when nothing records it
    double rangeVolts = 0;
};

// A value that nothing records and that reading had to assume; every output that carries
// it marks it so.
struct Assumption {
    int board = 0;       // the board it concerns (0 or 1), or -1 for the layout
    std::string name;    // as the outputs name it: "layout", "channels", "sample_rate",
                         // "range_volts"
    std::string option;  // the option that gives it instead; empty where there is none
    std::string value;   // what was taken, for the user ("+/-5 V", "one board")
};

struct OpenRecording {
    recording::Source source;
    logfile::Layout layout;
    std::string layoutHow;              // where the layout came from, for the user
    std::vector<BoardSettings> boards;  // one per board of the layout
    std::vector<std::string> warnings;  // as printed on standard error
    std::vector<std::string> problems;  // what makes a check fail besides the words
    std::vector<Assumption> assumed;
    // Each board's frame counters as the rule finds them (the phase is in the layout).
    std::vector<stream::CounterVerdict> counters;

    // The names of the values assumed for the board (0 or 1), or for the layout (-1).
    std::vector<std::string> Assumed(int board) const;
    bool IsAssumed(int board, const std::string& name) const;
    // The assumptions that concern a table of one board (or of every board), as one line for
    // the user: "board 2's range_volts +/-5 V (give --range-b); ...", empty when none.
    std::string AssumedText(std::optional<int> board = std::nullopt) const;

    const logfile::Chain& chain() const { return *source.chain; }
    double Rate(int board) const { return boards[static_cast<std::size_t>(board)].sampleRate; }
    double Range(int board) const { return boards[static_cast<std::size_t>(board)].rangeVolts; }
    // Every board at one rate, so that their frames pair as rows of one table.
    bool OneRate() const;
    // The column names of one board's channels, or of every board's in turn.
    std::vector<std::string> Columns(std::optional<int> board = std::nullopt) const;
    // Every file read, the sidecar too: none of them may be an output.
    std::vector<std::string> Inputs() const;
};

// The layout is the options' when they give one, else the sidecar's, else found from the
// frame counters, else one board's. A second board's rate, range and channels are the
// options', else the sidecar's, else assumed with a warning. Warnings go to standard error
// as "tarsel COMMAND: warning: ...". Throws as recording::Open does.
OpenRecording OpenForReading(const std::vector<std::string>& files, const LayoutOptions& layout,
                             const char* command);
// The same without a word on standard error: the warnings are in the result only.
OpenRecording OpenQuietly(const std::vector<std::string>& files, const LayoutOptions& layout);

// Whether the board's words carry frame counters, one word per channel of the layout, as
// simulated boards' do: a bounded sample spread through the recording decides it.
bool HasCounters(const logfile::Chain& chain, const logfile::Layout& layout, int board);

}  // namespace tarsel::tool
