// tarsel stream from the DMA channels to the last close: the acquisition prepared, the
// input buffers enabled, block after block transferred and checked, and the ending in the
// order the driver needs it.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "stream_check.h"
#include "stream_run.h"
#include "system.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::tool::streaming {

namespace {

// The board's buffer-threshold interrupt: enable bit 0.
constexpr std::uint32_t kThresholdSource = 0x0001;
// The request flag of source 1, which the board raises when its FIFO overflows (the board
// sets it without its enable, so the setup leaves the source out).
constexpr std::uint32_t kOverflowFlag = 1u << 17;
constexpr auto kLiveRefresh = std::chrono::milliseconds(200);
// Time the writer gets to save the halves handed over last before the files are closed.
constexpr auto kWriterCatchUp = std::chrono::seconds(10);
constexpr auto kWriterGone = std::chrono::seconds(5);

// Frames a board's first words must hold before the tool decides whether they carry
// frame counters.
constexpr std::size_t kProbeFrames = 32;

// Whether a board's first words look like words with frame counters: runs of one counter
// value, one word per channel, each run's value ahead of the one before (by one, or by
// more where the FIFO lost frames). Words of a board without counters break that rule at
// nearly every word: their upper bits stay the same for long runs, change with every
// word, or jump at random.
bool HasFrameCounters(const std::vector<std::uint32_t>& words, unsigned channels) {
    std::size_t runs = 0;
    std::size_t good = 0;
    std::size_t i = 0;
    std::uint16_t previous = 0;
    while (i < words.size()) {
        const std::uint16_t frame = stream::FrameOf(words[i]);
        std::size_t end = i + 1;
        while (end < words.size() && stream::FrameOf(words[end]) == frame) ++end;
        if (end == words.size() && runs > 0) break;  // the last run may be cut short
        const auto ahead = static_cast<std::uint16_t>(frame - previous);
        if (end - i == channels && (runs == 0 || (ahead != 0 && ahead < 0x8000))) ++good;
        previous = frame;
        ++runs;
        i = end;
    }
    return runs >= 3 && good * 8 >= runs * 7;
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
        char text[320];
        const double rate =
            c.seconds > 0 ? static_cast<double>(c.words) * 4.0 / c.seconds / 1e6 : 0;
        int used = std::snprintf(text, sizeof text, "%7.1f s  %llu words  %.2f MB/s", c.seconds,
                                 static_cast<unsigned long long>(c.words), rate);
        if (c.lost > 0) {
            used += std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used),
                                  "  LOST %llu words", static_cast<unsigned long long>(c.lost));
        }
        if (files_ > 0) {
            std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used),
                          "  halves %llu handed over, %llu written  %zu file%s %s",
                          static_cast<unsigned long long>(c.handed),
                          static_cast<unsigned long long>(c.written), files_,
                          files_ == 1 ? "" : "s",
                          Megabytes(static_cast<double>(c.fileBytes)).c_str());
        }
        if (live_) {
            std::fprintf(stderr, "\r%s\033[K", text);
            shown_ = true;
        } else {
            std::fprintf(stderr, "%s\n", text);
        }
        std::fflush(stderr);
    }
    void End() {
        if (live_ && shown_) std::fputc('\n', stderr);
        shown_ = false;
    }

private:
    bool live_;
    double interval_;
    std::size_t files_;
    bool shown_ = false;
    Clock::time_point last_;
};

