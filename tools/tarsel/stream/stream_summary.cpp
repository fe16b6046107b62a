// tarsel stream after the last close: the losses put in words, the summary, the sidecar of
// the recording and the final message.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/exit_status.h"
#include "readers/sidecar.h"
#include "stream/stream_run.h"

namespace tarsel::tool::streaming {

namespace {

std::string Describe(const Run& run) {
    switch (run.reason) {
        case StopReason::Duration:
            return "duration reached";
        case StopReason::Blocks:
            return run.options.samples ? "sample count reached" : "block count reached";
        case StopReason::Signal:
            if (run.stopSignal == "SIGINT") return "stopped by Ctrl-C (SIGINT)";
            return run.stopSignal.empty() ? "stopped" : "stopped by " + run.stopSignal;
        case StopReason::Stall:
            return "stalled";
        case StopReason::Failure:
            return "stopped by an error";
    }
    return "";
}

const char* KindName(LossKind kind) {
    switch (kind) {
        case LossKind::Overflow:
            return sidecar::kLossOverflow;
        case LossKind::FrameGap:
            return sidecar::kLossFrameGap;
        case LossKind::DriverReport:
            return sidecar::kLossDriverReport;
        case LossKind::Unwritten:
            return sidecar::kLossUnwritten;
        case LossKind::Gap:
            return sidecar::kLossGap;
        case LossKind::Shortfall:
            return sidecar::kLossShortfall;
    }
    return "";
}

// One board's share of the losses: the words its frame counters show missing, those the time
// shows it made and that never came, and its overflow flag. Empty when it lost nothing.
std::string BoardLossText(const StreamBoard& b, const LossLog& losses) {
    const std::uint64_t counted = losses.WordsOf(LossKind::FrameGap, b.number);
    const std::uint64_t shortfall = losses.WordsOf(LossKind::Shortfall, b.number);
    if (counted == 0 && shortfall == 0 && b.overflows == 0) return {};
    std::string part = "board " + std::to_string(b.number) + ": ";
    if (counted > 0) {
        part += (b.countExact ? "" : "at least ") + std::to_string(counted) +
                " by its frame counters, ";
    }
    if (shortfall > 0) {
        part += "at least " + std::to_string(shortfall) + (counted > 0 ? " more" : "") +
                " from the time (the board made that many more words before the last "
                "transfer than came, were counted and fit in its FIFO), ";
    }
    if (b.overflows > 0) {
        part += "its buffer overflowed (flagged after " + std::to_string(b.overflows) + " block" +
                (b.overflows == 1 ? "" : "s") + ")";
        if (!b.counters) {
            part += "; its words carry no frame counters, so how many is not known";
        } else if (counted == 0) {
            part += " although the words kept show no gap";
        }
    } else {
        part.resize(part.size() - 2);
    }
    if (b.counters && !b.countExact && counted > 0) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "; up to %.0f ms went by between two transfers, time for a gap to "
                      "hide whole turns of the counters' 65,536 frames",
                      b.longestWait * 1e3);
        part += text;
    }
    return part;
}

