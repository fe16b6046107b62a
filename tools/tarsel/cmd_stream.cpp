// tarsel stream: a streaming acquisition made with the driver's exported functions in the
// order a LabVIEW program calls them: discover, open, initialize, configure, clear the
// input buffer, calibrate, open DMA, set up, open the log files, enable the input buffer,
// transfer block after block, then disable, close the log files, close DMA, close.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "commands.h"
#include "listing.h"
#include "logfile.h"
#include "lv_host.h"
#include "output.h"
#include "sidecar.h"
#include "stream_check.h"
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
// Boards whose words carry frame counters (the simulated ones) raise the request flag of
// source 1 when their FIFO overflows.
constexpr std::uint32_t kOverflowFlag = 1u << 17;
constexpr double kMinBlockSeconds = 0.020;
// What each block costs the caller's thread: the driver sleeps 5 ms after every block, and
// the block is moved twice (DMA into the half, then the copy to the caller), taken here at
// 1 GB/s each.
constexpr double kCallerSleepSeconds = 0.005;
constexpr double kMoveBytesPerSecond = 1e9;
constexpr auto kLiveRefresh = std::chrono::milliseconds(200);
// Time the writer gets to save the halves handed over last before the files are closed.
constexpr auto kWriterCatchUp = std::chrono::seconds(10);
constexpr auto kWriterGone = std::chrono::seconds(5);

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
    std::vector<unsigned> inputs;  // the enabled inputs, in the order their words come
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
    for (unsigned input = 0; input < 4; ++input) {
        if (enables & (1u << input)) facts.inputs.push_back(input);
    }
    facts.channels = static_cast<unsigned>(facts.inputs.size());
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

// Sample words per second of a board; 0 when its rate is unknown (external clock).
double WordsPerSecond(const BoardFacts& facts) { return facts.rate * facts.channels; }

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
            choice.how.push_back("the board's own threshold: the rate of its external clock is "
                                 "not known to the tool");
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
            choice.how.push_back("whole frames lasting at least 20 ms; the board's threshold "
                                 "was " + std::to_string(f.halfWords) + " words");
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

// The log files, checked before any board is touched: a file that exists is kept unless
// --force says otherwise, and each file must be one that the driver can create or write.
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
                    if (other == *identity) return path + " is another name of a file given before it";
                }
                seen.push_back(*identity);
            }
            // Opened for update, so that nothing of it is lost by the test.
            std::FILE* file = std::fopen(path.c_str(), "r+b");
            if (file == nullptr) return "cannot write " + path + ": " + std::strerror(errno);
            std::fclose(file);
            continue;
        }
        const fs::path folder = fs::path(path).parent_path().empty() ? fs::path(".")
                                                                     : fs::path(path).parent_path();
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

// Words lost by a board whose words carry frame counters, counted from the counters: the
// frames missing between two counter values, and the words missing from a frame that has
// fewer than one per channel. The counters run modulo 65536, so a gap of more than 65,535
// frames is counted short by whole turns, and a gap of whole turns not at all; the
// overflow flag still tells of it.
class LossCounter {
public:
    explicit LossCounter(unsigned channels) : channels_(channels) {}
    void Feed(const std::uint32_t* words, std::size_t count) {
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
    std::uint64_t lost() const { return lost_; }

private:
    unsigned channels_;
    bool started_ = false;
    bool firstFrame_ = true;
    std::uint16_t frame_ = 0;
    unsigned run_ = 0;
    std::uint64_t lost_ = 0;
};

// Whether a board's first block looks like words with frame counters: runs of one counter
// value, one word per channel, counting up. Words of a board without counters break that
// rule at nearly every word.
bool HasFrameCounters(const std::uint32_t* words, std::size_t count, unsigned channels) {
    stream::FrameChecker checker(channels);
    checker.Feed(words, count);
    return checker.frames() >= 2 && checker.faults() * 8 < checker.frames();
}

// One board of the stream, with what the tool found of its losses.
struct StreamBoard {
    std::uint32_t number = 0;
    ListedBoard listed;
    BoardFacts facts;
    std::uint32_t words = 0;  // its words in each block
    std::string how;          // how the block was chosen
    bool checked = false;     // its first block has been looked at
    bool counters = false;    // its words carry frame counters
    std::optional<LossCounter> loss;
    std::uint64_t overflows = 0;  // blocks after which its overflow flag was found set

