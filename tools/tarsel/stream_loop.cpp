// tarsel stream from the DMA channels to the last close: the acquisition prepared, the
// input buffers enabled, block after block transferred and checked, and the ending in the
// order the driver needs it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "common/call_results.h"
#include "common/messages.h"
#include "common/register_map.h"
#include "frame_rule.h"
#include "stream_check.h"
#include "stream_run.h"
#include "system.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::tool::streaming {

namespace {

constexpr auto kLiveRefresh = std::chrono::milliseconds(200);
// Time the writer gets to save the halves handed over last before the files are closed.
constexpr auto kWriterCatchUp = std::chrono::seconds(10);
constexpr auto kWriterGone = std::chrono::seconds(5);
// How often --keep-going tries the next file while the stopped writer is still busy. The
// driver refuses such a try at once, so a try costs the transfer loop nothing; the open
// that succeeds holds it only for the file's creation and the new writer's start.
constexpr auto kResumeRetry = std::chrono::milliseconds(100);

// The frame counters' period, and what the time of the run is taken to tell within: the
// board's clock and the host's agree to 0.2%, and a board (the simulator's pacing) may
// make its words up to 20 ms late.
constexpr double kCounterPeriod = 65536;
constexpr double kClockTolerance = 0.002;
constexpr double kPacingSlack = 0.020;

// Frames a board's first words must hold before the tool decides whether they carry
// frame counters.
constexpr std::size_t kProbeFrames = 32;

// Whether a board's first words carry frame counters of one word per enabled channel: the
// rule every reader of the recording applies too.
bool HasFrameCounters(const std::vector<std::uint32_t>& words, unsigned channels) {
    const stream::CounterVerdict verdict = stream::DetectCounters(words.data(), words.size());
    return verdict.Fit(channels);
}

// The columns a progress line may take: one less than $COLUMNS where it is set (the last
// column would wrap on some terminals), else one less than the terminal's, else any.
std::size_t LineWidth() {
    if (const char* columns = std::getenv("COLUMNS")) {
        char* end = nullptr;
        const long value = std::strtol(columns, &end, 10);
        if (end != columns && *end == '\0' && value > 1) return static_cast<std::size_t>(value - 1);
    }
#if !defined(_WIN32)
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
        return static_cast<std::size_t>(size.ws_col - 1);
    }
#endif
    return 0;
}

// The progress line: rewritten in place on a terminal, a plain line now and then otherwise.
class Progress {
public:
    Progress(bool live, double interval, std::size_t files)
        : live_(live), interval_(interval), files_(files), last_(Clock::now()) {}

