// The sidecar of a recording, FILE.tlog.json beside the first log file: what the log files'
// header cannot hold. The boards and their inputs, ranges and rates, the files of the chain,
// when it started, the versions that wrote it and the words lost while streaming.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarsel::sidecar {

struct Board {
    int number = 0;                  // the driver's board number (1..10)
    std::uint32_t subsystemId = 0;
    std::string model;               // the model name as the listing gives it
    std::vector<unsigned> inputs;    // input numbers of the enabled channels, in stream order
                                     // (stream -c 1,3 gives {1, 3}); columns are named in1, in3
    double rangeVolts = 0;           // the input range in volts
    double sampleRate = 0;           // samples per second per channel
    std::uint32_t blockWords = 0;    // words this board contributes to each block
};

struct Recording {
    std::vector<Board> boards;        // 1 or 2, the primary first (the file's block layout)
    std::vector<std::string> files;   // the log files of the chain in order, as names relative
                                      // to the sidecar's folder
    std::string startTime;            // ISO 8601 UTC, e.g. "2026-12-24T03:40:00Z"
    std::string toolVersion;
    std::string driverVersion;
    std::uint64_t wordsLost = 0;      // words the tool counted as lost while streaming
    // Words the caller received while the log files were open, which the files of the chain
    // must hold together; nullopt in sidecars written before it was recorded.
    std::optional<std::uint64_t> wordsDelivered;
};

// logPath + ".json"
std::string PathFor(const std::string& logPath);

// Writes PathFor(firstLogPath) through a temporary file renamed into place; throws
// std::runtime_error with a message for the user on failure.
void Write(const std::string& firstLogPath, const Recording& recording);

// The sidecar of logPath, or nullopt when there is none; throws std::runtime_error when it
// exists but cannot be read.
std::optional<Recording> Read(const std::string& logPath);

// The same as text, and back (Parse throws std::runtime_error saying what is wrong).
std::string Format(const Recording& recording);
Recording Parse(const std::string& text);

}  // namespace tarsel::sidecar