    std::uint64_t lost() const { return loss ? loss->lost() : 0; }

    // Looks at this board's part of a block, then at its overflow flag. The flag says that
    // words were lost, not how many, and the gap it tells of reaches the tool only once
    // the FIFO has given up the words before it: the count comes from the counters.
    void Check(const std::uint32_t* part, ErrorCluster* cluster) {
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
};

struct Counters {
    double seconds = 0;
    std::uint64_t blocks = 0;
    std::uint64_t words = 0;
    std::uint64_t handed = 0;
    std::uint64_t written = 0;
    std::uint64_t fileBytes = 0;
    std::uint64_t lost = 0;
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

// The sidecar of the recording: the files of the chain that hold samples (the first one
// always), named relative to the sidecar's folder.
sidecar::Recording DescribeRecording(const std::vector<StreamBoard>& boards,
                                     const std::vector<std::string>& logs,
                                     const std::string& startTime, std::uint64_t lost) {
    namespace fs = std::filesystem;
    sidecar::Recording recording;
    for (const auto& b : boards) {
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
        recording.files.push_back(
            fs::absolute(fs::path(logs[i])).lexically_normal().lexically_relative(folder).string());
    }
    recording.startTime = startTime;
    recording.toolVersion = TARSEL_VERSION;
    recording.driverVersion = TARSEL_DRIVER_VERSION;
    recording.wordsLost = lost;
    return recording;
}

}  // namespace

int RunStream(const StreamOptions& options) {
    std::vector<int> numbers = options.boards;
    if (numbers.empty()) numbers.push_back(1);
    std::vector<StreamBoard> boards(numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        boards[i].number = static_cast<std::uint32_t>(numbers[i]);
    }
    const bool twoBoards = boards.size() == 2;
    const std::uint32_t primary = boards[0].number;
    const std::uint32_t secondary = twoBoards ? boards[1].number : 0;
    const double seconds = options.seconds.value_or(options.blocks ? 0.0 : 5.0);
    const bool say = !options.quiet;

    if (const std::string problem = CheckLogFiles(options.logs, options.force); !problem.empty()) {
        std::fprintf(stderr, "tarsel stream: %s\n", problem.c_str());
        return kExitFailure;
    }

    lvhost::Cluster cluster;
    Counters counters;
    StopReason reason = StopReason::Failure;
    std::string failure;
    std::uint32_t blockWords = 0;
    std::uint64_t lostInFiles = 0;
    std::uint64_t lostInTransfers = 0;
    bool logsOpened = false;
    std::string startTime;
    CatchStopSignals();

    try {
        char listing[1024] = {};
        const std::int32_t found = Tarsel_FindBoards(listing);
        const std::vector<ListedBoard> listed = ParseListing(listing);
        for (auto& b : boards) {
            if (static_cast<std::int32_t>(b.number) > found) {
                throw RunFailure("board " + std::to_string(b.number) +
                                 " not found: the driver lists " + std::to_string(found) +
                                 " board" + (found == 1 ? "" : "s") + " (see 'tarsel list')");
            }
            for (const auto& entry : listed) {
                if (entry.number == static_cast<int>(b.number)) b.listed = entry;
            }
        }

        OpenBoards open(cluster);
        for (const auto& b : boards) {
            open.Open(b.number);
            Check(cluster, "opening board " + std::to_string(b.number));
        }
        for (auto& b : boards) {
            const std::uint32_t board = b.number;
            const std::string name = "board " + std::to_string(board);
            // Initialization clears the range; the board keeps the one it had unless
            // --range names another.
            const std::uint32_t rangeBefore =
                Tarsel_Read_Local32(board, cluster, reg::kBoardControl) & reg::kInputRangeMask;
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
            WriteField(board, cluster, reg::kBoardControl, reg::kInputRangeMask,
                       options.range.empty() ? rangeBefore
                                             : RangeCode(options.range) << reg::kInputRangeShift);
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
                if (say) std::printf("%s: autocalibration done, status bit %d\n", name.c_str(), status);
            }
            b.facts = ReadFacts(board, cluster);
            Check(cluster, "reading the configuration of " + name);
            if (b.facts.channels == 0) throw RunFailure(name + ": no input channel is enabled");
        }

        // Each board's block, then its threshold set to it: the setup sizes the halves of
        // the double buffer by the thresholds.
        std::vector<BoardFacts> facts;
        for (const auto& b : boards) facts.push_back(b.facts);
        const BlockChoice defaults = DefaultBlocks(facts);
        for (std::size_t i = 0; i < boards.size(); ++i) {
            StreamBoard& b = boards[i];
            if (!options.blockWords.empty()) {
                b.words = options.blockWords[std::min(i, options.blockWords.size() - 1)];
                b.how = "--block";
            } else {
                b.words = defaults.words[i];
                b.how = defaults.how[i];
            }
            WriteField(b.number, cluster, reg::kInputBufferControl, reg::kBufferThresholdMask,
                       b.words / 4 - 1);
            b.facts = ReadFacts(b.number, cluster);
            Check(cluster, "setting the block of board " + std::to_string(b.number));
            blockWords += b.words;
        }
        const double moveSeconds = 2.0 * blockWords * 4.0 / kMoveBytesPerSecond;
        for (std::size_t i = 0; i < boards.size(); ++i) {
            const StreamBoard& b = boards[i];
            const double lasts = BlockSeconds(b.facts, b.words);
            if (say) {
                std::printf("board %u: %s\n", b.number, b.listed.line.c_str());
                std::printf("board %u: %u channel%s at %s, range %g V, %u words per block%s (%s)\n",
                            b.number, b.facts.channels, b.facts.channels == 1 ? "" : "s",
                            b.facts.externalClock
                                ? "the external clock"
                                : (std::to_string(std::lround(b.facts.rate)) + " S/s").c_str(),
                            b.facts.range, b.words,
                            lasts > 0 ? (", " + Milliseconds(lasts)).c_str() : "", b.how.c_str());
            }
            if (lasts > 0 && lasts < kCallerSleepSeconds + moveSeconds) {
                std::fprintf(stderr,
                             "tarsel stream: warning: board %u: a block of %u words lasts %s at "
                             "%.0f words/s, less than the 5 ms the driver sleeps after each "
                             "block plus about %s to move it; the board's buffer will overflow "
                             "(the default block here is %u words)\n",
                             b.number, b.words, Milliseconds(lasts).c_str(),
                             WordsPerSecond(b.facts), Milliseconds(moveSeconds).c_str(),
                             defaults.words[i]);
            }
        }
        if (twoBoards) {
            // The two-board wait takes one block of each board per call, so the board that
            // fills its block sooner falls behind until its buffer overflows.
            const double first = BlockSeconds(boards[0].facts, boards[0].words);
            const double second = BlockSeconds(boards[1].facts, boards[1].words);
            if (first > 0 && second > 0 &&
                std::fabs(first - second) > 1e-9 * std::max(first, second)) {
                char text[400];
                std::snprintf(text, sizeof text,
                              "board %u fills its block every %s and board %u every %s; the "
                              "two-board wait takes one block of each, so the faster board "
                              "loses words. Give --block A,B with blocks of equal duration, or "
                              "--allow-skew to stream anyway",
                              primary, Milliseconds(first).c_str(), secondary,
                              Milliseconds(second).c_str());
                if (!options.allowSkew) throw RunFailure(text);
                std::fprintf(stderr, "tarsel stream: warning: %s\n", text);
            } else if (first == 0 && second == 0 &&
                       boards[0].words / boards[0].facts.channels !=
                           boards[1].words / boards[1].facts.channels) {
                // Two boards on external clocks are taken to share one: their blocks keep
                // pace when they hold as many frames.
                const std::string text =
                    "on their external clock, board " + std::to_string(primary) + "'s block holds " +
                    std::to_string(boards[0].words / boards[0].facts.channels) +
                    " frames and board " + std::to_string(secondary) + "'s " +
                    std::to_string(boards[1].words / boards[1].facts.channels) +
                    "; the faster board loses words. Give --block A,B with as many frames, or "
                    "--allow-skew to stream anyway";
                if (!options.allowSkew) throw RunFailure(text);
                std::fprintf(stderr, "tarsel stream: warning: %s\n", text.c_str());
            } else if ((first > 0) != (second > 0)) {
                std::fprintf(stderr,
                             "tarsel stream: warning: the rate of an external clock is not "
                             "known to the tool, so it cannot tell whether the two boards' "
                             "blocks keep pace\n");
            }
        }

        DmaChannels dma(cluster, options.dmaChannel);
        for (const auto& b : boards) {
            dma.Open(b.number);
            Check(cluster, "opening DMA channel " + std::to_string(options.dmaChannel) +
                               " of board " + std::to_string(b.number));
        }
        if (Tarsel_Setup_Interrupts(primary, secondary, kThresholdSource, cluster) != 0) {
            Check(cluster, "setting up the acquisition");
            throw RunFailure("setting up the acquisition failed");
        }
        Check(cluster, "setting up the acquisition");

        LogFiles logs(cluster);
        for (const auto& path : options.logs) {
            logs.Open(path);
            logsOpened = true;
            Check(cluster, "opening log file " + path);
        }
        if (!options.logs.empty() && say) {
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
        startTime = UtcNow();
        for (const auto& b : boards) inputs.Enable(b.number);
        Check(cluster, "enabling the input buffer");
        const Clock::time_point start = Clock::now();
        unsigned timeouts = 0;
        auto update = [&](Clock::time_point now) {
            counters.seconds = std::chrono::duration<double>(now - start).count();
            counters.handed = options.logs.empty() ? 0 : counters.blocks;
            counters.written = WordsInFiles(options.logs, &counters.fileBytes) / blockWords;
            counters.lost = lostInTransfers;
            for (const auto& b : boards) counters.lost += b.lost();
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
                options.dmaChannel, options.dmaChannel, boards[0].words,
                twoBoards ? boards[1].words : 0, block.data(), cluster);
            if (cluster.status()) {
                // A failed transfer leaves the block as the half held it before.
                if (got != 0 && cluster.message().rfind("DMA Transfer", 0) == 0) {
                    lostInTransfers += got;
                    failure = "streaming: " + FormatReport(cluster.message(), cluster.code()) +
                              " (a block larger than the board's FIFO cannot be moved: try a "
                              "smaller --block)";
                } else {
                    failure = "streaming: " + FormatReport(cluster.message(), cluster.code());
                }
                if (got != 0) {
                    ++counters.blocks;
                    counters.words += got;
                }
                break;
            }
            if (got != 0) {
                timeouts = 0;
                ++counters.blocks;
                counters.words += got;
                std::uint32_t at = 0;
                for (auto& b : boards) {
                    b.Check(block.data() + at, cluster);
                    at += b.words;
                }
            } else if (++timeouts >= options.stallTimeouts) {
                reason = StopReason::Stall;
                failure = "streaming: no interrupt from the board" +
                          std::string(twoBoards ? "s" : "") + " for " +
                          std::to_string(5 * timeouts) + " s; the acquisition has stalled";
                break;
            }
            const Clock::time_point now = Clock::now();
            if (say && progress.Due(now)) {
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
        // After a too-slow report the writer is gone: what it has not written is lost.
        const bool writerGone = cluster.status() && cluster.message().rfind("Wait & Xfer", 0) == 0;
        if (!options.logs.empty() && (failure.empty() || writerGone)) {
            // The writer takes a half at most a round (10 ms and a write) late; a writer
            // whose files stop growing is taken to be gone.
            const Clock::time_point deadline = Clock::now() + kWriterCatchUp;
            std::uint64_t written = WordsInFiles(options.logs);
            Clock::time_point grown = Clock::now();
            while (!writerGone && written / blockWords < counters.blocks &&
                   Clock::now() < deadline && Clock::now() - grown < kWriterGone) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                const std::uint64_t now = WordsInFiles(options.logs);
                if (now != written) grown = Clock::now();
                written = now;
            }
            if (written / blockWords < counters.blocks) {
                lostInFiles = (counters.blocks - written / blockWords) * blockWords;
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

    std::uint64_t lost = lostInTransfers + lostInFiles;
    std::uint64_t overflows = 0;
    for (const auto& b : boards) {
        lost += b.lost();
        overflows += b.overflows;
    }
    // Loss is failure: words counted lost, and an overflow the board flagged although the
    // counters show no gap in the words kept (it lost words after them, or a gap of whole
    // counter turns).
    std::string lossText;
    if (lost > 0 || overflows > 0) {
        std::string parts;
        auto add = [&parts](const std::string& part) {
            parts += (parts.empty() ? "" : "; ") + part;
        };
        for (const auto& b : boards) {
            if (b.lost() == 0 && b.overflows == 0) continue;
            std::string part = "board " + std::to_string(b.number) + ": ";
            if (b.lost() > 0) part += std::to_string(b.lost()) + " by its frame counters, ";
            if (b.overflows > 0) {
                part += "its buffer overflowed (flagged after " + std::to_string(b.overflows) +
                        " block" + (b.overflows == 1 ? "" : "s") + ")";
                if (b.lost() == 0) part += " although the words kept show no gap";
            } else {
                part.resize(part.size() - 2);
            }
            add(part);
        }
        if (lostInTransfers > 0) {
            add(std::to_string(lostInTransfers) + " in a block whose transfer failed");
        }
        if (lostInFiles > 0) {
            add(std::to_string(lostInFiles) + " handed over but not in the log files");
        }
        lossText = (lost > 0 ? std::to_string(lost) + " words lost" : std::string("words lost")) +
                   " (" + parts + ")";
    }

    if (say && (counters.blocks > 0 || reason != StopReason::Failure)) {
        counters.written =
            blockWords == 0 ? 0 : WordsInFiles(options.logs, &counters.fileBytes) / blockWords;
        std::printf("%s after %.2f s\n", Describe(reason), counters.seconds);
        std::printf("blocks: %llu of %u words", static_cast<unsigned long long>(counters.blocks),
                    blockWords);
        if (twoBoards) std::printf(" (%u + %u)", boards[0].words, boards[1].words);
        std::printf("\nwords: %llu (%s), %.2f MB/s\n",
                    static_cast<unsigned long long>(counters.words),
                    Megabytes(static_cast<double>(counters.words) * 4.0).c_str(),
                    counters.seconds > 0
                        ? static_cast<double>(counters.words) * 4.0 / counters.seconds / 1e6
                        : 0.0);
        if (!lossText.empty()) {
            std::printf("lost: %s\n", lossText.c_str());
        } else {
            std::string unchecked;
            for (const auto& b : boards) {
                if (b.checked && !b.counters) unchecked += " " + std::to_string(b.number);
            }
            std::printf("lost: none%s\n",
                        unchecked.empty()
                            ? " (frame counters and overflow flag checked)"
                            : (" found; the words of board" + unchecked +
                               " carry no frame counters, so only the driver's reports tell")
                                  .c_str());
        }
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
                std::printf("layout: blocks of %u + %u words\n", boards[0].words,
                            boards[1].words);
            }
        }
    }
    if (logsOpened && std::filesystem::exists(options.logs.front())) {
        try {
            sidecar::Write(options.logs.front(),
                           DescribeRecording(boards, options.logs, startTime, lost));
            if (say) std::printf("sidecar: %s\n", sidecar::PathFor(options.logs.front()).c_str());
        } catch (const std::runtime_error& e) {
            if (failure.empty()) failure = e.what();
        }
    }
    std::fflush(stdout);
    if (failure.empty()) failure = lossText;
    if (!failure.empty()) {
        std::fprintf(stderr, "tarsel stream: %s\n", failure.c_str());
        if (!lossText.empty() && failure != lossText) {
            std::fprintf(stderr, "tarsel stream: %s\n", lossText.c_str());
        }
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace tarsel::tool