// The counters as the progress line and the summary show them, at `now`.
void UpdateCounters(Run& run, Clock::time_point start, Clock::time_point now) {
    Counters& counters = run.counters;
    counters.seconds = std::chrono::duration<double>(now - start).count();
    counters.handed = run.options.logs.empty() ? 0 : counters.blocks;
    counters.written = WordsInFiles(run.options.logs, &counters.fileBytes) / run.blockWords;
    counters.lost = run.losses.words();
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
    if (got != 0 && cluster.message().rfind("DMA Transfer", 0) == 0) {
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

}  // namespace

std::string UtcNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void LossLog::Add(Loss loss, std::uint64_t block) {
    words_ += loss.words;
    if (loss.kind == LossKind::Gap) gapWords_ += loss.words;
    auto same = [&loss](const Loss& entry) {
        return entry.kind == loss.kind && entry.board == loss.board &&
               entry.message == loss.message && entry.code == loss.code &&
               entry.fileIndex == loss.fileIndex;
    };
    for (std::size_t i = entries_.size(); i-- > 0;) {
        if (!same(entries_[i])) continue;
        // The latest entry of its kind: extended by a loss in the same or the next block,
        // or by any once the list is full.
        if (entries_.size() >= kMaxEntries || block <= lastBlocks_[i] + 1) {
            entries_[i].words += loss.words;
            lastBlocks_[i] = block;
            return;
        }
        break;
    }
    if (loss.time.empty()) loss.time = UtcNow();
    entries_.push_back(std::move(loss));
    lastBlocks_.push_back(block);
}

std::uint64_t LossLog::WordsOf(LossKind kind, std::uint32_t board) const {
    std::uint64_t words = 0;
    for (const Loss& loss : entries_) {
        if (loss.kind == kind && (board == 0 || loss.board == board)) words += loss.words;
    }
    return words;
}

std::size_t LossLog::CountOf(LossKind kind, std::uint32_t board) const {
    std::size_t count = 0;
    for (const Loss& loss : entries_) {
        if (loss.kind == kind && (board == 0 || loss.board == board)) ++count;
    }
    return count;
}

std::uint64_t StreamBoard::lost() const {
    return frames ? frames->missingFrames() * facts.channels + frames->missingWords() : 0;
}

// Decides from the probe, then feeds it to the counters' checker block by block, so that
// each gap is placed in the block it came in.
void StreamBoard::Decide(LossLog& losses) {
    checked = true;
    counters = HasFrameCounters(probe, facts.channels);
    if (counters) {
        frames.emplace(facts.channels);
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

void StreamBoard::Finish(LossLog& losses) {
    if (!checked && !probe.empty()) Decide(losses);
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
    if (Tarsel_CheckInterruptStatus(number, kOverflowFlag, cluster) & kOverflowFlag) {
        ++overflows;
        Loss loss;
        loss.kind = LossKind::Overflow;
        loss.streamWord = streamWord;
        loss.board = number;
        losses.Add(loss, block);
    }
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
    if (Tarsel_Setup_Interrupts(run.primary, run.secondary, kThresholdSource, cluster) != 0) {
        Check(cluster, "setting up the acquisition");
        throw RunFailure("setting up the acquisition failed");
    }
    Check(cluster, "setting up the acquisition");

    // One close ends all the log files: the step has one item once the first is opened.
    guard.Begin([](std::uint32_t) { Tarsel_Close_Log_File(); });
    for (const auto& path : options.logs) {
        Tarsel_Open_Log_File(path.c_str(), cluster);
        if (!run.logsOpened) guard.Add(0);
        run.logsOpened = true;
        Check(cluster, "opening log file " + path);
    }
    if (!options.logs.empty() && run.say) {
        std::printf("logging to %s", options.logs[0].c_str());
        for (std::size_t i = 1; i < options.logs.size(); ++i) {
            std::printf(", then %s", options.logs[i].c_str());
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

void Stream(Run& run, ScopeGuard& guard) {
    const StreamOptions& options = run.options;
    lvhost::Cluster& cluster = run.cluster;
    Counters& counters = run.counters;
    std::vector<std::uint32_t> block(run.blockWords);
    Progress progress(IsTerminal(stderr), options.interval, options.logs.size());
    guard.Begin([&cluster](std::uint32_t board) { Tarsel_Disable_Input_Buffer(board, cluster); });
    run.startTime = UtcNow();
    for (const auto& b : run.boards) {
        Tarsel_Enable_Input_Buffer(b.number, cluster);
        guard.Add(b.number);
    }
    Check(cluster, "enabling the input buffer");
    const Clock::time_point start = Clock::now();
    unsigned timeouts = 0;

    for (;;) {
        if (StopRequested() || (run.stop != nullptr && run.stop->load())) {
            run.reason = StopReason::Signal;
            break;
        }
        if (options.blocks && counters.blocks >= *options.blocks) {
            run.reason = StopReason::Blocks;
            break;
        }
        if (!options.blocks && Clock::now() - start >= std::chrono::duration<double>(run.seconds)) {
            run.reason = StopReason::Duration;
            break;
        }
        const std::uint32_t got = Tarsel_Wait_And_Transfer(
            static_cast<std::int32_t>(run.primary), static_cast<std::int32_t>(run.secondary),
            options.dmaChannel, options.dmaChannel, run.boards[0].words,
            run.twoBoards ? run.boards[1].words : 0, block.data(), cluster);
        if (cluster.status()) {
            TransferFailed(run, got);
            break;
        }
        if (got != 0) {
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
        } else if (++timeouts >= options.stallTimeouts) {
            run.reason = StopReason::Stall;
            run.failure = "streaming: no interrupt from the board" +
                          std::string(run.twoBoards ? "s" : "") + " for " +
                          std::to_string(5 * timeouts) + " s; the acquisition has stalled";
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
        b.Finish(run.losses);
    }
    UpdateCounters(run, start, Clock::now());
    progress.End();
    if (counters.blocks == 0 && run.failure.empty()) {
        // A stream that never delivered a block has failed, however it was stopped.
        if (run.reason == StopReason::Duration) run.reason = StopReason::Stall;
        char text[160];
        std::snprintf(text, sizeof text,
                      "streaming: no block came in %.1f s (no interrupt from the board%s)",
                      counters.seconds, run.twoBoards ? "s" : "");
        run.failure = text;
    }
}

// The order of the ending matters: no further words, the log files closed (the writer's
// last halves in them), then the DMA channels and the boards closed.
void ShutDown(Run& run, ScopeGuard& guard) {
    const StreamOptions& options = run.options;
    lvhost::Cluster& cluster = run.cluster;
    guard.UndoLast();  // the input buffers
    if (run.failure.empty()) Check(cluster, "disabling the input buffer");
    // After a too-slow report the writer is gone: what it has not written is lost.
    const bool writerGone = cluster.status() && cluster.message().rfind("Wait & Xfer", 0) == 0;
    // The close saves the partly filled half too and waits a bounded time for the disk; a
    // writer still held up by the disk after it finishes the files on its own.
    guard.UndoLast();  // the log files
    if (!options.logs.empty() && (run.failure.empty() || writerGone)) {
        // The files must hold every word delivered, but for the gaps logging resumed after.
        // A writer whose files stop growing is taken to be gone.
        const std::uint64_t expected = run.counters.words - run.losses.gapWords();
        const Clock::time_point deadline = Clock::now() + kWriterCatchUp;
        std::uint64_t written = WordsInFiles(options.logs);
        Clock::time_point grown = Clock::now();
        while (!writerGone && written < expected && Clock::now() < deadline &&
               Clock::now() - grown < kWriterGone) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::uint64_t now = WordsInFiles(options.logs);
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