// Loss is failure: words counted lost, an overflow the board flagged (also where the
// counters show no gap in the words kept: it lost words after them, or a gap of whole
// counter turns, or its words carry no counters), a transfer that failed, a gap between
// files. Where a count is only a lower bound, it says "at least". Empty when nothing was
// lost.
std::string LossText(const Run& run) {
    const LossLog& losses = run.losses;
    if (losses.empty()) return {};
    std::string parts;
    auto add = [&parts](const std::string& part) { parts += (parts.empty() ? "" : "; ") + part; };
    for (const auto& b : run.boards) {
        if (std::string part = BoardLossText(b, losses); !part.empty()) add(part);
    }
    const std::uint64_t inTransfers = losses.WordsOf(LossKind::DriverReport);
    if (inTransfers > 0) add(std::to_string(inTransfers) + " in a block whose transfer failed");
    if (const std::size_t gaps = losses.CountOf(LossKind::Gap); gaps > 0) {
        bool measured = true;
        for (const Loss& loss : losses.entries()) {
            if (loss.kind == LossKind::Gap) measured = measured && loss.exact;
        }
        const std::uint64_t words = losses.WordsOf(LossKind::Gap);
        add((measured    ? std::to_string(words)
             : words > 0 ? "at least " + std::to_string(words)
                         : "an unknown number") +
            " in " + std::to_string(gaps) + " gap" + (gaps == 1 ? "" : "s") +
            " before logging resumed in the next file" +
            (measured ? "" : " (a file before it is not one whose length can be measured)"));
    }
    if (const std::uint64_t unwritten = losses.WordsOf(LossKind::Unwritten); unwritten > 0) {
        add(std::to_string(unwritten) + " handed over but not in the log files");
    }
    if (parts.empty()) {
        // A report that may have cost words, and nothing else seen: the report is the loss.
        for (const Loss& loss : losses.entries()) {
            if (loss.kind == LossKind::DriverReport) {
                add("the driver reported " + FormatReport(loss.message, loss.code.value_or(0)));
                break;
            }
        }
    }
    const std::uint64_t lost = losses.words();
    std::string total;
    if (losses.exact()) {
        total = lost > 0 ? std::to_string(lost) + " words lost" : "words lost";
    } else {
        total = lost > 0 ? "at least " + std::to_string(lost) + " words lost"
                         : "an unknown number of words lost";
    }
    return total + " (" + parts + ")";
}

void PrintSummary(Run& run, const std::string& lossText) {
    Counters& counters = run.counters;
    const std::vector<StreamBoard>& boards = run.boards;
    counters.written =
        run.blockWords == 0 ? 0 : WordsInFiles(run.logs, &counters.fileBytes) / run.blockWords;
    std::fprintf(run.out, "%s after %.2f s\n", Describe(run).c_str(), counters.seconds);
    std::fprintf(run.out, "blocks: %llu of %u words",
                 static_cast<unsigned long long>(counters.blocks), run.blockWords);
    if (run.twoBoards) std::fprintf(run.out, " (%u + %u)", boards[0].words, boards[1].words);
    std::fprintf(
        run.out, "\nwords: %llu (%s), %.2f MB/s\n", static_cast<unsigned long long>(counters.words),
        Megabytes(static_cast<double>(counters.words) * 4.0).c_str(),
        counters.seconds > 0 ? static_cast<double>(counters.words) * 4.0 / counters.seconds / 1e6
                             : 0.0);
    if (!lossText.empty()) {
        std::fprintf(run.out, "lost: %s\n", lossText.c_str());
    } else {
        std::string unchecked;
        for (const auto& b : boards) {
            // Appended piece by piece: GCC 12 takes " " + std::string for an overlapping
            // copy when it inlines it here (-Wrestrict).
            if (!b.counters) unchecked.append(" ").append(std::to_string(b.number));
        }
        std::fprintf(run.out, "lost: none%s\n",
                     unchecked.empty() ? " (frame counters and overflow flag checked)"
                                       : (" (overflow flag checked; the words of board" +
                                          unchecked + " carry no frame counters to check)")
                                             .c_str());
    }
    if (run.logs.empty()) {
        std::fprintf(run.out, "halves: none handed over (no log file)\n");
        return;
    }
    if (!run.logsMeasured) {
        std::fprintf(run.out,
                     "halves: %llu handed over (%s not a file: what reached it cannot be "
                     "measured)\n",
                     static_cast<unsigned long long>(counters.handed),
                     run.logToOutput ? "standard output is" : "a log file is");
    } else {
        std::fprintf(run.out, "halves: %llu handed over, %llu written\n",
                     static_cast<unsigned long long>(counters.handed),
                     static_cast<unsigned long long>(counters.written));
        for (const auto& path : run.logs) {
            std::uint64_t bytes = 0;
            const std::uint64_t words = WordsInFiles({path}, &bytes);
            std::fprintf(run.out, "log file %s: %llu bytes, %llu words\n",
                         run.logToOutput ? "on standard output" : path.c_str(),
                         static_cast<unsigned long long>(bytes),
                         static_cast<unsigned long long>(words));
        }
    }
    if (run.twoBoards) {
        std::fprintf(run.out, "layout: blocks of %u + %u words\n", boards[0].words,
                     boards[1].words);
    }
}

