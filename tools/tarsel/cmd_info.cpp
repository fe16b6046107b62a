// tarsel info: what a recording holds (one log file, or the chain of files given together
// or named by its sidecar), from the headers, the lengths and the sidecar, and whether the
// frame counters of simulated boards run on without a gap, across the files too.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "logfile.h"
#include "reading.h"
#include "recording.h"
#include "stream_check.h"

namespace tarsel::tool {

namespace {

std::string Seconds(std::uint64_t frames, std::uint32_t rate) {
    if (rate == 0) return "unknown (the header records no sample rate)";
    char text[48];
    std::snprintf(text, sizeof text, "%.6f s", static_cast<double>(frames) / rate);
    return text;
}

// Whether the board's first frames carry counters that run on, as simulated boards' do.
bool HasCounters(const logfile::Chain& chain, const logfile::Layout& layout, int board) {
    const unsigned channels = layout.Channels(board);
    std::uint32_t words[3 * logfile::kMaxChannels];
    logfile::BoardReader reader(chain, layout, board, 0);
    const std::size_t n = reader.Next(words, 2 * channels + 1);
    stream::FrameChecker checker(channels);
    checker.Feed(words, n);
    return checker.ok();
}

// What the frame counters say of a board's words; nullptr for words without counters,
// which are not read through the checker at all.
std::string Verdict(const stream::FrameChecker* checker, std::uint64_t words, bool* gap) {
    if (words == 0) return "no words";
    if (checker == nullptr) return "no frame counters (not data of a simulated board)";
    if (checker->ok()) {
        return "continuous, " + std::to_string(checker->frames()) + " frames (counter " +
               std::to_string(checker->firstFrame()) + " to " +
               std::to_string(checker->lastFrame()) + ")";
    }
    *gap = true;
    return "GAP: " + checker->firstFault() + "; " + std::to_string(checker->faults()) +
           " faults, " + std::to_string(checker->missingFrames()) + " frames missing";
}

// The board's words through one checker, file after file, so that a break at a join
// between files shows as one within a file does.
stream::FrameChecker CheckBoard(const logfile::Chain& chain, const logfile::Layout& layout,
                                int board) {
    stream::FrameChecker checker(layout.Channels(board));
    logfile::BoardReader reader(chain, layout, board, 0);
    std::vector<std::uint32_t> words(1u << 16);
    while (const std::size_t n = reader.Next(words.data(), words.size())) {
        checker.Feed(words.data(), n);
    }
    return checker;
}

// The board's words checked when its first frames carry counters; nullptr otherwise.
std::unique_ptr<stream::FrameChecker> CheckIfCounted(const logfile::Chain& chain,
                                                     const logfile::Layout& layout, int board) {
    if (!HasCounters(chain, layout, board)) return nullptr;
    return std::make_unique<stream::FrameChecker>(CheckBoard(chain, layout, board));
}

std::string InputList(const std::vector<unsigned>& inputs) {
    std::string text;
    for (unsigned input : inputs) {
        if (!text.empty()) text += ',';
        text += std::to_string(input);
    }
    return text;
}

bool Describe(const OpenRecording& open) {
    const logfile::Chain& chain = open.chain();
    const logfile::Header& h = chain.header();
    const logfile::Layout& layout = open.layout;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < chain.size(); ++i) bytes += chain.file(i).bytes();
    std::printf("file:        %s\n", chain.first().path().c_str());
    if (chain.size() > 1) {
        std::printf("chain:       %zu files, one recording:\n", chain.size());
        for (std::size_t i = 0; i < chain.size(); ++i) {
            std::printf("  %s: %llu words\n", chain.file(i).path().c_str(),
                        static_cast<unsigned long long>(chain.file(i).words()));
        }
    }
    std::printf("size:        %llu bytes\n", static_cast<unsigned long long>(bytes));
    std::printf("signature:   0x%08X (Tarsel log file)\n", static_cast<unsigned>(h.signature));
    std::printf(
        "sample rate: %u S/s per channel%s\n", static_cast<unsigned>(h.sampleRate),
        h.sampleRate == 1 ? " (the board records 1 when it runs on an external clock)" : "");
    std::printf("channels:    %u\n", static_cast<unsigned>(h.channelCount));
    std::printf("bits:        %u\n", static_cast<unsigned>(h.sampleBits));
    std::printf("range:       +/-%g V (%u.%03u)\n", h.RangeVolts(),
                static_cast<unsigned>(h.rangeWhole), static_cast<unsigned>(h.rangeThousandths));
    std::printf("flags:       control bit 6 = %u, data mode bit = %u\n",
                static_cast<unsigned>(h.controlBit6), static_cast<unsigned>(h.dataModeBit));
    std::printf("words:       %llu\n", static_cast<unsigned long long>(chain.words()));

