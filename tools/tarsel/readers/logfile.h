// Reading Tarsel log files: the 40-byte stream header, the sample words behind it (read in
// pieces, never the whole file at once), chains of files that hold one recording in turn,
// the block layout of two-board files, and volts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/register_map.h"
#include "common/stream_header.h"
#include "frame_rule.h"

namespace tarsel::logfile {

inline constexpr std::uint32_t kSignature = kStreamSignature;
inline constexpr std::size_t kHeaderBytes = kStreamHeaderBytes;
inline constexpr unsigned kMaxChannels = 4;
// Each board contributes at most this many words to a block.
inline constexpr std::uint32_t kMaxBoardBlock = regs::kMaxHalfWords;

// The stream header as the driver writes it.
using Header = StreamHeader;
using tarsel::kFullScaleCounts;

// What in the header the driver never writes ("channelCount 100 (the driver writes 0 to 4
// channels)"), or empty for a header it can have written.
std::string HeaderFault(const Header& header);

// The 14-bit sample in bits 0-15, sign-extended by the board.
inline std::int16_t SampleOf(std::uint32_t word) {
    return static_cast<std::int16_t>(word & 0xFFFF);
}
inline double Volts(std::int16_t sample, double rangeVolts) {
    return sample * rangeVolts / kFullScaleCounts;
}

// A file that cannot be read as a log file, with a message for the user.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An open log file. The constructor checks that it is one: a regular file (never opened when
// it is a FIFO or a device), a 40-byte header whose every field is one the driver writes,
// then 4-byte words. A file cut short in the middle of a word (a copy that
// stopped, a full disk) is read up to its last whole word; strayBytes() tells how many
// bytes of the cut word are left over.
class LogFile {
public:
    explicit LogFile(const std::string& path);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    const std::string& path() const { return path_; }
    const Header& header() const { return header_; }
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t words() const { return (bytes_ - kHeaderBytes) / 4; }
    unsigned strayBytes() const { return static_cast<unsigned>((bytes_ - kHeaderBytes) % 4); }

    // Reads count sample words from word index first on; throws Error on a short read.
    // Threads may read at once.
    void Read(std::uint64_t first, std::size_t count, std::uint32_t* out) const;

    // Words read so far, to tell how much of the file a decision took.
    std::uint64_t wordsRead() const { return wordsRead_; }

    // Hands the words [first, first + count) to sink in pieces in order; sink returns
    // false to stop early.
    void ForEachChunk(std::uint64_t first, std::uint64_t count,
                      const std::function<bool(const std::uint32_t*, std::size_t)>& sink) const;

private:
    std::string path_;
    std::FILE* file_ = nullptr;
    std::uint64_t bytes_ = 0;
    Header header_;
#if defined(_WIN32)
    mutable std::mutex lock_;             // over the stream's position and its reads
    mutable std::uint64_t position_ = 0;  // byte offset the stream stands at
#endif
    mutable std::atomic<std::uint64_t> wordsRead_{0};
};

// The log files of one recording in the order they were written: the stream goes on in
// each file where the file before it ended (the driver moves on to the next file between
// halves of its buffer, so every file but a cut one ends on a block's end). A chain of one
// file is a single log file.
class Chain {
public:
    // Opens every file; throws Error when one is not a log file or does not go on from the
    // first (another sample rate, channel count or range in its header).
    explicit Chain(const std::vector<std::string>& paths);
    std::size_t size() const { return files_.size(); }
    const LogFile& file(std::size_t i) const { return *files_[i]; }
    const LogFile& first() const { return *files_.front(); }
    const Header& header() const { return first().header(); }
    std::uint64_t words() const;
    std::vector<std::string> paths() const;
    // What the user should know before trusting the data: files cut in a word.
    std::vector<std::string> Warnings() const;

private:
    std::vector<std::unique_ptr<LogFile>> files_;
};

// How the words of a file are divided between boards. A one-board file is one board's
// stream (countB 0); in a two-board file every block is countA words of the first board
// followed by countB words of the second.
struct Layout {
    std::uint32_t countA = 0;
    std::uint32_t countB = 0;
    unsigned channelsA = 0;
    unsigned channelsB = 0;
    // Words of each board's stream before its first whole frame: the end of a frame cut off
    // at the start (a later file of a chain read alone, a damaged start), as the frame
    // counters show it; 0 where they show nothing. Frames are counted and read from there.
    std::uint64_t phaseA = 0;
    std::uint64_t phaseB = 0;

