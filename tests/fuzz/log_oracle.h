// What the call-sequence fuzzer checks of the log files: every word that a transfer gave
// the caller while logging ran is in the files of that logging session, in order, each
// file behind its own header, unless a loss was reported.
//
// The fuzzer records every word that Tarsel_Wait_And_Transfer delivered (the stream),
// each logging session (where in the stream it starts and ends, and its files in the
// order opened) and each loss report the caller saw. At the end of an input, once every
// writer has ended, it reads the files back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

[[noreturn]] void Broken(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The words delivered to the caller, in order. Only the most recent kHeldWords are kept
// (enough for any file the fuzzer reads); older ones are counted.
class DeliveredStream {
public:
    static constexpr std::uint64_t kHeldWords = 8u << 20;
    void Append(const std::uint32_t* words, std::size_t count);
    std::uint64_t total() const { return total_; }
    bool Holds(std::uint64_t position) const {
        return position < total_ && total_ - position <= kHeldWords;
    }
    std::uint32_t At(std::uint64_t position) const { return ring_[position % kHeldWords]; }
    void Clear() { total_ = 0; }

private:
    std::vector<std::uint32_t> ring_;
    std::uint64_t total_ = 0;
};

// One log file as opened by the fuzzer. A regular file is read back; the null device and a
// pipe take any number of words unseen; the full device keeps none.
struct LogTarget {
    enum Kind { kRegular, kNullDevice, kFullDevice, kPipe };
    std::string path;
    Kind kind = kRegular;
    bool header = false;  // a stream header existed when it was opened
};

// One writer's session: from the open that started it to the close, handle close, reset
// or failed open that ended it.
struct LogSession {
    std::uint64_t start = 0;  // stream position of the first word its files must hold
    std::uint64_t end = 0;    // stream position at its end
    bool ended = false;
    std::uint32_t largestHalf = 0;  // words, for the rotation bounds
    std::vector<LogTarget> files;
    // A loss report (or a call whose report the caller could not see) came after its start:
    // its files then need only hold a leading part of what they should.
    bool lossReported = false;
};

// Checks one session's files against the stream. Breaks (aborts) on any mismatch.
void CheckSession(const LogSession& session, const DeliveredStream& stream);

}  // namespace fuzz