// A log file named relative to the sidecar's folder, as the sidecar lists it.
std::string NameIn(const std::filesystem::path& folder, const std::string& path) {
    namespace fs = std::filesystem;
    return fs::absolute(fs::path(path)).lexically_normal().lexically_relative(folder).string();
}

// What the stream was asked for when a signal stopped it.
sidecar::Interruption InterruptionOf(const Run& run) {
    sidecar::Interruption interruption;
    interruption.signal = run.stopSignal;
    const StreamOptions& options = run.options;
    if (options.samples) {
        interruption.requested = "samples";
        interruption.amount = static_cast<double>(*options.samples);
    } else if (options.blocks) {
        interruption.requested = "blocks";
        interruption.amount = static_cast<double>(*options.blocks);
    } else {
        interruption.requested = "seconds";
        interruption.amount = run.seconds;
    }
    return interruption;
}

// One loss of the run as the sidecar lists it: its board by its place in the recording, its
// file by its place among the files the sidecar lists (empty files are left out).
sidecar::Loss SidecarLoss(const Loss& loss, const Run& run, const std::filesystem::path& folder,
                          const std::vector<std::string>& files) {
    sidecar::Loss entry;
    entry.kind = KindName(loss.kind);
    entry.words = loss.words;
    entry.wordsKnown = loss.exact;
    entry.streamWord = loss.streamWord;
    entry.time = loss.time;
    for (std::size_t i = 0; i < run.boards.size(); ++i) {
        if (loss.board != 0 && run.boards[i].number == loss.board) {
            entry.board = static_cast<int>(i + 1);
        }
    }
    if (loss.fileIndex) {
        const std::string name = NameIn(folder, run.logs[*loss.fileIndex]);
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (files[i] == name) entry.fileIndex = static_cast<std::uint32_t>(i);
        }
    }
    if (!loss.message.empty()) entry.message = loss.message;
    entry.code = loss.code;
    return entry;
}

// The sidecar of the recording: the files of the chain that hold samples (the first one
// always), named relative to the sidecar's folder.
sidecar::Recording DescribeRecording(const Run& run) {
    namespace fs = std::filesystem;
    const std::vector<std::string>& logs = run.logs;
    sidecar::Recording recording;
    for (const auto& b : run.boards) {
        sidecar::Board board;
        board.number = static_cast<int>(b.number);
        board.subsystemId = b.listed.subsystemId;
        board.model = b.listed.model;
        board.inputs = b.facts.inputs;
        board.rangeVolts = b.facts.range;
        board.sampleRate = b.facts.rate;
        board.blockWords = b.words;
        recording.boards.push_back(board);
    }
    const fs::path folder = fs::absolute(fs::path(logs.front())).lexically_normal().parent_path();
    for (std::size_t i = 0; i < logs.size(); ++i) {
        if (i > 0 && WordsInFiles({logs[i]}) == 0) continue;
        recording.files.push_back(NameIn(folder, logs[i]));
    }
    recording.startTime = run.startTime;
    recording.toolVersion = TARSEL_VERSION;
    recording.driverVersion = TARSEL_DRIVER_VERSION;
    if (!run.stopSignal.empty()) recording.interrupted = InterruptionOf(run);
    if (run.losses.exact()) {
        recording.wordsLost = run.losses.words();
    } else {
        recording.wordsLost = std::nullopt;
        recording.wordsLostAtLeast = run.losses.words();
    }
    // The words the chain must hold: every word delivered, but for those of the gaps.
    recording.wordsDelivered = run.counters.words - run.losses.gapWords();
    for (const Loss& loss : run.losses.entries()) {
        recording.losses.push_back(SidecarLoss(loss, run, folder, recording.files));
    }
    return recording;
}

}  // namespace

