// tarsel stream before the first block: the log files checked, the boards found, opened,
// initialized and configured, their blocks chosen, and what the user is told of them.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <system_error>
#include <vector>

#include "common/register_map.h"
#include "logfile.h"
#include "output.h"
#include "stream_run.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::tool::streaming {

namespace {

constexpr std::int32_t kAutocalTimedOut = 170;
constexpr double kMinBlockSeconds = 0.020;
// What each block costs the caller's thread: the driver sleeps 5 ms after every block, and
// the block is moved twice (DMA into the half, then the copy to the caller), taken here at
// 1 GB/s each.
constexpr double kCallerSleepSeconds = 0.005;
constexpr double kMoveBytesPerSecond = 1e9;

std::uint32_t RangeCode(const std::string& range) {
    if (range == "2.5") return 0;
    if (range == "5") return 1;
    return 2;
}

BoardFacts ReadFacts(std::uint32_t board, ErrorCluster* cluster) {
    BoardFacts facts;
    const std::uint32_t configuration = Tarsel_Read_Local32(board, cluster, regs::Configuration);
    const std::uint32_t options = Tarsel_Read_Local32(board, cluster, regs::BoardOptions);
    const std::uint32_t enables = regs::CountedEnables(configuration, options);
    for (unsigned input = 0; input < regs::ChannelEnables.width; ++input) {
        if (enables & (1u << input)) facts.inputs.push_back(input);
    }
    facts.channels = regs::ChannelCount(configuration, options);
    facts.externalClock = regs::ExternalClock.get(configuration) != 0;
    if (!facts.externalClock) {
        const std::uint32_t ratio = Tarsel_Read_Local32(board, cluster, regs::RateRatio);
        const std::uint32_t divisorA = Tarsel_Read_Local32(board, cluster, regs::RateDivisorA);
        const std::uint32_t divisorB = Tarsel_Read_Local32(board, cluster, regs::RateDivisorB);
        facts.rate = regs::ClockRate(ratio, divisorA, divisorB);
    }
    facts.halfWords =
        regs::HalfWords(Tarsel_Read_Local32(board, cluster, regs::InputBufferControl));
    facts.range = regs::RangeVolts(Tarsel_Read_Local32(board, cluster, regs::BoardControl));
    return facts;
}

// Sample words per second of a board; 0 when its rate is unknown (external clock).
double WordsPerSecond(const BoardFacts& facts) {
    return facts.rate * facts.channels;
}

// Seconds a board takes to fill a block of the given words; 0 when its rate is unknown.
double BlockSeconds(const BoardFacts& facts, std::uint32_t words) {
    const double perSecond = WordsPerSecond(facts);
    return perSecond > 0 ? words / perSecond : 0;
}

std::string Milliseconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f ms", seconds < 0.01 ? 2 : 1, seconds * 1e3);
    return text;
}

// The default blocks. Every call of the transfer loop sleeps 5 ms after its block and
// copies it, so a block must last well beyond that: each board's block is its own
// threshold, raised where needed until it lasts at least 20 ms, and made of whole frames
// (a multiple of 4 words and of the channels). With two boards the longer of the two
// durations is taken for both, and boards of one rate get the same number of frames per
// block, so that their blocks keep pace. A board whose rate is unknown keeps its threshold.
struct BlockChoice {
    std::vector<std::uint32_t> words;
    std::vector<std::string> how;
};