    bool gap = false;
    if (const auto& sidecar = open.source.sidecar) {
        std::printf("sidecar:     %s\n", open.source.sidecarPath.c_str());
        std::printf("started:     %s\n", sidecar->startTime.c_str());
        auto known = [](const std::string& version) {
            return version.empty() ? std::string("(unknown)") : version;
        };
        std::printf("written by:  tarsel %s, driver %s\n", known(sidecar->toolVersion).c_str(),
                    known(sidecar->driverVersion).c_str());
        if (sidecar->wordsLost) {
            const std::uint64_t lost = *sidecar->wordsLost;
            std::printf("words lost:  %llu%s\n", static_cast<unsigned long long>(lost),
                        lost != 0 ? " (counted while streaming)" : "");
            if (lost != 0) gap = true;
        } else {
            std::printf("words lost:  (not counted: the sidecar was written afterwards)\n");
        }
        if (!sidecar->losses.empty()) gap = true;
        // The frame counters repeat every 65,536 frames, so a lost whole multiple of that
        // shows only against the count of words the recording delivered.
        if (sidecar->wordsDelivered) {
            const std::uint64_t delivered = *sidecar->wordsDelivered;
            const std::uint64_t held = chain.words();
            std::printf("delivered:   %llu words%s\n", static_cast<unsigned long long>(delivered),
                        held == delivered ? ", all in the files" : "");
            if (held != delivered) {
                const bool fewer = held < delivered;
                std::printf(
                    "word check:  the files hold %llu words, %llu %s than were delivered\n",
                    static_cast<unsigned long long>(held),
                    static_cast<unsigned long long>(fewer ? delivered - held : held - delivered),
                    fewer ? "fewer" : "more");
                gap = true;
            }
        }
    }

    const std::vector<std::string> names = recording::ColumnNames(open.source, layout);
    std::printf("columns:     ");
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::printf("%s%s", i == 0 ? "" : ",", names[i].c_str());
    }
    std::printf("\n");

    if (!layout.TwoBoards()) {
        const std::uint64_t frames = logfile::BoardFrames(layout, 0, chain);
        const auto checker = CheckIfCounted(chain, layout, 0);
        std::printf("boards:      1 (%s)\n", open.layoutHow.c_str());
        std::printf("frames:      %llu\n", static_cast<unsigned long long>(frames));
        std::printf("duration:    %s\n", Seconds(frames, h.sampleRate).c_str());
        std::printf("frame check: %s\n", Verdict(checker.get(), chain.words(), &gap).c_str());
    } else {
        std::printf("boards:      2, blocks of %u + %u words (%s)\n", layout.countA, layout.countB,
                    open.layoutHow.c_str());
        for (int board = 0; board < 2; ++board) {
            const std::uint64_t frames = logfile::BoardFrames(layout, board, chain);
            const auto checker = CheckIfCounted(chain, layout, board);
            const std::vector<unsigned> inputs = recording::Inputs(open.source, board);
            std::printf("board %d:     %u channel%s%s, +/-%g V, %llu words, %llu frames, %s\n",
                        board + 1, layout.Channels(board), layout.Channels(board) == 1 ? "" : "s",
                        inputs.empty() ? "" : (" (inputs " + InputList(inputs) + ")").c_str(),
                        recording::RangeVolts(open.source, board),
                        static_cast<unsigned long long>(logfile::BoardWords(layout, board, chain)),
                        static_cast<unsigned long long>(frames),
                        Seconds(frames, h.sampleRate).c_str());
            std::printf(
                "board %d frame check: %s\n", board + 1,
                Verdict(checker.get(), logfile::BoardWords(layout, board, chain), &gap).c_str());
        }
    }
    return !gap;
}

}  // namespace

int RunInfo(const InfoOptions& options) {
    try {
        const OpenRecording open = OpenForReading(options.files, options.layout, "info");
        return Describe(open) || !options.check ? kExitOk : kExitFailure;
    } catch (const std::exception& e) {
        return CommandFailed("info", e);
    }
}

}  // namespace tarsel::tool
