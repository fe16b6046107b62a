// The sidecar of a recording, FILE.tlog.json beside the first log file: what the log files'
// header cannot hold. The boards and their inputs, ranges and rates, the files of the chain,
// when it started, the versions that wrote it, and every loss the stream saw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarsel::sidecar {

struct Board {
    int number = 0;  // the driver's board number (1..10)
    std::uint32_t subsystemId = 0;
    std::string model;             // the model name as the listing gives it
    std::vector<unsigned> inputs;  // input numbers of the enabled channels, in stream order
                                   // (stream -c 1,3 gives {1, 3}); columns are named in1, in3
    double rangeVolts = 0;         // the input range in volts; 0 where the sidecar gives none
    double sampleRate = 0;         // samples per second per channel
    std::uint32_t blockWords = 0;  // words this board contributes to each block
};

// One loss the stream saw, in the order seen.
struct Loss {
    std::string kind;                        // one of the kLoss* names below
    std::uint64_t words = 0;                 // words lost; with !wordsKnown, at least that many
    std::uint64_t streamWord = 0;            // where it falls: the chain's logged words before it
    std::string time;                        // ISO 8601 UTC, when it was seen
    std::optional<int> board;                // the board it concerns (1 or 2), where it applies
    std::optional<std::uint32_t> fileIndex;  // "gap": the file that begins after it
    std::optional<std::string> message;      // "driver_report": the driver's message
    std::optional<std::int32_t> code;        // "driver_report": the driver's code
    bool wordsKnown = true;  // false: "words" is null and "words_at_least" gives words
};

inline constexpr const char* kLossOverflow = "overflow";           // the board's FIFO overflowed
inline constexpr const char* kLossFrameGap = "frame_gap";          // frame counters skipped
inline constexpr const char* kLossDriverReport = "driver_report";  // a block lost to a report
inline constexpr const char* kLossUnwritten = "unwritten";         // handed over, not in the files
inline constexpr const char* kLossGap = "gap";  // logging went on in the next file after
                                                // the writer's too-slow report
// Words a board made in the run's time that neither came nor were counted lost, beyond
// what its FIFO holds: found from the time, so known only at least.
inline constexpr const char* kLossShortfall = "shortfall";

// A run that a signal stopped: which, and what had been asked for.
struct Interruption {
    std::string signal;     // "SIGINT", "SIGTERM" or "SIGHUP"
    std::string requested;  // "seconds", "blocks" or "samples"
    double amount = 0;      // how many of them
};

struct Recording {
    std::vector<Board> boards;       // 1 or 2, the primary first (the file's block layout)
    std::vector<std::string> files;  // the log files of the chain in order, as names relative
                                     // to the sidecar's folder
    std::string startTime;           // ISO 8601 UTC, e.g. "2026-12-24T03:40:00Z"
    std::string toolVersion;
    std::string driverVersion;
    // Words the tool counted as lost while streaming (the sum of the losses' words); nullopt
    // where nobody counted, as in a sidecar that `annotate` wrote afterwards, or where the
    // count is not known: then wordsLostAtLeast says what is known, if the run finished.
    std::optional<std::uint64_t> wordsLost = 0;
    std::optional<std::uint64_t> wordsLostAtLeast;
    std::vector<Loss> losses;
    // Words the caller received while the log files were open, which the files of the chain
    // must hold together; nullopt in sidecars written before it was recorded.
    std::optional<std::uint64_t> wordsDelivered;
    std::optional<Interruption> interrupted;
    bool annotated = false;  // written for a recording that had no sidecar of its own
    // Written as the run began and not completed since: the run did not finish (a full
    // disk, a crash, a power cut), so its losses are not known.
    bool inProgress = false;
    std::optional<std::string> failure;  // the error the run ended on, if it ended on one
};

// Whether the words lost are known: counted by the stream, and the run finished.
inline bool LossesKnown(const Recording& recording) {
    return recording.wordsLost.has_value() && !recording.inProgress;
}

// logPath + ".json"
std::string PathFor(const std::string& logPath);

// Writes PathFor(firstLogPath) through a temporary file renamed into place; throws
// std::runtime_error with a message for the user on failure.
void Write(const std::string& firstLogPath, const Recording& recording);

// The sidecar of logPath, or nullopt when there is none; throws std::runtime_error when it
// exists but cannot be read (a FIFO or a device is refused without being opened).
std::optional<Recording> Read(const std::string& logPath);

// The same as text, and back. Parse checks every value before it is used, as a sidecar from
// anywhere may hold anything: it throws std::runtime_error naming the entry that is not what
// the tool writes ("boards[1].range_volts: 7 is not 2.5, 5 or 10"). Unknown keys are left
// alone, for sidecars of later versions.
std::string Format(const Recording& recording);
Recording Parse(const std::string& text);

// Whether name is a plain file name (no folder, "..", drive or control character), the only
// kind of name that a sidecar may give its recording's files.
bool PlainName(const std::string& name);

}  // namespace tarsel::sidecar
