// tarsel stream: a streaming acquisition made with the driver's exported functions in the
// order a LabVIEW program calls them: discover, open, initialize, configure, clear the
// input buffer, calibrate, open DMA, set up, open the log files, enable the input buffer,
// transfer block after block, then disable, close the log files, close DMA, close.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "commands.h"
#include "logfile.h"
#include "lv_host.h"
#include "system.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::tool {

namespace {

// The board registers the tool reads and configures.
namespace reg {
constexpr std::uint32_t kBoardControl = 0x00;
constexpr std::uint32_t kInputRangeShift = 4;
constexpr std::uint32_t kInputRangeMask = 0x3u << kInputRangeShift;
constexpr std::uint32_t kInputBufferControl = 0x0C;
constexpr std::uint32_t kBufferThresholdMask = 0x3FFFF;
constexpr std::uint32_t kRateRatio = 0x14;  // numerator bits 0-15, denominator 16-31
constexpr std::uint32_t kRateDivisorA = 0x18;
constexpr std::uint32_t kDivisorAShift = 24;
constexpr std::uint32_t kDivisorAMask = 0x1Fu << kDivisorAShift;
constexpr std::uint32_t kRateDivisorB = 0x1C;
constexpr std::uint32_t kDivisorBMask = 0x3FF;
constexpr std::uint32_t kConfiguration = 0x20;
constexpr std::uint32_t kChannelEnablesMask = 0xF;
constexpr std::uint32_t kExternalClock = 1u << 4;
constexpr std::uint32_t kInitBusy = 1u << 5;
constexpr std::uint32_t kBoardOptions = 0x30;
constexpr std::uint32_t kTwoChannels = 1u << 16;
constexpr double kReferenceHz = 30'000'000.0;
}  // namespace reg

// The board's buffer-threshold interrupt: enable bit 0.
constexpr std::uint32_t kThresholdSource = 0x0001;
constexpr std::int32_t kAutocalTimedOut = 170;
constexpr auto kLiveRefresh = std::chrono::milliseconds(200);
// Time the writer gets to save the halves handed over last before the files are closed.
constexpr auto kWriterCatchUp = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

// A failure the run cannot go on after; the text is what the user sees.
class RunFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Stops the run when the driver has reported into the cluster.
void Check(lvhost::Cluster& cluster, const std::string& during) {
    if (cluster.status()) {
        throw RunFailure(during + ": " + FormatReport(cluster.message(), cluster.code()));
    }
}

std::uint32_t RangeCode(const std::string& range) {
    if (range == "2.5") return 0;
    if (range == "5") return 1;
    return 2;
}

double RangeVolts(std::uint32_t boardControl) {
    switch ((boardControl & reg::kInputRangeMask) >> reg::kInputRangeShift) {
        case 0:
            return 2.5;
        case 1:
            return 5.0;
        default:
            return 10.0;
    }
}

// What the user is shown of each board, read as the driver's setup reads it.
struct BoardFacts {
    std::uint32_t halfWords = 0;  // 4 x (BufferThreshold + 1)
    unsigned channels = 0;
    double rate = 0;  // samples per second per channel; 0 when the registers give none
    bool externalClock = false;
    double range = 0;
};

BoardFacts ReadFacts(std::uint32_t board, ErrorCluster* cluster) {
    BoardFacts facts;
    const std::uint32_t configuration = Tarsel_Read_Local32(board, cluster, reg::kConfiguration);
    const std::uint32_t options = Tarsel_Read_Local32(board, cluster, reg::kBoardOptions);
    std::uint32_t enables = configuration & reg::kChannelEnablesMask;
    if (options & reg::kTwoChannels) enables &= 0x3;
    for (std::uint32_t bits = enables; bits != 0; bits &= bits - 1) ++facts.channels;
    facts.externalClock = (configuration & reg::kExternalClock) != 0;
    if (!facts.externalClock) {
        const std::uint32_t ratio = Tarsel_Read_Local32(board, cluster, reg::kRateRatio);
        const std::uint32_t divisorA =
            (Tarsel_Read_Local32(board, cluster, reg::kRateDivisorA) & reg::kDivisorAMask) >>
            reg::kDivisorAShift;
        const std::uint32_t divisorB =
            Tarsel_Read_Local32(board, cluster, reg::kRateDivisorB) & reg::kDivisorBMask;
        const std::uint32_t numerator = ratio & 0xFFFF;
        const std::uint32_t denominator = ratio >> 16;
        if (denominator != 0 && divisorA != 0 && divisorB != 0) {
            facts.rate = static_cast<double>(numerator) / denominator * reg::kReferenceHz /
                         (static_cast<double>(divisorB) * divisorA);
        }
    }
    const std::uint32_t buffer = Tarsel_Read_Local32(board, cluster, reg::kInputBufferControl);
    facts.halfWords = ((buffer & reg::kBufferThresholdMask) + 1) * 4;
    facts.range = RangeVolts(Tarsel_Read_Local32(board, cluster, reg::kBoardControl));
    return facts;
}

// One read-modify-write of a register field, as the configuration operations do it.
void WriteField(std::uint32_t board, ErrorCluster* cluster, std::uint32_t offset,
                std::uint32_t mask, std::uint32_t value) {
    const std::uint32_t read = Tarsel_Read_Local32(board, cluster, offset);
    Tarsel_Write_Local32(board, cluster, offset, (read & ~mask) | (value & mask));
}

// The line of the driver's listing that names board n.
std::string ListingLine(const std::string& listing, int n) {
    const std::string key = "Board # - " + std::to_string(n) + " :";
    std::size_t at = 0;
    while ((at = listing.find(key, at)) != std::string::npos) {
        if (at == 0 || listing[at - 1] == '\n') {
            const std::size_t end = listing.find('\n', at);
            return listing.substr(at, end == std::string::npos ? std::string::npos : end - at);
        }
        at += key.size();
    }
    return {};
}

// Resources of the run, each undone by its own close, in the reverse order of acquisition:
// the declaration order in RunStream is the order a LabVIEW program opens them.
class OpenBoards {
public:
    explicit OpenBoards(ErrorCluster* cluster) : cluster_(cluster) {}
    ~OpenBoards() { Close(); }
    void Open(std::uint32_t board) {
        Tarsel_Get_Handle(cluster_, static_cast<std::int32_t>(board));
        boards_.push_back(board);
    }
    void Close() {
        for (std::uint32_t board : boards_) Tarsel_Close_Handle(board, cluster_);
        boards_.clear();
    }

private:
    ErrorCluster* cluster_;
    std::vector<std::uint32_t> boards_;
};

class DmaChannels {
public:
    DmaChannels(ErrorCluster* cluster, int channel) : cluster_(cluster), channel_(channel) {}
    ~DmaChannels() { Close(); }
    void Open(std::uint32_t board) {
        Tarsel_Open_DMA_Channel(board, channel_, 0, cluster_);
        boards_.push_back(board);
    }
    void Close() {
        for (std::uint32_t board : boards_) Tarsel_Close_DMA_Channel(board, channel_, cluster_);
        boards_.clear();
    }

private:
    ErrorCluster* cluster_;
    int channel_;
    std::vector<std::uint32_t> boards_;
};

class LogFiles {
public:
    explicit LogFiles(ErrorCluster* cluster) : cluster_(cluster) {}
    ~LogFiles() { Close(); }
    void Open(const std::string& path) {
        Tarsel_Open_Log_File(path.c_str(), cluster_);
        open_ = true;
    }
    void Close() {
        if (open_) Tarsel_Close_Log_File();
        open_ = false;
    }

private:
    ErrorCluster* cluster_;
    bool open_ = false;
};

class InputBuffers {
public:
    explicit InputBuffers(ErrorCluster* cluster) : cluster_(cluster) {}
    ~InputBuffers() { Disable(); }
    void Enable(std::uint32_t board) {
        Tarsel_Enable_Input_Buffer(board, cluster_);
        boards_.push_back(board);
    }
    void Disable() {
        for (std::uint32_t board : boards_) Tarsel_Disable_Input_Buffer(board, cluster_);
        boards_.clear();
    }

private:
    ErrorCluster* cluster_;
    std::vector<std::uint32_t> boards_;
};

// Sample words the log files hold: each file's length less its header.
std::uint64_t WordsInFiles(const std::vector<std::string>& paths, std::uint64_t* bytes = nullptr) {
    std::uint64_t words = 0;
    std::uint64_t total = 0;
    for (const auto& path : paths) {
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        if (error) continue;
        total += size;
        if (size > logfile::kHeaderBytes) words += (size - logfile::kHeaderBytes) / 4;
    }
    if (bytes != nullptr) *bytes = total;
    return words;
}

std::string Megabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MB", bytes / 1e6);
    return text;
}