    bool TwoBoards() const { return countB != 0; }
    unsigned Boards() const { return TwoBoards() ? 2 : 1; }
    unsigned Channels(int board) const { return board == 0 ? channelsA : channelsB; }
    std::uint64_t Phase(int board) const { return board == 0 ? phaseA : phaseB; }
};

Layout OneBoard(unsigned channels);
// Words of board (0 or 1) in a file of total words.
std::uint64_t BoardWords(const Layout& layout, int board, std::uint64_t total);
// Whole frames of board in a file of total words, from the board's phase on.
std::uint64_t BoardFrames(const Layout& layout, int board, std::uint64_t total);
// Position in the file of the board's word i.
std::uint64_t FileIndex(const Layout& layout, int board, std::uint64_t i);
// The same over every file of a chain.
std::uint64_t BoardWords(const Layout& layout, int board, const Chain& chain);
std::uint64_t BoardFrames(const Layout& layout, int board, const Chain& chain);

// Finds the two-board layout from the frame counters that simulated boards put in bits
// 16-31: at the end of the first board's part of a block the counter jumps back to the
// second board's. Returns nullopt when the words run as one board's stream, when no
// layout makes both boards' counters run on, or when bits 16-31 carry no counter at all;
// the last is seen within the first few words, so that the work is bounded by the layouts
// tried, never by the file's size.
std::optional<Layout> DetectTwoBoards(const LogFile& file, unsigned channelsA);

// Whether the board's words carry frame counters, with the frame length and phase they
// show: the rule of frame_rule.h over its sample windows, read through the whole chain (a
// bounded read, whatever the recording's length).
stream::CounterVerdict BoardCounters(const Chain& chain, const Layout& layout, int board);

// Where a board's word stands in the chain: the file that holds it and its word index there.
struct Place {
    std::size_t file = 0;
    std::uint64_t word = 0;
};
Place PlaceOf(const Chain& chain, const Layout& layout, int board, std::uint64_t boardWord);

// One board's words in order across the files of a chain, from its word firstWord on;
// only that board's parts of the blocks are read.
class BoardReader {
public:
    BoardReader(const Chain& chain, const Layout& layout, int board, std::uint64_t firstWord);
    // Fills out with up to max words; 0 at the end.
    std::size_t Next(std::uint32_t* out, std::size_t max);

private:
    const Chain& chain_;
    Layout layout_;
    int board_;
    std::size_t file_ = 0;  // the file that holds the next word
    std::uint64_t next_;    // board word index within that file
    std::uint64_t total_;   // board words in that file
};

// One board's frames (one sample per channel, in channel order), from frame firstFrame on;
// frame 0 begins at the board's phase.
class FrameReader {
public:
    FrameReader(const Chain& chain, const Layout& layout, int board, std::uint64_t firstFrame);
    unsigned channels() const { return channels_; }
    // Fills samples with up to frames whole frames (channels() samples each); returns the
    // frames given, 0 at the end.
    std::size_t Read(std::int16_t* samples, std::size_t frames);
    // Fills samples with the next frame's channels() samples; false at the end.
    bool Next(std::int16_t* samples) { return Read(samples, 1) == 1; }

private:
    BoardReader reader_;
    unsigned channels_;
    std::uint64_t framesLeft_;
    std::vector<std::uint32_t> buffer_;
    std::size_t have_ = 0;
    std::size_t used_ = 0;
};

}  // namespace tarsel::logfile