BlockChoice DefaultBlocks(const std::vector<BoardFacts>& facts) {
    // Frames per block are a multiple of `step` on every board, so that each board's block
    // is a multiple of 4 words.
    std::uint64_t step = 1;
    for (const auto& f : facts) step = std::lcm(step, std::lcm(4u, f.channels) / f.channels);
    double seconds = kMinBlockSeconds;
    double longest = 1e300;  // the longest block every board allows
    for (const auto& f : facts) {
        if (f.rate <= 0) continue;
        seconds = std::max(seconds, BlockSeconds(f, f.halfWords));
        const std::uint64_t maxFrames = logfile::kMaxBoardBlock / f.channels / step * step;
        longest = std::min(longest, static_cast<double>(maxFrames) / f.rate);
    }
    const bool capped = seconds > longest;
    if (capped) seconds = longest;
    BlockChoice choice;
    for (const auto& f : facts) {
        if (f.rate <= 0) {
            choice.words.push_back(f.halfWords);
            choice.how.push_back(
                "the board's own threshold: the rate of its external clock is not known to the "
                "tool");
            continue;
        }
        const double frames = seconds * f.rate / static_cast<double>(step);
        const auto steps = static_cast<std::uint64_t>(
            std::max(1.0, capped ? std::floor(frames + 1e-9) : std::ceil(frames - 1e-9)));
        const auto words = static_cast<std::uint32_t>(steps * step * f.channels);
        choice.words.push_back(words);
        if (capped) {
            choice.how.push_back("the largest block the board takes");
        } else if (words == f.halfWords) {
            choice.how.push_back("the board's own threshold");
        } else {
            choice.how.push_back("whole frames lasting at least 20 ms; the board's threshold was " +
                                 std::to_string(f.halfWords) + " words");
        }
    }
    return choice;
}

// One read-modify-write of a register field, as the configuration operations do it.
void WriteField(std::uint32_t board, ErrorCluster* cluster, std::uint32_t offset,
                std::uint32_t mask, std::uint32_t value) {
    const std::uint32_t read = Tarsel_Read_Local32(board, cluster, offset);
    Tarsel_Write_Local32(board, cluster, offset, (read & ~mask) | (value & mask));
}

// Initialization, input and DMA data mode, channels and range, a cleared input buffer and
// the calibration if asked, then what the board is configured to.
void ConfigureBoard(Run& run, StreamBoard& b) {
    const StreamOptions& options = run.options;
    lvhost::Cluster& cluster = run.cluster;
    const std::uint32_t board = b.number;
    const std::string name = "board " + std::to_string(board);
    // Initialization clears the range; the board keeps the one it had unless --range
    // names another.
    const std::uint32_t rangeBefore =
        Tarsel_Read_Local32(board, cluster, regs::BoardControl) & regs::InputRange.mask();
    const std::uint32_t configuration = Tarsel_Initialize(board, cluster);
    Check(cluster, "initializing " + name);
    if (configuration & regs::InitBusy.mask()) {
        throw RunFailure("initializing " + name +
                         ": the board stays busy (InitBusy still set after " +
                         std::to_string(regs::kInitPolls * regs::kInitPollMs) + " ms)");
    }
    Tarsel_Set_Input_Mode(board, cluster, options.inputMode);
    Tarsel_Dma_DataMode(board, static_cast<std::int32_t>(options.dataMode));
    if (!options.channels.empty()) {
        std::uint32_t mask = 0;
        for (unsigned channel : options.channels) mask |= 1u << channel;
        WriteField(board, cluster, regs::Configuration, regs::ChannelEnables.mask(), mask);
    }
    WriteField(
        board, cluster, regs::BoardControl, regs::InputRange.mask(),
        options.range.empty() ? rangeBefore : RangeCode(options.range) << regs::InputRange.shift);
    Check(cluster, "configuring " + name);
    Tarsel_Clear_Input_Buffer(board, cluster);
    Check(cluster, "clearing the input buffer of " + name);
    if (options.autocal) {
        const std::int32_t status = Tarsel_Autocal(board, cluster);
        Check(cluster, "autocalibrating " + name);
        if (status == kAutocalTimedOut) {
            throw RunFailure("autocalibrating " + name + ": the board did not finish within 10 s");
        }
        if (run.say) std::printf("%s: autocalibration done, status bit %d\n", name.c_str(), status);
    }
    b.facts = ReadFacts(board, cluster);
    Check(cluster, "reading the configuration of " + name);
    if (b.facts.channels == 0) throw RunFailure(name + ": no input channel is enabled");
    if (!b.facts.externalClock && b.facts.rate <= 0) {
        throw RunFailure(name +
                         ": its rate registers select no sample rate (RateDenominator, "
                         "DivisorA or DivisorB is 0), so it makes no samples; give --rate");
    }
}

