// tarsel stream in stages: the state one run carries from stage to stage, the one guard
// that undoes what the run has opened, and the stages in the order RunStream calls them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "listing.h"
#include "lv_host.h"
#include "options.h"
#include "scope_guard.h"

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

// Words lost by a board whose words carry frame counters, counted from the counters: the
// frames missing between two counter values, and the words missing from a frame that has
// fewer than one per channel. The counters run modulo 65536, so a gap of more than 65,535
// frames is counted short by whole turns, and a gap of whole turns not at all; the
// overflow flag still tells of it.
class LossCounter {
public:
    explicit LossCounter(unsigned channels) : channels_(channels) {}
    void Feed(const std::uint32_t* words, std::size_t count);
    std::uint64_t lost() const { return lost_; }

private:
    unsigned channels_;
    bool started_ = false;
    bool firstFrame_ = true;
    std::uint16_t frame_ = 0;
    unsigned run_ = 0;
    std::uint64_t lost_ = 0;
};

// One board of the stream, with what the tool found of its losses.
struct StreamBoard {
    std::uint32_t number = 0;
    ListedBoard listed;
    BoardFacts facts;
    std::uint32_t words = 0;         // its words in each block
    std::uint32_t defaultWords = 0;  // the block the tool chooses when --block gives none
    std::string how;                 // how the block was chosen
    bool checked = false;            // its first block has been looked at
    bool counters = false;           // its words carry frame counters
    std::optional<LossCounter> loss;
    std::uint64_t overflows = 0;  // blocks after which its overflow flag was found set

    std::uint64_t lost() const { return loss ? loss->lost() : 0; }

    // Looks at this board's part of a block, then at its overflow flag. The flag says that
    // words were lost, not how many, and the gap it tells of reaches the tool only once
    // the FIFO has given up the words before it: the count comes from the counters.
    void Check(const std::uint32_t* part, ErrorCluster* cluster);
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

enum class StopReason { Duration, Blocks, Signal, Stall, Failure };

// Everything one run learns on its way, from the boards it was given to the losses it
// found; each stage reads what the stages before it left.
struct Run {
    explicit Run(const StreamOptions& given);

    const StreamOptions& options;
    std::vector<StreamBoard> boards;  // the primary first
    bool twoBoards = false;
    std::uint32_t primary = 0;
    std::uint32_t secondary = 0;  // 0 for one board
    double seconds = 0;           // how long to stream when no block count is given
    bool say = true;              // progress and summary wanted

    lvhost::Cluster cluster;
    Counters counters;
    StopReason reason = StopReason::Failure;
    std::string failure;           // what went wrong; empty while nothing has
    std::uint32_t blockWords = 0;  // the words of all boards in one block
    std::uint64_t lostInFiles = 0;
    std::uint64_t lostInTransfers = 0;
    bool logsOpened = false;
    std::string startTime;
    std::string sidecarPath;  // once written

    // For a caller that runs the stream on a thread of its own (the panel): a stop asked
    // for by another thread, beside Ctrl-C, and a look at each block once it has been
    // checked. The look runs on the streaming thread between two transfers, so it must
    // not wait for anything.
    const std::atomic<bool>* stop = nullptr;
    std::function<void(const Run& run, const std::uint32_t* block, std::uint32_t words)> onBlock;
};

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
// The DMA channels, the acquisition's setup and the log files.
void PrepareAcquisition(Run& run, ScopeGuard& guard);
// Enables the input buffers and transfers block after block until a stop.
void Stream(Run& run, ScopeGuard& guard);
// Undoes the rest, the writer given its time to save the last halves.
void ShutDown(Run& run, ScopeGuard& guard);
// The sidecar written and what the run ends with: the failure, else the words lost, else
// empty.
std::string Conclude(Run& run);
// The summary, the sidecar and the final message; the exit status.
int Summarise(Run& run);

}  // namespace tarsel::tool::streaming