struct Counters {
    double seconds = 0;
    std::uint64_t blocks = 0;
    std::uint64_t words = 0;
    std::uint64_t handed = 0;
    std::uint64_t written = 0;
    std::uint64_t fileBytes = 0;
};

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
        char text[256];
        const double rate =
            c.seconds > 0 ? static_cast<double>(c.words) * 4.0 / c.seconds / 1e6 : 0;
        int used = std::snprintf(text, sizeof text, "%7.1f s  %llu words  %.2f MB/s", c.seconds,
                                 static_cast<unsigned long long>(c.words), rate);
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

enum class StopReason { Duration, Blocks, Signal, Stall, Failure };

const char* Describe(StopReason reason) {
    switch (reason) {
        case StopReason::Duration:
            return "duration reached";
        case StopReason::Blocks:
            return "block count reached";
        case StopReason::Signal:
            return "stopped by Ctrl-C";
        case StopReason::Stall:
            return "stalled";
        case StopReason::Failure:
            return "stopped by an error";
    }
    return "";
}

}  // namespace

int RunStream(const StreamOptions& options) {
    std::vector<std::uint32_t> boards;
    for (int board : options.boards) boards.push_back(static_cast<std::uint32_t>(board));
    if (boards.empty()) boards.push_back(1);
    const bool twoBoards = boards.size() == 2;
    const std::uint32_t primary = boards[0];
    const std::uint32_t secondary = twoBoards ? boards[1] : 0;
    const double seconds = options.seconds.value_or(options.blocks ? 0.0 : 5.0);

    lvhost::Cluster cluster;
    Counters counters;
    StopReason reason = StopReason::Failure;
    std::string failure;
    std::uint32_t wordsPerHalf = 0;
    std::uint32_t blockWords = 0;
    std::vector<std::uint32_t> countPerBoard;
    unsigned channelsB = 0;
    std::vector<double> blockSeconds;  // time each board takes to fill its block
    CatchStopSignals();

    try {
        char listing[1024] = {};
        const std::int32_t found = Tarsel_FindBoards(listing);
        for (std::uint32_t board : boards) {
            if (static_cast<std::int32_t>(board) > found) {
                throw RunFailure("board " + std::to_string(board) +
                                 " not found: the driver lists " + std::to_string(found) +
                                 " board" + (found == 1 ? "" : "s") + " (see 'tarsel list')");
            }
        }

        OpenBoards open(cluster);
        for (std::uint32_t board : boards) {
            open.Open(board);
            Check(cluster, "opening board " + std::to_string(board));
        }
        for (std::uint32_t board : boards) {
            const std::string name = "board " + std::to_string(board);
            const std::uint32_t configuration = Tarsel_Initialize(board, cluster);
            Check(cluster, "initializing " + name);
            if (configuration & reg::kInitBusy) {
                throw RunFailure("initializing " + name +
                                 ": the board stays busy (InitBusy still set after 100 ms)");
            }
            Tarsel_Set_Input_Mode(board, cluster, options.inputMode);
            Tarsel_Dma_DataMode(board, static_cast<std::int32_t>(options.dataMode));
            if (!options.channels.empty()) {
                std::uint32_t mask = 0;
                for (unsigned channel : options.channels) mask |= 1u << channel;
                WriteField(board, cluster, reg::kConfiguration, reg::kChannelEnablesMask, mask);
            }
            if (!options.range.empty()) {
                WriteField(board, cluster, reg::kBoardControl, reg::kInputRangeMask,
                           RangeCode(options.range) << reg::kInputRangeShift);
            }
            if (options.blockWords) {
                WriteField(board, cluster, reg::kInputBufferControl, reg::kBufferThresholdMask,
                           *options.blockWords / 4 - 1);
            }
            Check(cluster, "configuring " + name);
            Tarsel_Clear_Input_Buffer(board, cluster);
            Check(cluster, "clearing the input buffer of " + name);
            if (options.autocal) {
                const std::int32_t status = Tarsel_Autocal(board, cluster);
                Check(cluster, "autocalibrating " + name);
                if (status == kAutocalTimedOut) {
                    throw RunFailure("autocalibrating " + name +
                                     ": the board did not finish within 10 s");
                }
                std::printf("%s: autocalibration done, status bit %d\n", name.c_str(), status);
            }
            const BoardFacts facts = ReadFacts(board, cluster);
            Check(cluster, "reading the configuration of " + name);
            if (facts.channels == 0) throw RunFailure(name + ": no input channel is enabled");
            countPerBoard.push_back(facts.halfWords);
            blockSeconds.push_back(facts.rate > 0 ? facts.halfWords / (facts.channels * facts.rate)
                                                  : 0);
            channelsB = facts.channels;
            std::printf("%s: %s\n", name.c_str(),
                        ListingLine(listing, static_cast<int>(board)).c_str());
            std::printf("%s: %u channel%s at %s, range %g V, %u words per block\n", name.c_str(),
                        facts.channels, facts.channels == 1 ? "" : "s",
                        facts.externalClock
                            ? "the external clock"
                            : (std::to_string(std::lround(facts.rate)) + " S/s").c_str(),
                        facts.range, facts.halfWords);
        }
        if (twoBoards && blockSeconds[0] > 0 && blockSeconds[1] > 0 &&
            std::fabs(blockSeconds[0] - blockSeconds[1]) > 0.01 * blockSeconds[0]) {
            // The two-board wait takes one block of each board per call, so the board that
            // fills its block sooner falls behind until its buffer overflows.
            std::fprintf(stderr,
                         "tarsel stream: warning: board %u fills its block every %.1f ms and "
                         "board %u every %.1f ms; the faster one will lose words\n",
                         primary, blockSeconds[0] * 1e3, secondary, blockSeconds[1] * 1e3);
        }
        for (std::uint32_t count : countPerBoard) blockWords += count;
        wordsPerHalf = blockWords;

        DmaChannels dma(cluster, options.dmaChannel);
        for (std::uint32_t board : boards) {
            dma.Open(board);
            Check(cluster, "opening DMA channel " + std::to_string(options.dmaChannel) +
                               " of board " + std::to_string(board));
        }
        if (Tarsel_Setup_Interrupts(primary, secondary, kThresholdSource, cluster) != 0) {
            Check(cluster, "setting up the acquisition");
            throw RunFailure("setting up the acquisition failed");
        }
        Check(cluster, "setting up the acquisition");

        LogFiles logs(cluster);
        for (const auto& path : options.logs) {
            logs.Open(path);
            Check(cluster, "opening log file " + path);
        }
        if (!options.logs.empty()) {
            std::printf("logging to %s", options.logs[0].c_str());
            for (std::size_t i = 1; i < options.logs.size(); ++i) {
                std::printf(", then %s", options.logs[i].c_str());
            }
            std::printf("\n");
        }
        std::fflush(stdout);

        std::vector<std::uint32_t> block(blockWords);
        Progress progress(IsTerminal(stderr), options.interval, options.logs.size());
        InputBuffers inputs(cluster);
        for (std::uint32_t board : boards) inputs.Enable(board);
        Check(cluster, "enabling the input buffer");
        const Clock::time_point start = Clock::now();
        unsigned timeouts = 0;
        auto update = [&](Clock::time_point now) {
            counters.seconds = std::chrono::duration<double>(now - start).count();
            counters.handed = options.logs.empty() ? 0 : counters.blocks;
            counters.written = WordsInFiles(options.logs, &counters.fileBytes) / wordsPerHalf;
        };

        for (;;) {
            if (StopRequested()) {
                reason = StopReason::Signal;
                break;
            }
            if (options.blocks && counters.blocks >= *options.blocks) {
                reason = StopReason::Blocks;
                break;
            }
            if (!options.blocks && Clock::now() - start >= std::chrono::duration<double>(seconds)) {
                reason = StopReason::Duration;
                break;
            }
            const std::uint32_t got = Tarsel_Wait_And_Transfer(
                static_cast<std::int32_t>(primary), static_cast<std::int32_t>(secondary),
                options.dmaChannel, options.dmaChannel, countPerBoard[0],
                twoBoards ? countPerBoard[1] : 0, block.data(), cluster);
            if (got != 0) {
                timeouts = 0;
                ++counters.blocks;
                counters.words += got;
            }
            if (cluster.status()) {
                failure = "streaming: " + FormatReport(cluster.message(), cluster.code());
                break;
            }
            if (got == 0 && ++timeouts >= options.stallTimeouts) {
                reason = StopReason::Stall;
                failure = "streaming: no interrupt from the board" +
                          std::string(twoBoards ? "s" : "") + " for " +
                          std::to_string(5 * timeouts) + " s; the acquisition has stalled";
                break;
            }
            const Clock::time_point now = Clock::now();
            if (progress.Due(now)) {
                update(now);
                progress.Show(counters, now);
            }
        }
        update(Clock::now());
        progress.End();

        // The order of the ending matters: no further words, the writer's last halves in
        // the files, then the files, the DMA channels and the boards closed.
        inputs.Disable();
        if (failure.empty()) Check(cluster, "disabling the input buffer");
        if (!options.logs.empty() && failure.empty()) {
            const Clock::time_point deadline = Clock::now() + kWriterCatchUp;
            while (WordsInFiles(options.logs) / wordsPerHalf < counters.blocks &&
                   Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        logs.Close();
        dma.Close();
        if (failure.empty()) Check(cluster, "closing the DMA channels");
        open.Close();
        if (failure.empty()) Check(cluster, "closing the boards");
    } catch (const RunFailure& e) {
        failure = e.what();
    }

    if (counters.blocks > 0 || reason != StopReason::Failure) {
        counters.written =
            wordsPerHalf == 0 ? 0 : WordsInFiles(options.logs, &counters.fileBytes) / wordsPerHalf;
        std::printf("%s after %.2f s\n", Describe(reason), counters.seconds);
        std::printf("blocks: %llu of %u words", static_cast<unsigned long long>(counters.blocks),
                    blockWords);
        if (twoBoards) std::printf(" (%u + %u)", countPerBoard[0], countPerBoard[1]);
        std::printf("\nwords: %llu (%s), %.2f MB/s\n",
                    static_cast<unsigned long long>(counters.words),
                    Megabytes(static_cast<double>(counters.words) * 4.0).c_str(),
                    counters.seconds > 0
                        ? static_cast<double>(counters.words) * 4.0 / counters.seconds / 1e6
                        : 0.0);
        if (options.logs.empty()) {
            std::printf("halves: none handed over (no log file)\n");
        } else {
            std::printf("halves: %llu handed over, %llu written\n",
                        static_cast<unsigned long long>(counters.handed),
                        static_cast<unsigned long long>(counters.written));
            for (const auto& path : options.logs) {
                std::uint64_t bytes = 0;
                const std::uint64_t words = WordsInFiles({path}, &bytes);
                std::printf("log file %s: %llu bytes, %llu words\n", path.c_str(),
                            static_cast<unsigned long long>(bytes),
                            static_cast<unsigned long long>(words));
            }
            if (twoBoards) {
                std::printf(
                    "layout: blocks of %u + %u words (for boards other than simulated "
                    "ones, tell info, plot and export: --layout %u,%u --channels-b %u)\n",
                    countPerBoard[0], countPerBoard[1], countPerBoard[0], countPerBoard[1],
                    channelsB);
            }
            if (failure.empty() && counters.written < counters.handed) {
                failure = "the log files hold " + std::to_string(counters.written) + " of the " +
                          std::to_string(counters.handed) + " halves handed over";
            }
        }
    }
    std::fflush(stdout);
    if (!failure.empty()) {
        std::fprintf(stderr, "tarsel stream: %s\n", failure.c_str());
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace tarsel::tool
