// The tarsel commands. Each returns the process's exit status (base/exit_status.h) and writes its
// messages itself: results to standard output, progress and errors to standard error.
#pragma once

#include <cstdio>
#include <exception>

#include "base/exit_status.h"
#include "options.h"

namespace tarsel::tool {

int RunList(const ListOptions& options);
int RunStream(const StreamOptions& options);
int RunInfo(const InfoOptions& options);
int RunPlot(const PlotOptions& options);
int RunExport(const ExportOptions& options);
int RunAnnotate(const AnnotateOptions& options);
int RunPanel(const PanelOptions& options);

// The end of a command that has failed: what it has written to standard output first, then
// its message on standard error.
inline int CommandFailed(const char* command, const std::exception& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "tarsel %s: %s\n", command, failure.what());
    return kExitFailure;
}

}  // namespace tarsel::tool
