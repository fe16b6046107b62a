// One run of tarsel stream: its state set from the options, and its stages in order.
#include "stream/stream_run.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "readers/logfile.h"

namespace tarsel::tool::streaming {

// Without a time, a block count or a sample count the run lasts 5 seconds. The options are kept by
// reference, so the caller's object must outlive the run.
Run::Run(const StreamOptions& given)
    : options(given),
      boards(given.boards.empty() ? 1 : given.boards.size()),
      seconds(given.seconds.value_or(given.blocks || given.samples ? 0.0 : 5.0)),
      blockTarget(given.blocks),
      say(!given.quiet),
      logs(given.logs) {
    if (logs.size() == 1 && logs[0] == "-") {
        logs[0] = kStandardOutputPath;
        logToOutput = true;
        // Standard output now carries the log, so messages move to standard error to stay out of
        // the data.
        out = stderr;
        std::error_code error;
        // True when standard output is redirected to a file; a pipe, or a failed query, gives
        // false.
        logsMeasured = std::filesystem::is_regular_file(kStandardOutputPath, error);
    }
    for (std::size_t i = 0; i < given.boards.size(); ++i) {
        boards[i].number = static_cast<std::uint32_t>(given.boards[i]);
    }
    if (given.boards.empty()) boards[0].number = 1;
    twoBoards = boards.size() == 2;
    primary = boards[0].number;
    secondary = twoBoards ? boards[1].number : 0;
}

void Check(lvhost::Cluster& cluster, const std::string& during) {
    if (cluster.status()) {
        throw RunFailure(during + ": " + FormatReport(cluster.message(), cluster.code()));
    }
}

std::uint64_t WordsInFiles(const std::vector<std::string>& paths, std::uint64_t* bytes) {
    std::uint64_t words = 0;
    std::uint64_t total = 0;
    for (const auto& path : paths) {
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        // A file that cannot be measured, such as one not created yet, adds nothing to either
        // count.
        if (error) continue;
        total += size;
        // The sizes are unsigned, so a file shorter than its header would wrap around without this
        // test. A word half written is left out: 10 bytes after the header count as 2 words.
        if (size > logfile::kHeaderBytes) words += (size - logfile::kHeaderBytes) / 4;
    }
    if (bytes != nullptr) *bytes = total;
    return words;
}

void RunStages(Run& run, const std::function<void()>& prepared) {
    try {
        // A failure in any stage unwinds the guard: what the stages before it opened is
        // undone before the run is summarised.
        ScopeGuard guard;
        // ShutDown undoes the guard's steps by position: the input buffers, the log files, the DMA
        // channels, then the boards. A stage that begins another step needs a matching change
        // there.
        FindBoards(run);
        ConfigureBoards(run, guard);
        DescribeBoards(run);
        PrepareAcquisition(run, guard);
        StartSidecar(run);
        if (prepared) prepared();
        Stream(run, guard);
        ShutDown(run, guard);
    } catch (const RunFailure& e) {
        // The guard's scope has ended by now, so its steps are already undone. Exceptions of other
        // types pass on to the caller.
        run.failure = e.what();
    }
}

std::string Megabytes(double bytes) {
    char text[32];
    // Megabytes are decimal: 1,500,000 bytes print as "1.50 MB".
    std::snprintf(text, sizeof text, "%.2f MB", bytes / 1e6);
    return text;
}

}  // namespace tarsel::tool::streaming
