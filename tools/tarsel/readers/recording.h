// A recording as info, plot and export read it: the chain of log files, with the sidecar
// of its first file when there is one. The sidecar names the rest of the chain, the block
// layout of two boards, each board's inputs (columns in1, in3 ...), range and rate.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "readers/logfile.h"
#include "readers/sidecar.h"

namespace tarsel::recording {

// Where the files read stand in a longer recording whose sidecar lists them: the first file
// given is a later file of that chain.
struct ChainPart {
    std::string firstFile;  // the recording's first file, the one that has the sidecar
    std::size_t index = 0;  // the first file given is the recording's file index + 1
    std::size_t files = 0;  // the files the sidecar lists
};

struct Source {
    std::unique_ptr<logfile::Chain> chain;
    std::optional<sidecar::Recording> sidecar;  // nullopt without one, or when it does not fit
    std::string sidecarPath;                    // empty without a sidecar
    std::optional<ChainPart> partOf;            // the sidecar is that of a longer recording
    std::vector<std::string> warnings;          // for the user, before the data is used
    // What fails a check besides the words: files given out of the recording's order, a
    // sidecar that cannot be read or does not fit (what it recorded is unknown), a file that
    // the sidecar names and that is not one of the recording's.
    std::vector<std::string> problems;
};

// Opens the files given, in order, as one recording. One file whose sidecar names further
// files opens that whole chain (up to the first file that is missing, with a warning). A
// file without a sidecar of its own that a sidecar beside it lists as a later file of its
// chain is read with that sidecar (partOf). Files given in another order than the sidecar
// lists them are problems. A sidecar that cannot be read or does not fit the file is left
// out, as a problem. A file that the sidecar names is opened only when it is a regular file
// in the sidecar's folder (its names are plain names, which Parse makes sure of; a link is
// followed only to a file beside it); the chain ends before any other, as a problem.
// Throws logfile::Error when a file cannot be read as part of the recording.
Source Open(const std::vector<std::string>& paths);

// The block layout the sidecar records, or nullopt without a sidecar.
std::optional<logfile::Layout> SidecarLayout(const Source& source);

// Column names, every board's channels in turn: by input number when the sidecar gives
// them (in1, in3; b1in0, ..., b2in2, ... for two boards), else by position (ch0, b1ch0).
std::vector<std::string> ColumnNames(const Source& source, const logfile::Layout& layout);

// The input numbers of a board's channels, when the sidecar gives them.
std::vector<unsigned> Inputs(const Source& source, int board);

// The board's range in volts and its samples per second per channel: the sidecar's, else
// the header's for the first board (the only one it describes), else 0.
double RangeVolts(const Source& source, int board);
double SampleRate(const Source& source, int board);

// Checks, where the boards' frame counters show it, that each file of the chain goes on
// where the one before ended; one warning per join where it does not.
std::vector<std::string> CheckJoins(const Source& source, const logfile::Layout& layout);

}  // namespace tarsel::recording
