/*
 * Opens a recording and settles its block layout before a command reads samples, then prints what
 * the source and the joins between its files give cause to warn of.
 */
#include "reading.h"

#include <cstdio>

namespace tarsel::tool {

std::vector<std::string> OpenRecording::Inputs() const {
    std::vector<std::string> inputs = chain().paths();
    if (!source.sidecarPath.empty()) inputs.push_back(source.sidecarPath);
    return inputs;
}

OpenRecording OpenForReading(const std::vector<std::string>& files, const LayoutOptions& layout,
                             const char* command) {
    OpenRecording open{recording::Open(files), {}, {}};
    const auto fromSidecar = recording::SidecarLayout(open.source);
    // Counts given in the options win even when the sidecar has a layout; ResolveLayout then fills
    // layoutHow itself.
    if (layout.counts.empty() && fromSidecar) {
        open.layout = *fromSidecar;
        open.layoutHow = "from the sidecar";
    } else {
        open.layout = ResolveLayout(open.chain().first(), layout, &open.layoutHow);
    }
    if (open.layout.channelsA == 0) {
        throw logfile::Error(open.chain().first().path() + ": the header records no channel");
    }
    std::vector<std::string> warnings = open.source.warnings;
    // The joins are checked only now because the check needs the settled layout.
    for (std::string& warning : recording::CheckJoins(open.source, open.layout)) {
        warnings.push_back(std::move(warning));
    }
    // stdout may be buffered while stderr is not: without the flush, warnings could appear ahead
    // of text printed earlier.
    std::fflush(stdout);
    for (const std::string& warning : warnings) {
        std::fprintf(stderr, "tarsel %s: warning: %s\n", command, warning.c_str());
    }
    return open;
}

}  // namespace tarsel::tool