    bool Due(Clock::time_point now) const {
        const auto every = live_ ? std::chrono::duration<double>(kLiveRefresh)
                                 : std::chrono::duration<double>(interval_);
        return now - last_ >= every;
    }
    void Show(const Counters& c, Clock::time_point now) {
        last_ = now;
        const std::string text = LineText(c);
        if (live_) {
            std::fprintf(stderr, "\r%s\033[K", text.c_str());
            shown_ = true;
        } else {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
        std::fflush(stderr);
    }
    void End() {
        if (live_ && shown_) std::fputc('\n', stderr);
        shown_ = false;
    }

private:
    // The line, shortened to the width: the parts that matter least go first, and a part
    // goes from its long form to its short one before it goes altogether.
    std::string LineText(const Counters& c) const {
        const double rate =
            c.seconds > 0 ? static_cast<double>(c.words) * 4.0 / c.seconds / 1e6 : 0;
        const auto words = static_cast<unsigned long long>(c.words);
        char text[96];
        // Each part's forms, longest first; the parts in the order shown, with their rank
        // (the lower, the longer it stays).
        struct Part {
            std::vector<std::string> forms;
            int rank;
            std::size_t form = 0;
            bool shown = true;
        };
        std::vector<Part> parts;
        auto format = [&text](const char* pattern, auto... values) {
            std::snprintf(text, sizeof text, pattern, values...);
            return std::string(text);
        };
        parts.push_back({{format("%7.1f s", c.seconds), format("%.0fs", c.seconds)}, 0});
        if (c.lost > 0) {
            parts.push_back({{format("LOST %llu words", static_cast<unsigned long long>(c.lost)),
                              format("LOST %llu", static_cast<unsigned long long>(c.lost)), "LOST"},
                             0});
        } else if (c.lossSeen) {
            parts.push_back({{"LOSS SEEN", "LOSS"}, 0});
        }
        parts.push_back({{format("%llu words", words), format("%llu w", words)}, 3});
        parts.push_back({{format("%.2f MB/s", rate)}, 2});
        if (files_ > 0) {
            const auto handed = static_cast<unsigned long long>(c.handed);
            const auto written = static_cast<unsigned long long>(c.written);
            parts.push_back({{format("halves %llu handed over, %llu written", handed, written),
                              format("halves %llu/%llu", handed, written),
                              format("%llu/%llu", handed, written)},
                             1});
            parts.push_back({{format("%zu file%s %s", files_, files_ == 1 ? "" : "s",
                                     Megabytes(static_cast<double>(c.fileBytes)).c_str()),
                              Megabytes(static_cast<double>(c.fileBytes))},
                             4});
        }
        auto join = [&parts] {
            std::string line;
            for (const Part& part : parts) {
                if (!part.shown) continue;
                if (!line.empty()) line += "  ";
                line += part.forms[part.form];
            }
            return line;
        };
        std::string line = join();
        while (width_ != 0 && line.size() > width_) {
            // The highest-ranked part still shown gets shorter, or goes.
            Part* cut = nullptr;
            for (Part& part : parts) {
                if (part.shown && part.rank > 0 && (cut == nullptr || part.rank > cut->rank)) {
                    cut = &part;
                }
            }
            if (cut == nullptr) {
                for (Part& part : parts) {
                    if (part.form + 1 < part.forms.size()) {
                        ++part.form;
                        cut = &part;
                        break;
                    }
                }
                if (cut == nullptr) return line.substr(0, width_);
            } else if (cut->form + 1 < cut->forms.size()) {
                ++cut->form;
            } else {
                cut->shown = false;
            }
            line = join();
        }
        return line;
    }

    bool live_;
    double interval_;
    std::size_t files_;
    std::size_t width_ = LineWidth();
    bool shown_ = false;
    Clock::time_point last_;
};

// The counters as the progress line and the summary show them, at `now`.
void UpdateCounters(Run& run, Clock::time_point start, Clock::time_point now) {
    Counters& counters = run.counters;
    counters.seconds = std::chrono::duration<double>(now - start).count();
    counters.handed = run.logs.empty() ? 0 : counters.blocks;
    counters.written = WordsInFiles(run.logs, &counters.fileBytes) / run.blockWords;
    counters.lost = run.losses.words();
    counters.lossSeen = !run.losses.empty();
}

// One transfer that reported: the words of a failed DMA are lost; the block, when words
// came, is counted as the others are.
void TransferFailed(Run& run, std::uint32_t got) {
    const lvhost::Cluster& cluster = run.cluster;
    Loss loss;
    loss.kind = LossKind::DriverReport;
    loss.streamWord = run.counters.words - run.losses.gapWords();
    loss.message = cluster.message();
    loss.code = cluster.code();
    // A failed transfer's block is zeros, not samples: its words are lost.
    if (got != 0 && messages::Begins(cluster.message(), messages::kDmaTransfer)) {
        loss.words = got;
        run.failure = "streaming: " + FormatReport(cluster.message(), cluster.code()) +
                      " (a block larger than the board's FIFO cannot be moved: try a "
                      "smaller --block)";
    } else {
        run.failure = "streaming: " + FormatReport(cluster.message(), cluster.code());
    }
    run.losses.Add(loss, run.counters.blocks);
    if (got != 0) {
        ++run.counters.blocks;
        run.counters.words += got;
    }
}

// The too-slow report: the writer has stopped and closed the files; the stream goes on.
bool WriterTooSlow(const lvhost::Cluster& cluster) {
    return messages::Begins(cluster.message(), messages::kWriteTooSlow);
}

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

std::uint64_t StreamBoard::lost() const {
    return frames ? frames->missingFrames() * facts.channels + frames->missingWords() : 0;
}

// Decides from the probe, then feeds it to the counters' checker block by block, so that
// each gap is placed in the block it came in.
void StreamBoard::Decide(LossLog& losses) {
    checked = true;
    counters = HasFrameCounters(probe, facts.channels);
    if (counters) {
        // The FIFO gives its words oldest first: every jump of the counter is a gap ahead.
        frames.emplace(facts.channels, true);
        for (std::size_t i = 0; i < probeBlocks.size(); ++i) {
            const std::uint64_t before = lost();
            frames->Feed(probe.data() + i * words, words);
            NoteGap(before, probeBlocks[i].first, probeBlocks[i].second, losses);
        }
    }
    probe = {};
    probeBlocks = {};
}

void StreamBoard::NoteGap(std::uint64_t before, std::uint64_t block, std::uint64_t streamWord,
                          LossLog& losses) const {
    if (lost() <= before) return;
    Loss loss;
    loss.kind = LossKind::FrameGap;
    loss.words = lost() - before;
    loss.streamWord = streamWord;
    loss.board = number;
    losses.Add(loss, block);
}

void StreamBoard::Transferred(Clock::time_point start, Clock::time_point end) {
    longestWait = std::max(longestWait, std::chrono::duration<double>(end - lastCallStart).count());
    lastCallStart = start;
    ++blocksSeen;
}

void StreamBoard::Finish(LossLog& losses, std::uint64_t streamWord) {
    if (!checked && !probe.empty()) Decide(losses);
    if (overflows == 0 && lost() == 0) return;
    // Words are lost while the FIFO is full, between two transfers: a gap the counters show
    // is whole where the board cannot make a counter's turn of frames in that time.
    const double rate = facts.rate;
    countExact = frames.has_value() && rate > 0 &&
                 longestWait * rate * (1 + kClockTolerance) < kCounterPeriod;
    if (rate > 0 && blocksSeen > 0) {
        // Every frame the board made before the last transfer began came, was counted
        // lost, is in the FIFO, or was lost uncounted.
        const double seconds =
            std::chrono::duration<double>(lastCallStart - enabled).count() - kPacingSlack;
        const double made = seconds * rate * (1 - kClockTolerance);
        const double came = static_cast<double>(blocksSeen) * words / facts.channels;
        const double held = std::ceil(static_cast<double>(fifo.words) / facts.channels);
        const double missing = std::floor(made - came - held);
        const std::uint64_t atLeast =
            missing > 0 ? static_cast<std::uint64_t>(missing) * facts.channels : 0;
        if (atLeast > lost()) {
            countExact = false;
            Loss loss;
            loss.kind = LossKind::Shortfall;
            loss.words = atLeast - lost();
            loss.exact = false;
            loss.streamWord = streamWord;
            loss.board = number;
            losses.Add(loss, blocksSeen);
        }
    }
    if (!countExact) {
        losses.MarkInexact(LossKind::FrameGap, number);
        losses.MarkInexact(LossKind::Overflow, number);
    }
}

void StreamBoard::Check(const std::uint32_t* part, std::uint64_t block, std::uint64_t streamWord,
                        ErrorCluster* cluster, LossLog& losses) {
    if (!checked) {
        probe.insert(probe.end(), part, part + words);
        probeBlocks.emplace_back(block, streamWord);
        if (probe.size() >= kProbeFrames * facts.channels) Decide(losses);
    } else if (frames) {
        const std::uint64_t before = lost();
        frames->Feed(part, words);
        NoteGap(before, block, streamWord, losses);
    }
    // Every board is watched by its flag, whether or not its words carry counters.
    if (Tarsel_CheckInterruptStatus(number, regs::kFifoOverflowFlag, cluster) &
        regs::kFifoOverflowFlag) {
        ++overflows;
        Loss loss;
        loss.kind = LossKind::Overflow;
        loss.streamWord = streamWord;
        loss.board = number;
        losses.Add(loss, block);
    }
}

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

void PrepareAcquisition(Run& run, ScopeGuard& guard) {
    const StreamOptions& options = run.options;
    lvhost::Cluster& cluster = run.cluster;
    guard.Begin([&cluster, channel = options.dmaChannel](std::uint32_t board) {
        Tarsel_Close_DMA_Channel(board, channel, cluster);
    });
    for (const auto& b : run.boards) {
        Tarsel_Open_DMA_Channel(b.number, options.dmaChannel, 0, cluster);
        guard.Add(b.number);
        Check(cluster, "opening DMA channel " + std::to_string(options.dmaChannel) + " of board " +
                           std::to_string(b.number));
    }
    if (Tarsel_Setup_Interrupts(run.primary, run.secondary, regs::kThresholdEnable, cluster) != 0) {
        Check(cluster, "setting up the acquisition");
        throw RunFailure("setting up the acquisition failed");
    }
    Check(cluster, "setting up the acquisition");

    // One close ends all the log files: the step has one item once the first is opened.
    guard.Begin([](std::uint32_t) { Tarsel_Close_Log_File(); });
    for (const auto& path : run.logs) {
        Tarsel_Open_Log_File(path.c_str(), cluster);
        if (!run.logsOpened) guard.Add(0);
        run.logsOpened = true;
        Check(cluster, "opening log file " + path);
    }
    if (!run.logs.empty() && run.say) {
        std::fprintf(run.out, "logging to %s",
                     run.logToOutput ? "standard output" : run.logs[0].c_str());
        for (std::size_t i = 1; i < run.logs.size(); ++i) {
            std::fprintf(run.out, ", then %s", run.logs[i].c_str());
        }
        std::fprintf(run.out, "\n");
    }
    std::fflush(stdout);
}

void Stream(Run& run, ScopeGuard& guard) {
    const StreamOptions& options = run.options;
    lvhost::Cluster& cluster = run.cluster;
    Counters& counters = run.counters;
    std::vector<std::uint32_t> block(run.blockWords);
    Progress progress(IsTerminal(stderr), options.interval, run.logsMeasured ? run.logs.size() : 0);
    guard.Begin([&cluster](std::uint32_t board) { Tarsel_Disable_Input_Buffer(board, cluster); });
    run.startTime = UtcNow();
    const Clock::time_point enabling = Clock::now();
    for (const auto& b : run.boards) {
        Tarsel_Enable_Input_Buffer(b.number, cluster);
        guard.Add(b.number);
    }
    Check(cluster, "enabling the input buffer");
    // Each board has made its words since before now, and waited for its first transfer
    // since before the enabling.
    for (auto& b : run.boards) {
        b.enabled = Clock::now();
        b.lastCallStart = enabling;
    }
    const Clock::time_point start = Clock::now();
    unsigned timeouts = 0;
    Resumption resume;

    for (;;) {
        if (StopRequested() || (run.stop != nullptr && run.stop->load())) {
            run.reason = StopReason::Signal;
            run.stopSignal = StopSignalName();
            break;
        }
        if (run.blockTarget && counters.blocks >= *run.blockTarget) {
            run.reason = StopReason::Blocks;
            break;
        }
        if (!run.blockTarget &&
            Clock::now() - start >= std::chrono::duration<double>(run.seconds)) {
            run.reason = StopReason::Duration;
            break;
        }
        const Clock::time_point callStart = Clock::now();
        const std::uint32_t got = Tarsel_Wait_And_Transfer(
            static_cast<std::int32_t>(run.primary), static_cast<std::int32_t>(run.secondary),
            options.dmaChannel, options.dmaChannel, run.boards[0].words,
            run.twoBoards ? run.boards[1].words : 0, block.data(), cluster);
        if (cluster.status()) {
            if (!(options.keepGoing && got != 0 && WriterTooSlow(cluster))) {
                TransferFailed(run, got);
                break;
            }
            progress.End();
            KeepGoing(run, resume);
        }
        if (got != 0) {
            const Clock::time_point callEnd = Clock::now();
            for (auto& b : run.boards) b.Transferred(callStart, callEnd);
            timeouts = 0;
            ++counters.blocks;
            counters.words += got;
            std::uint32_t at = 0;
            for (auto& b : run.boards) {
                b.Check(block.data() + at, counters.blocks - 1,
                        counters.words - got - run.losses.gapWords() + at, cluster, run.losses);
                at += b.words;
            }
            if (run.onBlock) run.onBlock(run, block.data(), got);
            if (resume.pending && Clock::now() >= resume.nextTry) {
                progress.End();
                if (!ResumeLogging(run, resume)) break;
            }
        } else if (++timeouts >= options.stallTimeouts) {
            run.reason = StopReason::Stall;
            run.failure = "streaming: no interrupt from the board" +
                          std::string(run.twoBoards ? "s" : "") + " for " +
                          std::to_string(calls::kInterruptWaitMs / 1000 * timeouts) +
                          " s; the acquisition has stalled";
            if (counters.blocks == 0) run.failure += " (" + NoBlockCauses(run) + ")";
            break;
        }
        const Clock::time_point now = Clock::now();
        if (run.say && progress.Due(now)) {
            UpdateCounters(run, start, now);
            progress.Show(counters, now);
        }
    }
    // A board whose blocks are too short to have told by now is decided on what came.
    for (auto& b : run.boards) {
        b.Finish(run.losses, counters.words - run.losses.gapWords());
    }
    UpdateCounters(run, start, Clock::now());
    progress.End();
    if (!run.stopSignal.empty() && run.say) {
        std::fprintf(stderr,
                     "tarsel stream: %s: stopping... (once more: not waiting for the disk "
                     "writer)\n",
                     run.stopSignal.c_str());
    }
    if (counters.blocks == 0 && run.failure.empty() && run.reason == StopReason::Signal) {
        // A stream that never delivered a block has failed, however it was stopped.
        char text[160];
        std::snprintf(text, sizeof text, "streaming: %s after %.1f s, before the first block came",
                      run.stopSignal.empty() ? "stopped" : ("stopped by " + run.stopSignal).c_str(),
                      counters.seconds);
        run.failure = text;
    } else if (counters.blocks == 0 && run.failure.empty()) {
        if (run.reason == StopReason::Duration) run.reason = StopReason::Stall;
        char text[160];
        std::snprintf(text, sizeof text,
                      "streaming: no block came in %.1f s (no interrupt from the board%s); ",
                      counters.seconds, run.twoBoards ? "s" : "");
        run.failure = text + NoBlockCauses(run);
    }
}

// The order of the ending matters: no further words, the log files closed (the writer's
// last halves in them), then the DMA channels and the boards closed.
void ShutDown(Run& run, ScopeGuard& guard) {
    lvhost::Cluster& cluster = run.cluster;
    guard.UndoLast();  // the input buffers
    if (run.failure.empty()) Check(cluster, "disabling the input buffer");
    // After a too-slow report the writer is gone: what it has not written is lost.
    const bool writerGone =
        run.writerStopped ||
        (cluster.status() &&
         messages::Begins(cluster.message(), messages::CallOf(messages::kWriteTooSlow)));
    // The close saves the partly filled half too and waits a bounded time for the disk; a
    // writer still held up by the disk after it finishes the files on its own.
    guard.UndoLast();  // the log files
    // What a pipe or a device took cannot be measured.
    for (const auto& path : run.logs) {
        std::error_code error;
        if (std::filesystem::exists(path, error) &&
            !std::filesystem::is_regular_file(path, error)) {
            run.logsMeasured = false;
        }
    }
    if (!run.logs.empty() && run.logsMeasured && (run.failure.empty() || writerGone)) {
        // The files must hold every word delivered, but for the gaps logging resumed after.
        // A writer whose files stop growing is taken to be gone.
        const std::uint64_t expected = run.counters.words - run.losses.gapWords();
        const Clock::time_point deadline = Clock::now() + kWriterCatchUp;
        std::uint64_t written = WordsInFiles(run.logs);
        Clock::time_point grown = Clock::now();
        const unsigned stops = StopRequests();
        while (!writerGone && written < expected && Clock::now() < deadline &&
               Clock::now() - grown < kWriterGone && StopRequests() <= std::max(stops, 1u)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::uint64_t now = WordsInFiles(run.logs);
            if (now != written) grown = Clock::now();
            written = now;
        }
        if (written < expected) {
            Loss loss;
            loss.kind = LossKind::Unwritten;
            loss.words = expected - written;
            loss.streamWord = written;
            run.losses.Add(loss, run.counters.blocks);
        }
    }
    guard.UndoLast();  // the DMA channels
    if (run.failure.empty()) Check(cluster, "closing the DMA channels");
    guard.UndoLast();  // the boards
    if (run.failure.empty()) Check(cluster, "closing the boards");
}

}  // namespace tarsel::tool::streaming
