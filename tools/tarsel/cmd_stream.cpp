// tarsel stream: a streaming acquisition made with the driver's exported functions in the
// order a LabVIEW program calls them: discover, open, initialize, configure, clear the
// input buffer, calibrate, open DMA, set up, open the log files, enable the input buffer,
// transfer block after block, then disable, close the log files, close DMA, close.
#include <cstdio>
#include <string>

#include "base/system.h"
#include "commands.h"
#include "stream/stream_run.h"

namespace tarsel::tool {

int RunStream(const StreamOptions& options) {
    using namespace streaming;
    // From the start: a signal that comes while the boards are prepared stops the run too.
    CatchStopSignals();
    if (const std::string problem = CheckLogFiles(options.logs, options.force); !problem.empty()) {
        std::fprintf(stderr, "tarsel stream: %s\n", problem.c_str());
        return kExitFailure;
    }
    Run run(options);
    RunStages(run);
    return Summarise(run);
}

}  // namespace tarsel::tool
