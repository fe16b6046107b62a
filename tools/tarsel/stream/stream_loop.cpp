// tarsel stream from the DMA channels to the last close: the acquisition prepared, the
// input buffers enabled, block after block transferred and handed to the board checks
// (board_checks.cpp), the progress line (progress_line.cpp) and --keep-going
// (keep_going.cpp), and the ending in the order the driver needs it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/system.h"
#include "common/call_results.h"
#include "common/messages.h"
#include "common/register_map.h"
#include "stream/progress_line.h"
#include "stream/stream_run.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::tool::streaming {

namespace {

// Time the writer gets to save the halves handed over last before the files are closed.
constexpr auto kWriterCatchUp = std::chrono::seconds(10);
constexpr auto kWriterGone = std::chrono::seconds(5);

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

// The input buffers enabled: from here on the boards make words. Each board has made its
// words since before now, and waited for its first transfer since before the enabling.
void EnableInputs(Run& run, ScopeGuard& guard) {
    lvhost::Cluster& cluster = run.cluster;
    guard.Begin([&cluster](std::uint32_t board) { Tarsel_Disable_Input_Buffer(board, cluster); });
    run.startTime = UtcNow();
    const Clock::time_point enabling = Clock::now();
    for (const auto& b : run.boards) {
        Tarsel_Enable_Input_Buffer(b.number, cluster);
        guard.Add(b.number);
    }
    Check(cluster, "enabling the input buffer");
    for (auto& b : run.boards) {
        b.enabled = Clock::now();
        b.lastCallStart = enabling;
    }
}

// Whether the stream stops before its next transfer, with the reason in `run`: a signal or
// the caller's stop, the blocks asked for, or the time asked for.
bool StopDue(Run& run, Clock::time_point start) {
    if (StopRequested() || (run.stop != nullptr && run.stop->load())) {
        run.reason = StopReason::Signal;
        run.stopSignal = StopSignalName();
        return true;
    }
    if (run.blockTarget && run.counters.blocks >= *run.blockTarget) {
        run.reason = StopReason::Blocks;
        return true;
    }
    if (!run.blockTarget && Clock::now() - start >= std::chrono::duration<double>(run.seconds)) {
        run.reason = StopReason::Duration;
        return true;
    }
    return false;
}

// One block of every board moved into `block`: the words that came, 0 when the wait for
// the interrupt timed out.
std::uint32_t Transfer(Run& run, std::uint32_t* block) {
    return Tarsel_Wait_And_Transfer(
        static_cast<std::int32_t>(run.primary), static_cast<std::int32_t>(run.secondary),
        run.options.dmaChannel, run.options.dmaChannel, run.boards[0].words,
        run.twoBoards ? run.boards[1].words : 0, block, run.cluster);
}

// A block that came: its call's times given to the boards, counted, each board's part
// checked at its place in the stream, and the whole handed to the caller's hook.
void BlockCame(Run& run, const std::uint32_t* block, std::uint32_t got,
               Clock::time_point callStart) {
    Counters& counters = run.counters;
    const Clock::time_point callEnd = Clock::now();
    for (auto& b : run.boards) b.Transferred(callStart, callEnd);
    ++counters.blocks;
    counters.words += got;
    std::uint32_t at = 0;
    for (auto& b : run.boards) {
        b.Check(block + at, counters.blocks - 1, counters.words - got - run.losses.gapWords() + at,
                run.cluster, run.losses);
        at += b.words;
    }
    if (run.onBlock) run.onBlock(run, block, got);
}

// The boards gave no interrupt for `timeouts` waits in a row.
void Stalled(Run& run, unsigned timeouts) {
    run.reason = StopReason::Stall;
    run.failure = "streaming: no interrupt from the board" + std::string(run.twoBoards ? "s" : "") +
                  " for " + std::to_string(calls::kInterruptWaitMs / 1000 * timeouts) +
                  " s; the acquisition has stalled";
    if (run.counters.blocks == 0) run.failure += " (" + NoBlockCauses(run) + ")";
}

// After the last transfer: the boards decided, the counters final, the progress line ended,
// and a stream that never delivered a block failed, however it was stopped.
void EndLoop(Run& run, Clock::time_point start, Progress& progress) {
    Counters& counters = run.counters;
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

}  // namespace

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
    std::vector<std::uint32_t> block(run.blockWords);
    Progress progress(IsTerminal(stderr), options.interval, run.logsMeasured ? run.logs.size() : 0);
    EnableInputs(run, guard);
    const Clock::time_point start = Clock::now();
    unsigned timeouts = 0;
    Resumption resume;
    while (!StopDue(run, start)) {
        const Clock::time_point callStart = Clock::now();
        const std::uint32_t got = Transfer(run, block.data());
        if (cluster.status()) {
            // A report ends the stream, but for a too-slow writer under --keep-going: that
            // block came, and logging goes on in the next file.
            if (!(options.keepGoing && got != 0 && WriterTooSlow(cluster))) {
                TransferFailed(run, got);
                break;
            }
            progress.End();
            KeepGoing(run, resume);
        }
        if (got != 0) {
            BlockCame(run, block.data(), got, callStart);
            timeouts = 0;
            if (resume.pending && Clock::now() >= resume.nextTry) {
                progress.End();
                if (!ResumeLogging(run, resume)) break;
            }
        } else if (++timeouts >= options.stallTimeouts) {
            Stalled(run, timeouts);
            break;
        }
        const Clock::time_point now = Clock::now();
        if (run.say && progress.Due(now)) {
            UpdateCounters(run, start, now);
            progress.Show(run.counters, now);
        }
    }
    EndLoop(run, start, progress);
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
