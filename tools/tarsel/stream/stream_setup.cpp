// tarsel stream before the first block: the log files checked, the boards found, opened,
// initialized and configured, their blocks chosen, and what the user is told of them.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numeric>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/output.h"
#include "base/system.h"
#include "common/call_results.h"
#include "common/register_map.h"
#include "readers/logfile.h"
#include "stream/board_fifo.h"
#include "stream/stream_run.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::tool::streaming {

namespace {

constexpr double kMinBlockSeconds = 0.020;
// What each block costs the caller's thread: the driver sleeps after every block, and the
// block is moved twice (DMA into the half, then the copy to the caller), taken here at
// 1 GB/s each.
constexpr double kCallerSleepSeconds = calls::kAfterBlockSleepMs / 1000.0;
// The sleep as the messages name it, "5 ms".
const std::string kSleepText = std::to_string(calls::kAfterBlockSleepMs) + " ms";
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

// Seconds each word of a block costs the caller's thread: moved twice, 4 bytes each time.
constexpr double kMoveSecondsPerWord = 2.0 * 4.0 / kMoveBytesPerSecond;

// The durations a block may have on these boards together, their rates scaled by `scale`.
// Each call costs the caller the 5 ms sleep and the moves of every board's block, while the
// boards go on sampling: a block must last longer than that (shortest), and each board's
// FIFO must hold its block and what the board makes during that cost on top of it, so that
// a caller late by one more sleep and move still loses nothing (longest). A board of unknown
// rate keeps its threshold, whose moves add to the cost.
struct BlockWindow {
    double shortest = 0;
    double longest = std::numeric_limits<double>::infinity();
    std::uint32_t bound = 0;  // the board whose FIFO gives `longest`, if one does
};

BlockWindow Window(const std::vector<StreamBoard>& boards, double scale) {
    double perSecond = 0;
    double fixedWords = 0;
    for (const auto& b : boards) {
        if (b.facts.rate > 0) {
            perSecond += scale * WordsPerSecond(b.facts);
        } else {
            fixedWords += b.facts.halfWords;
        }
    }
    const double cost = kCallerSleepSeconds + kMoveSecondsPerWord * fixedWords;
    const double share = kMoveSecondsPerWord * perSecond;  // of each second of block, moving it
    BlockWindow window;
    window.shortest = share < 1 ? cost / (1 - share) : std::numeric_limits<double>::infinity();
    for (const auto& b : boards) {
        if (b.facts.rate <= 0) continue;
        const double words = scale * WordsPerSecond(b.facts);
        const double fits = (b.fifo.words / words - cost) / (1 + share);
        if (fits < window.longest) window.bound = b.number;
        window.longest = std::min(window.longest, fits);
        window.longest = std::min(window.longest, logfile::kMaxBoardBlock / words);
    }
    return window;
}

// Where no block fits the window: the refusal, with the fastest rates at which one does
// (all boards' rates scaled alike), rounded down to three figures.
std::string NoBlockFits(const std::vector<StreamBoard>& boards) {
    double low = 0;
    double high = 1;
    for (int i = 0; i < 60; ++i) {
        const double mid = (low + high) / 2;
        const BlockWindow window = Window(boards, mid);
        (window.shortest <= window.longest ? low : high) = mid;
    }
    std::string text;
    std::string fastest;
    for (const auto& b : boards) {
        if (b.facts.rate <= 0) continue;
        const double rate = low * b.facts.rate;
        const double figure = std::pow(10.0, std::floor(std::log10(rate)) - 2);
        char part[256];
        std::snprintf(part, sizeof part,
                      "%sboard %u: %u channel%s at %.15g S/s make %.15g words/s into a FIFO of "
                      "%u words%s",
                      text.empty() ? "" : "; ", b.number, b.facts.channels,
                      b.facts.channels == 1 ? "" : "s", b.facts.rate, WordsPerSecond(b.facts),
                      b.fifo.words, b.fifo.known ? "" : " (as the tool assumes for a board)");
        text += part;
        std::snprintf(part, sizeof part, "%s%.15g S/s on board %u", fastest.empty() ? "" : ", ",
                      std::floor(rate / figure) * figure, b.number);
        fastest += part;
    }
    bool assumed = false;
    for (const auto& b : boards) assumed = assumed || (b.facts.rate > 0 && !b.fifo.known);
    return text + ": no block both lasts longer than the " + kSleepText +
           " the driver sleeps after each block and the moves, and fits in the FIFO with room for "
           "them, so the FIFO would overflow. "
           "The stream works up to about " +
           fastest + " at these channels: give a lower --rate (or fewer --channels)" +
           (assumed ? "; a board whose FIFO holds more than the tool assumes streams with a "
                      "--block that it holds"
                    : "");
}

// The default blocks. Every call of the transfer loop sleeps 5 ms after its block and
// copies it, so a block must last well beyond that: each board's block is its own
// threshold, raised where needed until it lasts at least 20 ms, and made of whole frames
// (a multiple of 4 words and of the channels), but never longer than the board's FIFO
// holds with room for the sleep and the moves. With two boards the longer of the two
// durations is taken for both, and boards of one rate get the same number of frames per
// block, so that their blocks keep pace. A board whose rate is unknown keeps its threshold,
// as far as its FIFO holds it.
struct BlockChoice {
    std::vector<std::uint32_t> words;
    std::vector<std::string> how;
    std::string refusal;  // why no block works at these rates; empty when one does
};

BlockChoice DefaultBlocks(const std::vector<StreamBoard>& boards) {
    // Frames per block are a multiple of `step` on every board, so that each board's block
    // is a multiple of 4 words.
    std::uint64_t step = 1;
    for (const auto& b : boards) {
        step = std::lcm(step, std::lcm(4u, b.facts.channels) / b.facts.channels);
    }
    const BlockWindow window = Window(boards, 1.0);
    double seconds = kMinBlockSeconds;
    double longest = window.longest;
    for (const auto& b : boards) {
        const BoardFacts& f = b.facts;
        if (f.rate <= 0) continue;
        seconds = std::max(seconds, BlockSeconds(f, f.halfWords));
        const std::uint64_t maxFrames = logfile::kMaxBoardBlock / f.channels / step * step;
        longest = std::min(longest, static_cast<double>(maxFrames) / f.rate);
    }
    const bool capped = seconds > longest;
    if (capped) seconds = longest;
    BlockChoice choice;
    if (window.shortest > seconds) choice.refusal = NoBlockFits(boards);
    for (const auto& b : boards) {
        const BoardFacts& f = b.facts;
        if (f.rate <= 0) {
            // The threshold, or the largest block of whole frames in half the FIFO.
            const std::uint64_t frameWords = step * f.channels;
            const std::uint32_t half = static_cast<std::uint32_t>(
                std::max<std::uint64_t>(frameWords, b.fifo.words / 2 / frameWords * frameWords));
            const bool fits = f.halfWords <= b.fifo.words;
            choice.words.push_back(fits ? f.halfWords : half);
            choice.how.push_back(
                fits ? "the board's own threshold: the rate of its external clock is not known "
                       "to the tool"
                     : "half the board's FIFO of " + std::to_string(b.fifo.words) +
                           " words: the rate of its external clock is not known to the tool, "
                           "and its threshold was larger than the FIFO");
            continue;
        }
        const double frames = seconds * f.rate / static_cast<double>(step);
        const auto steps = static_cast<std::uint64_t>(
            std::max(1.0, capped ? std::floor(frames + 1e-9) : std::ceil(frames - 1e-9)));
        const auto words = static_cast<std::uint32_t>(steps * step * f.channels);
        choice.words.push_back(words);
        if (capped && window.longest <= longest && window.bound == b.number) {
            choice.how.push_back("the largest block of whole frames that the board's FIFO of " +
                                 std::to_string(b.fifo.words) + " words" +
                                 (b.fifo.known ? "" : " (assumed)") + " holds with room for the " +
                                 kSleepText + " sleep and the moves after it");
        } else if (capped && window.longest <= longest) {
            choice.how.push_back("as long as the block of board " + std::to_string(window.bound) +
                                 ", the largest that its FIFO holds with room for the " +
                                 kSleepText + " sleep and the moves after it");
        } else if (capped) {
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

// The model's inputs: two on a board whose TwoChannels bit is set, else four, and fewer
// where the model's name says so ("Quenlo 1ch 100MS").
unsigned ModelInputs(const ListedBoard& listed, std::uint32_t boardOptions) {
    unsigned inputs = regs::TwoChannels.get(boardOptions) != 0 ? 2 : regs::ChannelEnables.width;
    const auto at = listed.model.find("ch ");
    if (at != std::string::npos && at > 0 &&
        std::isdigit(static_cast<unsigned char>(listed.model[at - 1]))) {
        inputs = std::min(inputs, static_cast<unsigned>(listed.model[at - 1] - '0'));
    }
    return inputs;
}

// The fastest sample rate the model's name gives ("... 100MS": 100 MS/s), or 0 when it
// gives none.
double ModelMaxRate(const ListedBoard& listed) {
    const auto at = listed.model.rfind("MS");
    if (at == std::string::npos || at + 2 != listed.model.size()) return 0;
    std::size_t begin = at;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(listed.model[begin - 1]))) --begin;
    return begin == at ? 0 : std::stod(listed.model.substr(begin, at - begin)) * 1e6;
}

// The rate registers' fields for one rate.
struct RateSetting {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
    std::uint32_t divisorA = 0;
    std::uint32_t divisorB = 0;
    double rate = 0;  // what they give
};

double RateOf(std::uint32_t numerator, std::uint32_t denominator, std::uint32_t divisorA,
              std::uint32_t divisorB) {
    return regs::ClockRate(numerator | denominator << regs::RateDenominator.shift,
                           divisorA << regs::DivisorA.shift, divisorB);
}

// The fields whose rate comes nearest to `wanted`: for each pair of divisors, the fraction
// nearest to the ratio it needs, found from the ratio's continued fraction (its
// convergents and the last semiconvergent within the fields' widths).
RateSetting NearestRate(double wanted) {
    const std::uint32_t maxRatio = (1u << regs::RateNumerator.width) - 1;
    const std::uint32_t maxA = (1u << regs::DivisorA.width) - 1;
    const std::uint32_t maxB = (1u << regs::DivisorB.width) - 1;
    RateSetting best;
    double bestError = std::numeric_limits<double>::infinity();
    auto consider = [&](std::uint64_t n, std::uint64_t d, std::uint32_t a, std::uint32_t b) {
        if (n == 0 || d == 0 || n > maxRatio || d > maxRatio) return;
        const auto num = static_cast<std::uint32_t>(n);
        const auto den = static_cast<std::uint32_t>(d);
        const double rate = RateOf(num, den, a, b);
        const double error = std::fabs(rate - wanted);
        if (error < bestError) {
            bestError = error;
            best = {num, den, a, b, rate};
        }
    };
    for (std::uint32_t a = 1; a <= maxA && bestError > 0; ++a) {
        for (std::uint32_t b = 1; b <= maxB && bestError > 0; ++b) {
            const double ratio = wanted * a * b / regs::kReferenceHz;
            std::uint64_t h0 = 0, h1 = 1, k0 = 1, k1 = 0;
            double x = ratio;
            for (int step = 0; step < 64; ++step) {
                const double whole = std::floor(x);
                if (whole > 2.0 * maxRatio) break;
                const auto term = static_cast<std::uint64_t>(whole);
                const std::uint64_t h2 = term * h1 + h0;
                const std::uint64_t k2 = term * k1 + k0;
                if (h2 > maxRatio || k2 > maxRatio) {
                    // The largest semiconvergent that still fits.
                    const std::uint64_t byH = h1 == 0 ? term : (maxRatio - h0) / h1;
                    const std::uint64_t byK = k1 == 0 ? term : (maxRatio - k0) / k1;
                    const std::uint64_t t = std::min(byH, byK);
                    consider(t * h1 + h0, t * k1 + k0, a, b);
                    break;
                }
                consider(h2, k2, a, b);
                h0 = h1;
                h1 = h2;
                k0 = k1;
                k1 = k2;
                if (x == whole) break;
                x = 1.0 / (x - whole);
            }
            if (ratio < 1.0 / maxRatio) consider(1, maxRatio, a, b);
        }
    }
    return best;
}

// Sets the board's internal clock to the rate nearest to --rate, refusing rates outside
// what the registers and the model give; says what it set.
void SetRate(Run& run, const StreamBoard& b, std::uint32_t configuration) {
    const double wanted = *run.options.rate;
    const std::string name = "board " + std::to_string(b.number);
    if (regs::ExternalClock.get(configuration) != 0) {
        throw RunFailure(name + " runs on its external clock; --rate sets its own clock's " +
                         "registers, which it does not use then");
    }
    if (const std::string refused = RateRefusal(b.listed, b.number, wanted); !refused.empty()) {
        throw RunFailure("--rate " + refused);
    }
    const RateSetting setting = NearestRate(wanted);
    lvhost::Cluster& cluster = run.cluster;
    Tarsel_Write_Local32(b.number, cluster, regs::RateRatio,
                         setting.numerator | setting.denominator << regs::RateDenominator.shift);
    WriteField(b.number, cluster, regs::RateDivisorA, regs::DivisorA.mask(),
               setting.divisorA << regs::DivisorA.shift);
    WriteField(b.number, cluster, regs::RateDivisorB, regs::DivisorB.mask(),
               setting.divisorB << regs::DivisorB.shift);
    Check(cluster, "setting the rate of " + name);
    if (run.say) {
        char nearest[64] = "";
        if (setting.rate != wanted) {
            std::snprintf(nearest, sizeof nearest, ", the nearest to %.15g", wanted);
        }
        std::fprintf(run.out,
                     "%s: rate %.15g S/s%s (RateNumerator %u, RateDenominator %u, DivisorB %u, "
                     "DivisorA %u)\n",
                     name.c_str(), setting.rate, nearest, setting.numerator, setting.denominator,
                     setting.divisorB, setting.divisorA);
    }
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
        const unsigned inputs =
            ModelInputs(b.listed, Tarsel_Read_Local32(board, cluster, regs::BoardOptions));
        Check(cluster, "reading the options of " + name);
        for (unsigned channel : options.channels) {
            if (channel >= inputs) {
                throw RunFailure("--channels: " + name + " (" +
                                 (b.listed.model.empty() ? "its model" : b.listed.model) +
                                 ") has inputs 0 to " + std::to_string(inputs - 1) +
                                 "; it has no input " + std::to_string(channel));
            }
        }
    }
    if (options.rate) SetRate(run, b, configuration);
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
        if (status == calls::kAutocalTimedOut) {
            throw RunFailure("autocalibrating " + name + ": the board did not finish within " +
                             std::to_string(calls::kAutocalWaitMs / 1000) + " s");
        }
        if (run.say)
            std::fprintf(run.out, "%s: autocalibration done, status bit %d\n", name.c_str(),
                         status);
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

// --samples with --block: each board's block holds the same whole number of frames, and
// the samples are a whole number of such blocks.
std::uint64_t FramesOfGivenBlocks(const Run& run, const std::string& what) {
    const StreamOptions& options = run.options;
    const std::vector<StreamBoard>& boards = run.boards;
    std::uint64_t frames = 0;
    for (std::size_t i = 0; i < boards.size(); ++i) {
        const std::uint32_t words = options.blockWords[std::min(i, options.blockWords.size() - 1)];
        const std::uint64_t f = words / boards[i].facts.channels;
        if (words % boards[i].facts.channels != 0 || (frames != 0 && f != frames)) {
            throw RunFailure(what +
                             "each board's --block must hold the same whole number "
                             "of frames");
        }
        frames = f;
    }
    if (*options.samples % frames != 0) {
        throw RunFailure(what + "not a whole number of blocks of " + std::to_string(frames) +
                         " frames; give a multiple of " + std::to_string(frames));
    }
    return frames;
}

// The divisors of `samples` that are multiples of `step` and no more than `maxFrames`
// nearest to `wanted`: the least at or above it and the greatest below it, 0 where there
// is none.
std::pair<std::uint64_t, std::uint64_t> DivisorsAround(std::uint64_t samples, std::uint64_t step,
                                                       std::uint64_t wanted,
                                                       std::uint64_t maxFrames) {
    std::uint64_t above = 0;
    std::uint64_t below = 0;
    const std::uint64_t whole = samples / step;
    for (std::uint64_t d = 1; d * d <= whole; ++d) {
        if (whole % d != 0) continue;
        for (const std::uint64_t f : {d * step, whole / d * step}) {
            if (f > maxFrames) continue;
            if (f >= wanted && (above == 0 || f < above)) above = f;
            if (f < wanted && f > below) below = f;
        }
    }
    return {above, below};
}

// Each board's block, then its threshold set to it: the setup sizes the halves of the
// double buffer by the thresholds.
// --samples N: every board records N frames, so each block holds the same number of frames
// f on every board, f divides N, and each board's f x channels words are a multiple of 4.
// Without --block, f is the divisor of N nearest above the default block's frames (else the
// largest below it); the blocks to stream are N / f.
std::uint64_t FramesForSamples(const Run& run, const BlockChoice& defaults) {
    const StreamOptions& options = run.options;
    const std::uint64_t samples = *options.samples;
    const std::vector<StreamBoard>& boards = run.boards;
    if (boards.size() == 2 && boards[0].facts.rate != boards[1].facts.rate) {
        throw RunFailure(
            "--samples: the two boards sample at different rates, so they cannot record as "
            "many samples in one stream; give --seconds or --blocks");
    }
    std::uint64_t step = 1;
    std::uint64_t maxFrames = logfile::kMaxBoardBlock;
    const BlockWindow window = Window(boards, 1.0);
    for (const auto& b : boards) {
        step = std::lcm(step, std::lcm(4u, b.facts.channels) / b.facts.channels);
        maxFrames = std::min<std::uint64_t>(maxFrames, logfile::kMaxBoardBlock / b.facts.channels);
        // No longer than the board's FIFO holds with room for the sleep and the moves.
        if (b.facts.rate > 0) {
            maxFrames =
                std::min(maxFrames, static_cast<std::uint64_t>(window.longest * b.facts.rate));
        }
    }
    const std::string what = "--samples " + std::to_string(samples) + ": ";
    if (!options.blockWords.empty()) return FramesOfGivenBlocks(run, what);
    if (samples % step != 0) {
        throw RunFailure(what +
                         "a block is a whole number of frames and a multiple of 4 words, "
                         "so here the samples must be a multiple of " +
                         std::to_string(step));
    }
    const std::uint64_t wanted =
        std::max<std::uint64_t>(step, defaults.words[0] / boards[0].facts.channels);
    const auto [above, below] = DivisorsAround(samples, step, wanted, maxFrames);
    const std::uint64_t frames = above != 0 ? above : below;
    // A block too short for the driver's sleep after it loses words at once: refused, with
    // a count of samples that does divide.
    const double rate = boards[0].facts.rate;
    if (frames == 0 || (rate > 0 && above == 0 && frames != samples &&
                        static_cast<double>(frames) / rate < kCallerSleepSeconds * 2)) {
        const std::uint64_t near = std::max<std::uint64_t>(1, samples / wanted) * wanted;
        throw RunFailure(what +
                         "it has no divisor that makes a block of whole frames long "
                         "enough (about " +
                         std::to_string(wanted) + " frames); give a multiple of " +
                         std::to_string(wanted) + ", e.g. " + std::to_string(near));
    }
    return frames;
}

void SetBlocks(Run& run) {
    const StreamOptions& options = run.options;
    const BlockChoice defaults = DefaultBlocks(run.boards);
    // No block of the tool's choosing would keep up: refused before the stream starts. A
    // --block is the user's choice, warned about below where it does not fit.
    if (options.blockWords.empty() && !defaults.refusal.empty()) {
        throw RunFailure(defaults.refusal);
    }
    run.noDefaultBlock = defaults.refusal;
    const std::uint64_t samplesFrames = options.samples ? FramesForSamples(run, defaults) : 0;
    if (options.samples) run.blockTarget = *options.samples / samplesFrames;
    for (std::size_t i = 0; i < run.boards.size(); ++i) {
        StreamBoard& b = run.boards[i];
        b.defaultWords = defaults.words[i];
        if (!options.blockWords.empty()) {
            b.words = options.blockWords[std::min(i, options.blockWords.size() - 1)];
            b.how = "--block";
        } else if (options.samples) {
            b.words = static_cast<std::uint32_t>(samplesFrames * b.facts.channels);
            b.how = std::to_string(samplesFrames) + " frames, " + std::to_string(*run.blockTarget) +
                    (*run.blockTarget == 1 ? " block" : " blocks") + " for --samples";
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

namespace {

// Standard output takes the log when it is not a terminal (the words are binary) and not a
// file that holds something already or appends: the driver's open would empty it, or write
// the header where the appended words should go.
std::string CheckStandardOutput() {
#if defined(_WIN32)
    return "--log -: standard output cannot take the log on Windows; give a file name";
#else
    if (IsTerminal(stdout)) {
        return "--log -: standard output is a terminal and the log is binary; redirect it "
               "(> FILE, | PROGRAM) or give a file name";
    }
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) == 0 && S_ISREG(status.st_mode)) {
        const int flags = fcntl(STDOUT_FILENO, F_GETFL);
        if (status.st_size > 0 || (flags >= 0 && (flags & O_APPEND) != 0)) {
            return "--log -: standard output is a file that holds data already or appends; "
                   "give its name with --log (and --force) instead";
        }
    }
    return {};
#endif
}

}  // namespace

// A file that exists is kept unless --force says otherwise, each file must be one that the
// driver can create or write, and no file is named twice, however it is spelt (./a, a
// link, a hard link).
std::string CheckLogFiles(const std::vector<std::string>& paths, bool force) {
    namespace fs = std::filesystem;
    if (paths.size() == 1 && paths[0] == "-") return CheckStandardOutput();
    std::vector<output::FileIdentity> seen;
    std::vector<fs::path> names;
    for (const auto& path : paths) {
        std::error_code error;
        fs::path name = fs::weakly_canonical(fs::absolute(path, error), error);
        if (error) name = fs::absolute(path).lexically_normal();
        for (const auto& other : names) {
            if (other == name) return path + " is another name of a file given before it";
        }
        names.push_back(name);
        const fs::file_status status = fs::symlink_status(path, error);
        if (fs::exists(status)) {
#if !defined(_WIN32)
            // A pipe or a device holds nothing to keep, and is not opened for the test: a
            // pipe's reader would take the test's close for the end of the stream.
            const fs::file_status target = fs::status(path, error);
            if (fs::is_fifo(target) || fs::is_character_file(target)) {
                if (access(path.c_str(), W_OK) != 0) {
                    return "cannot write " + path + ": " + std::strerror(errno);
                }
                continue;
            }
#endif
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
        b.fifo = BoardFifo(b.listed);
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
            std::fprintf(run.out, "board %u: %s\n", b.number, b.listed.line.c_str());
            std::fprintf(run.out,
                         "board %u: %u channel%s at %s, range %g V, %u words per block%s (%s)\n",
                         b.number, b.facts.channels, b.facts.channels == 1 ? "" : "s",
                         b.facts.externalClock
                             ? "the external clock"
                             : (std::to_string(std::lround(b.facts.rate)) + " S/s").c_str(),
                         b.facts.range, b.words,
                         lasts > 0 ? (", " + Milliseconds(lasts)).c_str() : "", b.how.c_str());
        }
        // A block that takes longer than the run, or than the wait for an interrupt, would
        // never come.
        const double waits = calls::kInterruptWaitMs / 1000.0 * run.options.stallTimeouts;
        if (lasts > waits || (!run.blockTarget && lasts > run.seconds)) {
            char text[300];
            std::snprintf(text, sizeof text,
                          "board %u: a block of %u words lasts %.1f s at %.0f words/s, longer "
                          "than %s: no block would come; give a smaller --block",
                          b.number, b.words, lasts, WordsPerSecond(b.facts),
                          lasts > waits ? "the wait for an interrupt (--stall-timeouts)"
                                        : "the run (--seconds)");
            throw RunFailure(text);
        }
        // A block larger than the FIFO never reaches the threshold: no block would come.
        // Refused where the depth is known; where the tool only assumes it, the board may
        // hold more, so it is warned about.
        if (b.words > b.fifo.words) {
            char text[400];
            std::snprintf(text, sizeof text,
                          "board %u: a block of %u words is larger than the %u words its FIFO "
                          "%s: the board would never reach its threshold, so no block would "
                          "come; give a --block of at most %u words (the default here is %u)",
                          b.number, b.words, b.fifo.words,
                          b.fifo.known ? "holds" : "holds as the tool assumes for a board",
                          b.fifo.words, b.defaultWords);
            if (b.fifo.known) throw RunFailure(text);
            std::fprintf(stderr,
                         "tarsel stream: warning: %s, unless this board's FIFO holds more\n", text);
        } else if (lasts > 0 &&
                   b.words + WordsPerSecond(b.facts) * (kCallerSleepSeconds + moveSeconds) >
                       b.fifo.words) {
            std::fprintf(stderr,
                         "tarsel stream: warning: board %u: a block of %u words leaves its FIFO "
                         "of %u words%s room for %s of samples, less than the %s the driver "
                         "sleeps after each block plus about %s to move it: a caller that "
                         "comes back that late loses words\n",
                         b.number, b.words, b.fifo.words, b.fifo.known ? "" : " (assumed)",
                         Milliseconds((b.fifo.words - b.words) / WordsPerSecond(b.facts)).c_str(),
                         kSleepText.c_str(), Milliseconds(moveSeconds).c_str());
        }
        if (lasts > 0 && lasts < kCallerSleepSeconds + moveSeconds) {
            const std::string instead =
                run.noDefaultBlock.empty()
                    ? "the default block here is " + std::to_string(b.defaultWords) + " words"
                    : "no block keeps up here: " + run.noDefaultBlock;
            std::fprintf(stderr,
                         "tarsel stream: warning: board %u: a block of %u words lasts %s at "
                         "%.0f words/s, less than the %s the driver sleeps after each "
                         "block plus about %s to move it; the board's buffer will overflow "
                         "(%s)\n",
                         b.number, b.words, Milliseconds(lasts).c_str(), WordsPerSecond(b.facts),
                         kSleepText.c_str(), Milliseconds(moveSeconds).c_str(), instead.c_str());
        }
    }
    if (run.twoBoards) CheckPace(run);
}

std::string RateRefusal(const ListedBoard& listed, std::uint32_t board, double wanted) {
    const std::uint32_t maxRatio = (1u << regs::RateNumerator.width) - 1;
    const double lowest =
        RateOf(1, maxRatio, (1u << regs::DivisorA.width) - 1, (1u << regs::DivisorB.width) - 1);
    const double modelMax = ModelMaxRate(listed);
    const double highest = modelMax > 0 ? modelMax : RateOf(maxRatio, 1, 1, 1);
    if (wanted >= lowest && wanted <= highest) return {};
    char text[300];
    std::snprintf(text, sizeof text, "%g: board %u (%s) takes rates from %g to %g S/s%s", wanted,
                  static_cast<unsigned>(board),
                  listed.model.empty() ? "its model" : listed.model.c_str(), lowest, highest,
                  modelMax > 0 ? ", the most its model makes" : "");
    return text;
}

unsigned BoardInputs(const ListedBoard& listed, std::uint32_t boardOptions) {
    return ModelInputs(listed, boardOptions);
}

std::string NoBlockCauses(const Run& run) {
    std::string causes;
    auto add = [&causes](const std::string& cause) {
        causes += (causes.empty() ? "" : "; or ") + cause;
    };
    for (const StreamBoard& b : run.boards) {
        const std::string name = "board " + std::to_string(b.number);
        if (b.words > b.fifo.words) {
            add(name + "'s block of " + std::to_string(b.words) +
                " words is larger than its FIFO (" + std::to_string(b.fifo.words) + " words" +
                (b.fifo.known ? "" : ", as the tool assumes for a board") +
                "), so it never reaches its threshold: give a smaller --block");
        }
        if (b.facts.externalClock) {
            add(name +
                " runs on its external clock, which may not tick: check the clock signal at "
                "its clock input");
        }
    }
    add("the board's interrupt does not reach the driver: check that its interrupt is enabled "
        "and assigned (the PCI interrupt line, in the BIOS or the system's device settings)");
    return "likely causes: " + causes;
}

}  // namespace tarsel::tool::streaming