// Each board's block, then its threshold set to it: the setup sizes the halves of the
// double buffer by the thresholds.
void SetBlocks(Run& run) {
    const StreamOptions& options = run.options;
    std::vector<BoardFacts> facts;
    for (const auto& b : run.boards) facts.push_back(b.facts);
    const BlockChoice defaults = DefaultBlocks(facts);
    for (std::size_t i = 0; i < run.boards.size(); ++i) {
        StreamBoard& b = run.boards[i];
        b.defaultWords = defaults.words[i];
        if (!options.blockWords.empty()) {
            b.words = options.blockWords[std::min(i, options.blockWords.size() - 1)];
            b.how = "--block";
        } else {
            b.words = defaults.words[i];
            b.how = defaults.how[i];
        }
        WriteField(b.number, run.cluster, regs::InputBufferControl, regs::BufferThreshold.mask(),
                   b.words / 4 - 1);
        b.facts = ReadFacts(b.number, run.cluster);
        Check(run.cluster, "setting the block of board " + std::to_string(b.number));
        run.blockWords += b.words;
    }
}

// The two-board wait takes one block of each board per call, so the board that fills its
// block sooner falls behind until its buffer overflows.
void CheckPace(const Run& run) {
    const StreamBoard& a = run.boards[0];
    const StreamBoard& b = run.boards[1];
    const double first = BlockSeconds(a.facts, a.words);
    const double second = BlockSeconds(b.facts, b.words);
    if (first > 0 && second > 0 && std::fabs(first - second) > 1e-9 * std::max(first, second)) {
        char text[400];
        std::snprintf(text, sizeof text,
                      "board %u fills its block every %s and board %u every %s; the "
                      "two-board wait takes one block of each, so the faster board "
                      "loses words. Give --block A,B with blocks of equal duration, or "
                      "--allow-skew to stream anyway",
                      run.primary, Milliseconds(first).c_str(), run.secondary,
                      Milliseconds(second).c_str());
        if (!run.options.allowSkew) throw RunFailure(text);
        std::fprintf(stderr, "tarsel stream: warning: %s\n", text);
    } else if (first == 0 && second == 0 &&
               a.words / a.facts.channels != b.words / b.facts.channels) {
        // Two boards on external clocks are taken to share one: their blocks keep pace
        // when they hold as many frames.
        const std::string text =
            "on their external clock, board " + std::to_string(run.primary) + "'s block holds " +
            std::to_string(a.words / a.facts.channels) + " frames and board " +
            std::to_string(run.secondary) + "'s " + std::to_string(b.words / b.facts.channels) +
            "; the faster board loses words. Give --block A,B with as many frames, or "
            "--allow-skew to stream anyway";
        if (!run.options.allowSkew) throw RunFailure(text);
        std::fprintf(stderr, "tarsel stream: warning: %s\n", text.c_str());
    } else if ((first > 0) != (second > 0)) {
        std::fprintf(stderr,
                     "tarsel stream: warning: the rate of an external clock is not "
                     "known to the tool, so it cannot tell whether the two boards' "
                     "blocks keep pace\n");
    }
}

}  // namespace

// A file that exists is kept unless --force says otherwise, and each file must be one that
// the driver can create or write.
std::string CheckLogFiles(const std::vector<std::string>& paths, bool force) {
    namespace fs = std::filesystem;
    std::vector<output::FileIdentity> seen;
    for (const auto& path : paths) {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(path, error);
        if (fs::exists(status)) {
            if (!force) return path + " exists; give --force to overwrite it";
            if (fs::is_directory(fs::status(path, error))) return path + " is a folder";
            if (const auto identity = output::IdentityOf(path)) {
                for (const auto& other : seen) {
                    if (other == *identity) {
                        return path + " is another name of a file given before it";
                    }
                }
                seen.push_back(*identity);
            }
            // Opened for update, so that nothing of it is lost by the test.
            std::FILE* file = std::fopen(path.c_str(), "r+b");
            if (file == nullptr) return "cannot write " + path + ": " + std::strerror(errno);
            std::fclose(file);
            continue;
        }
        const fs::path folder =
            fs::path(path).parent_path().empty() ? fs::path(".") : fs::path(path).parent_path();
        if (!fs::is_directory(folder, error)) {
            return "cannot create " + path + ": the folder " + folder.string() + " does not exist";
        }
        std::FILE* file = std::fopen(path.c_str(), "ab");
        if (file == nullptr) return "cannot create " + path + ": " + std::strerror(errno);
        std::fclose(file);
        fs::remove(path, error);
    }
    return {};
}

