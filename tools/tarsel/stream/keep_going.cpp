// --keep-going: after the writer's too-slow report the stream goes on, and the logging resumes in
// the next file of the chain once the stopped writer has finished.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/messages.h"
#include "stream/stream_run.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::tool::streaming {

namespace {

// How often --keep-going tries the next file while the stopped writer is still busy. The
// driver refuses such a try at once, so a try costs the transfer loop nothing; the open
// that succeeds holds it only for the file's creation and the new writer's start.
constexpr auto kResumeRetry = std::chrono::milliseconds(100);

// A file that goes on after the files given: FILE-N.EXT beside the first, N the file's place
// in the chain (or the first N after it that names no file yet).
std::string NextFileName(const std::vector<std::string>& logs) {
    namespace fs = std::filesystem;
    const fs::path first(logs.front());
    for (std::size_t n = logs.size() + 1;; ++n) {
        fs::path name = first;
        name.replace_filename(first.stem().string() + "-" + std::to_string(n) +
                              first.extension().string());
        std::error_code error;
        if (!fs::exists(fs::symlink_status(name, error)) &&
            std::find(logs.begin(), logs.end(), name.string()) == logs.end()) {
            return name.string();
        }
    }
}

}  // namespace

// --keep-going: the too-slow report is a loss, the stream goes on, and the logging resumes
// in the next file as soon as the stopped writer has finished.
void KeepGoing(Run& run, Resumption& resume) {
    lvhost::Cluster& cluster = run.cluster;
    Loss loss;
    loss.kind = LossKind::DriverReport;
    loss.streamWord = run.counters.words - run.losses.gapWords();
    loss.message = cluster.message();
    loss.code = cluster.code();
    run.losses.Add(loss, run.counters.blocks);
    if (!resume.pending) {
        std::fprintf(stderr,
                     "tarsel stream: warning: %s: logging stopped; going on in the next file "
                     "once the disk writer has finished (--keep-going)\n",
                     FormatReport(cluster.message(), cluster.code()).c_str());
        resume.pending = true;
        resume.since = UtcNow();
        resume.nextTry = Clock::now();
        run.writerStopped = true;
    }
    cluster.clear();
}

bool ResumeLogging(Run& run, Resumption& resume) {
    // The file the stopped writer was in is the last that holds words; the chain goes on
    // after it, in the files given and then in files named after the first.
    std::size_t next = 1;
    for (std::size_t i = 0; i < run.logs.size(); ++i) {
        if (WordsInFiles({run.logs[i]}) > 0) next = i + 1;
    }
    if (next >= run.logs.size()) run.logs.push_back(NextFileName(run.logs));
    lvhost::Cluster opening;
    const std::int32_t opened = Tarsel_Open_Log_File(run.logs[next].c_str(), opening);
    if (opened == 0) {
        if (opening.message() == messages::kOpenLogWriterBusy) {
            resume.nextTry = Clock::now() + kResumeRetry;
            return true;
        }
        run.failure = "resuming the logging in " + run.logs[next] + ": " +
                      FormatReport(opening.message(), opening.code());
        return false;
    }
    // The stopped writer has finished: the files before hold all they will. The next block
    // is the new file's first.
    const std::vector<std::string> before(run.logs.begin(),
                                          run.logs.begin() + static_cast<std::ptrdiff_t>(next));
    const std::uint64_t chained = WordsInFiles(before);
    // A file that is not a regular one (a pipe) cannot be measured: the gap's words are
    // then not known.
    bool measured = true;
    for (const auto& path : before) {
        std::error_code error;
        measured = measured && std::filesystem::is_regular_file(path, error);
    }
    Loss gap;
    gap.kind = LossKind::Gap;
    gap.words = measured ? run.counters.words - run.losses.gapWords() - chained : 0;
    gap.exact = measured;
    gap.streamWord = chained;
    gap.time = resume.since;
    gap.fileIndex = next;
    if (opening.status()) {
        // A loss of the stopped writer's last rounds, reported after the open.
        Loss report;
        report.kind = LossKind::DriverReport;
        report.streamWord = chained;
        report.message = opening.message();
        report.code = opening.code();
        run.losses.Add(report, run.counters.blocks);
        opening.clear();
    }
    run.losses.Add(gap, run.counters.blocks);
    resume.pending = false;
    run.writerStopped = false;
    if (run.say && measured) {
        std::fprintf(stderr, "tarsel stream: logging resumed in %s; %llu words lost in the gap\n",
                     run.logs[next].c_str(), static_cast<unsigned long long>(gap.words));
    } else if (run.say) {
        std::fprintf(stderr,
                     "tarsel stream: logging resumed in %s; an unknown number of words lost in "
                     "the gap (what the files before it took cannot be measured)\n",
                     run.logs[next].c_str());
    }
    for (std::size_t i = next + 1; i < run.logs.size(); ++i) {
        if (Tarsel_Open_Log_File(run.logs[i].c_str(), opening) == 0 || opening.status()) {
            run.failure = "resuming the logging in " + run.logs[i] + ": " +
                          FormatReport(opening.message(), opening.code());
            return false;
        }
    }
    return true;
}

}  // namespace tarsel::tool::streaming
