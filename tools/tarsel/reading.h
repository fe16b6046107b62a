// What info, plot and export do alike before they read: open the recording (the files
// given, or the chain its sidecar names), settle the block layout, and tell the user what
// they should know about the files on standard error.
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "recording.h"

namespace tarsel::tool {

struct OpenRecording {
    recording::Source source;
    logfile::Layout layout;
    std::string layoutHow;  // where the layout came from, for the user

    const logfile::Chain& chain() const { return *source.chain; }
    // Every file read, the sidecar too: none of them may be an output.
    std::vector<std::string> Inputs() const;
};

// The layout is the options' when they give one, else the sidecar's, else found from the
// frame counters, else one board's. Warnings go to standard error as
// "tarsel COMMAND: warning: ...". Throws as recording::Open does.
OpenRecording OpenForReading(const std::vector<std::string>& files, const LayoutOptions& layout,
                             const char* command);

}  // namespace tarsel::tool
