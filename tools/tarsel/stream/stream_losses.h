// The losses one stream saw, as the sidecar records them: each with its kind, its words,
// where in the stream and when.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarsel::tool::streaming {

// What kind of loss the stream saw.
enum class LossKind {
    Overflow,      // the board flagged that its FIFO overflowed
    FrameGap,      // the frame counters in a board's words show words missing
    DriverReport,  // the driver reported a failure that cost words (or may have)
    Unwritten,     // words handed over to the writer that the log files do not hold
    Gap,           // words between a too-slow writer's files and the next file's start
    Shortfall,     // words a board made in the run's time that neither came nor were counted
};

// One loss as the sidecar records it.
struct Loss {
    LossKind kind = LossKind::Overflow;
    std::uint64_t words = 0;               // what is known: the count, or with !exact at least
    bool exact = true;                     // words is the count, not only a lower bound
    std::uint64_t streamWord = 0;          // where it falls: the chain's logged words before it
    std::string time;                      // when the tool saw it, UTC
    std::uint32_t board = 0;               // the board's number; 0 for a loss of the whole stream
    std::optional<std::size_t> fileIndex;  // a gap: the file (0-based) logging resumed in
    std::string message;                   // the driver's report, where it made one
    std::optional<std::int32_t> code;
};

// Every loss of a run, in the order seen. A loss of the same kind, board and report in the
// block after the latest one's extends that entry, so that a board that overflows block
// after block makes one entry; past kMaxEntries every loss extends the latest entry of its
// kind and board, so the list stays bounded however long the run.
class LossLog {
public:
    static constexpr std::size_t kMaxEntries = 1000;

    void Add(Loss loss, std::uint64_t block);
    const std::vector<Loss>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    std::uint64_t words() const { return words_; }
    // Words of the gaps before logging resumed in a next file: not in the chain, so that a
    // place in the chain is a place in the stream less the gaps before it.
    std::uint64_t gapWords() const { return gapWords_; }
    // Words of the losses of one kind (and one board, unless board is 0).
    std::uint64_t WordsOf(LossKind kind, std::uint32_t board = 0) const;
    std::size_t CountOf(LossKind kind, std::uint32_t board = 0) const;
    // Whether words() is the count of every word lost, or only a lower bound.
    bool exact() const;
    // The losses of one kind and board become counts of at least their words.
    void MarkInexact(LossKind kind, std::uint32_t board);

private:
    std::vector<Loss> entries_;
    std::vector<std::uint64_t> lastBlocks_;  // per entry, the block of its latest loss
    std::uint64_t words_ = 0;
    std::uint64_t gapWords_ = 0;
};

// "2026-12-26T01:02:03Z": now, in UTC.
std::string UtcNow();

}  // namespace tarsel::tool::streaming
