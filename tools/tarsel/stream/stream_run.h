// tarsel stream in stages: the state one run carries from stage to stage, the one guard
// that undoes what the run has opened, and the stages in the order RunStream calls them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/driver_report.h"
#include "base/listing.h"
#include "lv_host.h"
#include "stream/board_fifo.h"
#include "stream/scope_guard.h"
#include "stream/stream_losses.h"
#include "stream/stream_options.h"
#include "stream_check.h"

namespace tarsel::tool::streaming {

using Clock = std::chrono::steady_clock;

// A failure the run cannot go on after; the text is what the user sees.
class RunFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Stops the run when the driver has reported into the cluster.
void Check(lvhost::Cluster& cluster, const std::string& during);

// What the user is shown of each board, read as the driver's setup reads it.
struct BoardFacts {
    std::uint32_t halfWords = 0;  // 4 x (BufferThreshold + 1)
    unsigned channels = 0;
    std::vector<unsigned> inputs;  // the enabled inputs, in the order their words come
    double rate = 0;               // samples per second per channel; 0 when the registers give none
    bool externalClock = false;
    double range = 0;
};

// One board of the stream, with what the tool found of its losses.
struct StreamBoard {
    std::uint32_t number = 0;
    ListedBoard listed;
    BoardFacts facts;
    std::uint32_t words = 0;           // its words in each block
    std::uint32_t defaultWords = 0;    // the block the tool chooses when --block gives none
    std::string how;                   // how the block was chosen
    FifoDepth fifo;                    // what its FIFO holds, as the tool knows it
    bool checked = false;              // whether its words carry frame counters is decided
    bool counters = false;             // its words carry frame counters
    std::vector<std::uint32_t> probe;  // its first words, until that is decided
    std::vector<std::pair<std::uint64_t, std::uint64_t>> probeBlocks;  // their blocks, places
    std::optional<stream::FrameChecker> frames;  // its words' counters, when they carry some
    std::uint64_t overflows = 0;  // blocks after which its overflow flag was found set
    // The transfers' times, from which the words the board made are known whatever its
    // counters tell: when its input buffer was enabled, when the transfer of its latest
    // block began, and the longest span from one transfer's start to the next one's end
    // (the most that a run of words lost between two transfers can last).
    Clock::time_point enabled;
    Clock::time_point lastCallStart;
    double longestWait = 0;
    std::uint64_t blocksSeen = 0;
    bool countExact = true;  // the words lost are counted exactly, not only at least

    // Words the frame counters show missing: whole frames, and words missing from frames.
    // The counters run modulo 65536, so a gap of more than 65,535 frames is counted short
    // by whole turns, and a gap of whole turns not at all; Finish weighs that.
    std::uint64_t lost() const;

    // Looks at this board's part of block `block`, which begins at word `streamWord` of the
    // stream, then at its overflow flag; what is lost goes into `losses`. The flag says that
    // words were lost, not how many, and the gap it tells of reaches the tool only once the
    // FIFO has given up the words before it: the count comes from the counters.
    void Check(const std::uint32_t* part, std::uint64_t block, std::uint64_t streamWord,
               ErrorCluster* cluster, LossLog& losses);
    // A transfer that brought a block, from its call to its return.
    void Transferred(Clock::time_point start, Clock::time_point end);
    // At the end: decides on the words that came, if the blocks were too few to decide,
    // then weighs what was counted against the time. Where a gap may hide whole turns of
    // the counter, or the words carry none, the board's losses are known only at least,
    // and the words it made by the last transfer that neither came, nor were counted, nor
    // fit in its FIFO are a shortfall placed at `streamWord`.
    void Finish(LossLog& losses, std::uint64_t streamWord);

private:
    void Decide(LossLog& losses);
    // A frame gap when the counters show more words lost than `before`.
    void NoteGap(std::uint64_t before, std::uint64_t block, std::uint64_t streamWord,
                 LossLog& losses) const;
};

struct Counters {
    double seconds = 0;
    std::uint64_t blocks = 0;
    std::uint64_t words = 0;
    std::uint64_t handed = 0;
    std::uint64_t written = 0;
    std::uint64_t fileBytes = 0;
    std::uint64_t lost = 0;  // words known lost
    bool lossSeen = false;   // a loss was seen, counted in words or not
};

enum class StopReason { Duration, Blocks, Signal, Stall, Failure };

// Everything one run learns on its way, from the boards it was given to the losses it
// found; each stage reads what the stages before it left.
struct Run {
    explicit Run(const StreamOptions& given);

