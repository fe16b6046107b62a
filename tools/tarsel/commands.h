// The tarsel commands. Each returns the process's exit status (options.h) and writes its
// messages itself: results to standard output, progress and errors to standard error.
#pragma once

#include "options.h"

namespace tarsel::tool {

int RunList(const ListOptions& options);
int RunStream(const StreamOptions& options);
int RunInfo(const InfoOptions& options);
int RunPlot(const PlotOptions& options);
int RunExport(const ExportOptions& options);

}  // namespace tarsel::tool