namespace {

// The sidecar goes beside the first log file of a chain that holds a file: a stream into a
// pipe or a device alone has none.
bool HasSidecar(const Run& run) {
    if (!run.logsOpened || run.logToOutput) return false;
    for (const auto& path : run.logs) {
        std::error_code error;
        if (std::filesystem::is_regular_file(path, error)) return true;
    }
    return false;
}

}  // namespace

void StartSidecar(Run& run) {
    if (!HasSidecar(run)) return;
    run.startTime = UtcNow();
    sidecar::Recording recording = DescribeRecording(run);
    recording.inProgress = true;
    recording.wordsLost = std::nullopt;
    recording.wordsDelivered = std::nullopt;
    recording.losses.clear();
    try {
        sidecar::Write(run.logs.front(), recording);
    } catch (const std::runtime_error& e) {
        throw RunFailure(std::string(e.what()) +
                         "; not streaming into a recording that could not say what it holds");
    }
}

namespace {

// The sidecar completed, its run in progress no more. A run that holds no word says why in
// it; where that sidecar cannot be written, the files holding no word are removed, so that
// no file is left that says nothing of itself.
void CompleteSidecar(Run& run) {
    if (!HasSidecar(run)) return;
    const std::string& first = run.logs.front();
    sidecar::Recording recording = DescribeRecording(run);
    if (!run.failure.empty()) recording.failure = run.failure;
    try {
        sidecar::Write(first, recording);
        run.sidecarPath = sidecar::PathFor(first);
        return;
    } catch (const std::runtime_error& e) {
        run.sidecarError = e.what();
    }
    if (WordsInFiles(run.logs) != 0) {
        // The sidecar written at the start stays: it says the run did not finish.
        run.sidecarError +=
            " (the one written at the start stays, saying that the run did not "
            "finish, so 'tarsel info --check' fails on the recording)";
        return;
    }
    std::error_code error;
    for (const auto& path : run.logs) {
        if (std::filesystem::is_regular_file(path, error)) std::filesystem::remove(path, error);
    }
    std::filesystem::remove(sidecar::PathFor(first), error);
    run.sidecarError += " (the log files, which hold no word, are removed)";
}

}  // namespace

std::string Conclude(Run& run) {
    CompleteSidecar(run);
    std::string text = run.failure.empty() ? LossText(run) : run.failure;
    if (!run.sidecarError.empty()) text += (text.empty() ? "" : "; ") + run.sidecarError;
    return text;
}

int Summarise(Run& run) {
    const std::string lossText = LossText(run);
    const bool summary = run.say && (run.counters.blocks > 0 || run.reason != StopReason::Failure);
    if (summary) PrintSummary(run, lossText);
    Conclude(run);
    if (run.say && !run.sidecarPath.empty())
        std::fprintf(run.out, "sidecar: %s\n", run.sidecarPath.c_str());
    if (summary && !run.sidecarError.empty()) {
        std::fprintf(run.out, "sidecar: NOT WRITTEN: %s\n", run.sidecarError.c_str());
    }
    std::fflush(stdout);
    // Each failure its own message: the run's, the losses, the sidecar's.
    bool failed = false;
    const std::string* const texts[] = {&run.failure, &lossText, &run.sidecarError};
    for (const std::string* text : texts) {
        if (text->empty() || (text == &lossText && *text == run.failure)) continue;
        std::fprintf(stderr, "tarsel stream: %s\n", text->c_str());
        failed = true;
    }
    return failed ? kExitFailure : kExitOk;
}

}  // namespace tarsel::tool::streaming