    const StreamOptions& options;
    std::vector<StreamBoard> boards;  // the primary first
    bool twoBoards = false;
    std::uint32_t primary = 0;
    std::uint32_t secondary = 0;               // 0 for one board
    double seconds = 0;                        // how long to stream when no block count is given
    std::optional<std::uint64_t> blockTarget;  // blocks to stream: --blocks, or from --samples
    bool say = true;                           // progress and summary wanted

    // The log files as the driver opens them, in chain order (standard output as
    // /dev/stdout); --keep-going adds files to the chain as it goes on after a gap.
    std::vector<std::string> logs;
    bool logToOutput = false;  // the log goes to standard output
    bool logsMeasured = true;  // the log files' lengths can be read (not a pipe's)
    std::FILE* out = stdout;   // where the run's messages go: standard error then

    lvhost::Cluster cluster;
    Counters counters;
    StopReason reason = StopReason::Failure;
    std::string failure;           // what went wrong; empty while nothing has
    std::uint32_t blockWords = 0;  // the words of all boards in one block
    std::string noDefaultBlock;    // why no block of the tool's choosing keeps up, if none does
    std::string stopSignal;        // the signal that stopped the run ("SIGINT", ...), if one did
    LossLog losses;
    bool logsOpened = false;
    bool writerStopped = false;  // the writer stopped (too slow) and no file took over yet
    std::string startTime;
    std::string sidecarPath;   // once written
    std::string sidecarError;  // why the sidecar could not be completed, if it could not

    // For a caller that runs the stream on a thread of its own (the panel): a stop asked
    // for by another thread, beside Ctrl-C, and a look at each block once it has been
    // checked. The look runs on the streaming thread between two transfers, so it must
    // not wait for anything.
    const std::atomic<bool>* stop = nullptr;
    std::function<void(const Run& run, const std::uint32_t* block, std::uint32_t words)> onBlock;
};

// What the driver is given for a log to standard output.
inline constexpr const char* kStandardOutputPath = "/dev/stdout";

// --keep-going's wait for the next file: pending from a too-slow report until a file takes
// the logging over, tried again from nextTry on.
struct Resumption {
    bool pending = false;
    std::string since;  // when the writer stopped, UTC
    Clock::time_point nextTry;
};
// A too-slow report: recorded, the cluster cleared, the next file due.
void KeepGoing(Run& run, Resumption& resume);
// Tries the next file of the chain; false when the run must stop (run.failure says why).
bool ResumeLogging(Run& run, Resumption& resume);

// Why a board cannot run at `wanted` samples per second ("N: board B (model) takes rates
// from ... to ... S/s"), or empty when it can.
std::string RateRefusal(const ListedBoard& listed, std::uint32_t board, double wanted);
// The inputs a board has, from its model's name and its BoardOptions register.
unsigned BoardInputs(const ListedBoard& listed, std::uint32_t boardOptions);

// Sample words the log files hold: each file's length less its header.
std::uint64_t WordsInFiles(const std::vector<std::string>& paths, std::uint64_t* bytes = nullptr);
std::string Megabytes(double bytes);

// The stages, in the order a LabVIEW program makes the calls. The log files are checked
// before any board is touched: an empty text when they will do, else what is wrong.
std::string CheckLogFiles(const std::vector<std::string>& paths, bool force);
void FindBoards(Run& run);
// Opens, initializes and configures each board, then sets its block as its threshold.
void ConfigureBoards(Run& run, ScopeGuard& guard);
// The boards as the user sees them, with warnings; refuses two boards whose blocks do not
// keep pace unless --allow-skew says otherwise.
void DescribeBoards(const Run& run);
// Why no block came, as far as the tool can tell: its likely causes and what to do.
std::string NoBlockCauses(const Run& run);
// The DMA channels, the acquisition's setup and the log files.
void PrepareAcquisition(Run& run, ScopeGuard& guard);
// Enables the input buffers and transfers block after block until a stop.
void Stream(Run& run, ScopeGuard& guard);
// Undoes the rest, the writer given its time to save the last halves.
void ShutDown(Run& run, ScopeGuard& guard);
// Every stage from finding the boards to the last close, in order; a failure leaves its
// text in run.failure. prepared, when given, is called once the acquisition is set up,
// before the first block.
void RunStages(Run& run, const std::function<void()>& prepared = {});
// The sidecar of a run in progress, beside the first log file once the files are open, so
// that a run that never ends (a full disk, a crash, a power cut) leaves one that says so;
// one that cannot be written stops the run before its first block.
void StartSidecar(Run& run);
// The sidecar completed (or, where even that is impossible, the log files left holding no
// word removed) and what the run ends with: the failure, else the words lost, and a
// sidecar that could not be written; empty when all went well.
std::string Conclude(Run& run);
// The summary, the sidecar and the final message; the exit status.
int Summarise(Run& run);

}  // namespace tarsel::tool::streaming
