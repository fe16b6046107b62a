// tarsel info: what a log file holds, from its header and its length, and whether the
// frame counters of simulated boards run on without a gap.
#include <cstdio>
#include <string>

#include "commands.h"
#include "logfile.h"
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
bool HasCounters(const logfile::LogFile& file, const logfile::Layout& layout, int board) {
    const unsigned channels = layout.Channels(board);
    std::uint32_t words[3 * logfile::kMaxChannels];
    logfile::BoardReader reader(file, layout, board, 0);
    const std::size_t n = reader.Next(words, 2 * channels + 1);
    stream::FrameChecker checker(channels);
    checker.Feed(words, n);
    return checker.ok();
}

std::string Verdict(const stream::FrameChecker& checker, bool counters, bool* gap) {
    if (checker.words() == 0) return "no words";
    if (checker.ok()) {
        return "continuous, " + std::to_string(checker.frames()) + " frames (counter " +
               std::to_string(checker.firstFrame()) + " to " + std::to_string(checker.lastFrame()) +
               ")";
    }
    if (!counters) return "no frame counters (not data of a simulated board)";
    *gap = true;
    return "GAP: " + checker.firstFault() + "; " + std::to_string(checker.faults()) + " faults, " +
           std::to_string(checker.missingFrames()) + " frames missing";
}

bool Describe(const std::string& path, const InfoOptions& options) {
    const logfile::LogFile file(path);
    const logfile::Header& h = file.header();
    std::printf("file:        %s\n", path.c_str());
    std::printf("size:        %llu bytes\n", static_cast<unsigned long long>(file.bytes()));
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
    std::printf("words:       %llu\n", static_cast<unsigned long long>(file.words()));

    std::string how;
    const logfile::Layout layout = ResolveLayout(file, options.layout, &how);
    stream::BlockStreamChecker checker(layout.channelsA, layout.channelsB, layout.countA,
                                       layout.countB);
    file.ForEachChunk(0, file.words(), [&](const std::uint32_t* words, std::size_t n) {
        checker.Feed(words, n);
        return true;
    });

    bool gap = false;
    if (!layout.TwoBoards()) {
        const std::uint64_t frames = logfile::BoardFrames(layout, 0, file.words());
        std::printf("boards:      1\n");
        std::printf("frames:      %llu\n", static_cast<unsigned long long>(frames));
        std::printf("duration:    %s\n", Seconds(frames, h.sampleRate).c_str());
        std::printf("frame check: %s\n",
                    Verdict(checker.first(), HasCounters(file, layout, 0), &gap).c_str());
    } else {
        std::printf("boards:      2, blocks of %u + %u words (%s)\n", layout.countA, layout.countB,
                    how.c_str());
        for (int board = 0; board < 2; ++board) {
            const std::uint64_t frames = logfile::BoardFrames(layout, board, file.words());
            const auto& boardChecker = board == 0 ? checker.first() : checker.second();
            std::printf(
                "board %d:     %u channels, %llu words, %llu frames, %s\n", board + 1,
                layout.Channels(board),
                static_cast<unsigned long long>(logfile::BoardWords(layout, board, file.words())),
                static_cast<unsigned long long>(frames), Seconds(frames, h.sampleRate).c_str());
            std::printf("board %d frame check: %s\n", board + 1,
                        Verdict(boardChecker, HasCounters(file, layout, board), &gap).c_str());
        }
    }
    return !gap;
}

}  // namespace

int RunInfo(const InfoOptions& options) {
    int status = kExitOk;
    bool first = true;
    for (const auto& path : options.files) {
        if (!first) std::printf("\n");
        first = false;
        try {
            if (!Describe(path, options) && options.check) status = kExitFailure;
        } catch (const logfile::Error& e) {
            std::fflush(stdout);
            std::fprintf(stderr, "tarsel info: %s\n", e.what());
            status = kExitFailure;
        }
    }
    return status;
}

}  // namespace tarsel::tool