void FindBoards(Run& run) {
    char listing[1024] = {};
    const std::int32_t found = Tarsel_FindBoards(listing);
    const std::vector<ListedBoard> listed = ParseListing(listing);
    for (auto& b : run.boards) {
        if (static_cast<std::int32_t>(b.number) > found) {
            throw RunFailure("board " + std::to_string(b.number) + " not found: the driver lists " +
                             std::to_string(found) + " board" + (found == 1 ? "" : "s") +
                             " (see 'tarsel list')");
        }
        for (const auto& entry : listed) {
            if (entry.number == static_cast<int>(b.number)) b.listed = entry;
        }
    }
}

void ConfigureBoards(Run& run, ScopeGuard& guard) {
    lvhost::Cluster& cluster = run.cluster;
    guard.Begin([&cluster](std::uint32_t board) { Tarsel_Close_Handle(board, cluster); });
    for (const auto& b : run.boards) {
        Tarsel_Get_Handle(cluster, static_cast<std::int32_t>(b.number));
        guard.Add(b.number);
        Check(cluster, "opening board " + std::to_string(b.number));
    }
    for (auto& b : run.boards) ConfigureBoard(run, b);
    SetBlocks(run);
}

void DescribeBoards(const Run& run) {
    const double moveSeconds = 2.0 * run.blockWords * 4.0 / kMoveBytesPerSecond;
    for (const StreamBoard& b : run.boards) {
        const double lasts = BlockSeconds(b.facts, b.words);
        if (run.say) {
            std::printf("board %u: %s\n", b.number, b.listed.line.c_str());
            std::printf("board %u: %u channel%s at %s, range %g V, %u words per block%s (%s)\n",
                        b.number, b.facts.channels, b.facts.channels == 1 ? "" : "s",
                        b.facts.externalClock
                            ? "the external clock"
                            : (std::to_string(std::lround(b.facts.rate)) + " S/s").c_str(),
                        b.facts.range, b.words,
                        lasts > 0 ? (", " + Milliseconds(lasts)).c_str() : "", b.how.c_str());
        }
        // A block that takes longer than the run, or than the wait for an interrupt, would
        // never come.
        const double waits = 5.0 * run.options.stallTimeouts;
        if (lasts > waits || (!run.options.blocks && lasts > run.seconds)) {
            char text[300];
            std::snprintf(text, sizeof text,
                          "board %u: a block of %u words lasts %.1f s at %.0f words/s, longer "
                          "than %s: no block would come; give a smaller --block",
                          b.number, b.words, lasts, WordsPerSecond(b.facts),
                          lasts > waits ? "the wait for an interrupt (--stall-timeouts)"
                                        : "the run (--seconds)");
            throw RunFailure(text);
        }
        if (lasts > 0 && lasts < kCallerSleepSeconds + moveSeconds) {
            std::fprintf(stderr,
                         "tarsel stream: warning: board %u: a block of %u words lasts %s at "
                         "%.0f words/s, less than the 5 ms the driver sleeps after each "
                         "block plus about %s to move it; the board's buffer will overflow "
                         "(the default block here is %u words)\n",
                         b.number, b.words, Milliseconds(lasts).c_str(), WordsPerSecond(b.facts),
                         Milliseconds(moveSeconds).c_str(), b.defaultWords);
        }
    }
    if (run.twoBoards) CheckPace(run);
}

}  // namespace tarsel::tool::streaming
