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
// Boards whose words carry frame counters (the simulated ones) raise the request flag of
// source 1 when their FIFO overflows.
constexpr std::uint32_t kOverflowFlag = 1u << 17;
constexpr auto kLiveRefresh = std::chrono::milliseconds(200);
// Time the writer gets to save the halves handed over last before the files are closed.
constexpr auto kWriterCatchUp = std::chrono::seconds(10);
constexpr auto kWriterGone = std::chrono::seconds(5);

// Whether a board's first block looks like words with frame counters: runs of one counter
// value, one word per channel, counting up. Words of a board without counters break that
// rule at nearly every word.
bool HasFrameCounters(const std::uint32_t* words, std::size_t count, unsigned channels) {
    stream::FrameChecker checker(channels);
    checker.Feed(words, count);
    return checker.frames() >= 2 && checker.faults() * 8 < checker.frames();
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

// The counters as the progress line and the summary show them, at `now`.
void UpdateCounters(Run& run, Clock::time_point start, Clock::time_point now) {
    Counters& counters = run.counters;
    counters.seconds = std::chrono::duration<double>(now - start).count();
    counters.handed = run.options.logs.empty() ? 0 : counters.blocks;
    counters.written = WordsInFiles(run.options.logs, &counters.fileBytes) / run.blockWords;
    counters.lost = run.lostInTransfers;
    for (const auto& b : run.boards) counters.lost += b.lost();
}

// One transfer that reported: the words of a failed DMA are lost; the block, when words
// came, is counted as the others are.
void TransferFailed(Run& run, std::uint32_t got) {
    const lvhost::Cluster& cluster = run.cluster;
    // A failed transfer's block is zeros, not samples: its words are lost.
    if (got != 0 && cluster.message().rfind("DMA Transfer", 0) == 0) {
        run.lostInTransfers += got;
        run.failure = "streaming: " + FormatReport(cluster.message(), cluster.code()) +
                      " (a block larger than the board's FIFO cannot be moved: try a "
                      "smaller --block)";
    } else {
        run.failure = "streaming: " + FormatReport(cluster.message(), cluster.code());
    }
    if (got != 0) {
        ++run.counters.blocks;
        run.counters.words += got;
    }
}

}  // namespace

void LossCounter::Feed(const std::uint32_t* words, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t frame = stream::FrameOf(words[i]);
        if (!started_) {
            started_ = true;
            frame_ = frame;
            run_ = 1;
            continue;
        }
        if (frame == frame_) {
            ++run_;
            continue;
        }
        if (!firstFrame_ && run_ < channels_) lost_ += channels_ - run_;
        lost_ += static_cast<std::uint16_t>(frame - frame_ - 1) * std::uint64_t{channels_};
        frame_ = frame;
        run_ = 1;
        firstFrame_ = false;
    }
}

void StreamBoard::Check(const std::uint32_t* part, ErrorCluster* cluster) {
    if (!checked) {
        checked = true;
        counters = HasFrameCounters(part, words, facts.channels);
        if (counters) loss.emplace(facts.channels);
    }
    if (!counters) return;
    loss->Feed(part, words);
    if (Tarsel_CheckInterruptStatus(number, kOverflowFlag, cluster) & kOverflowFlag) {
        ++overflows;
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
                b.Check(block.data() + at, cluster);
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
    UpdateCounters(run, start, Clock::now());
    progress.End();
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
        // A writer whose files stop growing is taken to be gone.
        const std::uint64_t blocks = run.counters.blocks;
        const std::uint32_t blockWords = run.blockWords;
        const Clock::time_point deadline = Clock::now() + kWriterCatchUp;
        std::uint64_t written = WordsInFiles(options.logs);
        Clock::time_point grown = Clock::now();
        while (!writerGone && written / blockWords < blocks && Clock::now() < deadline &&
               Clock::now() - grown < kWriterGone) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::uint64_t now = WordsInFiles(options.logs);
            if (now != written) grown = Clock::now();
            written = now;
        }
        if (written / blockWords < blocks) {
            run.lostInFiles = (blocks - written / blockWords) * blockWords;
        }
    }
    guard.UndoLast();  // the DMA channels
    if (run.failure.empty()) Check(cluster, "closing the DMA channels");
    guard.UndoLast();  // the boards
    if (run.failure.empty()) Check(cluster, "closing the boards");
}

}  // namespace tarsel::tool::streaming
