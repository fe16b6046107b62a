// Checks a stream of sample words from one simulated board: bits 16-31 of each word carry
// a frame counter that counts up by one per frame (one word per enabled channel), so any
// word lost, repeated or reordered on the way shows as a break in the counter.
//
// What the counter cannot show. It has 16 bits: frame f carries f mod 65536. A run of
// exactly k * 65,536 frames that vanished leaves the counter running on as if nothing
// had happened, and so does a run of k * 65,536 frames repeated or put in the place of
// another. With four channels and the largest threshold a board's half is 262,144
// frames, four times 65,536: a whole half lost from a file is invisible to the counter.
// No check of a file's words alone can see such a loss; it takes knowledge from outside
// the words of where each word stands in the board's stream:
//  - the board's own count of the frames it made (the simulator's word counts): At()
//    tells the checker which frame of the board's stream the next word begins, and the
//    words fed since the last such point must fill exactly the frames between them;
//  - a duration measured apart from the file (a recording that ran for a known time at
//    the header's sample rate): ExpectFrames() compares the frames the stream covers with
//    that count, within the clock's tolerance.
// A file alone (its header records the rate but no start or end time, and the board may
// have started long after the file was opened) gives neither, so `continuous` for a file
// means: no loss that is not a whole multiple of 65,536 frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarsel::stream {

inline std::uint16_t FrameOf(std::uint32_t word) {
    return static_cast<std::uint16_t>(word >> 16);
}

// Feed the words of one board in order, in pieces of any size. A frame is a run of words
// with one counter value; each run must hold exactly `channels` words (the first and the
// last run of the stream may be partial) and each run's counter must follow the one
// before it (modulo 65536), or the frame that At() named.
class FrameChecker {
public:
    // aheadOnly: the words come as a FIFO gives them, oldest first, so the counter never
    // goes back: every jump is frames missing ahead of the one due (modulo 65536), however
    // far. Otherwise a jump of 32,768 frames or more is taken for words come again or out
    // of order.
    explicit FrameChecker(unsigned channels, bool aheadOnly = false);

    void Feed(const std::uint32_t* words, std::size_t count);
    // The next word fed begins frame `frame` of the board's stream, in the board's own
    // numbering (not wrapped; any origin, the same for every call). The first call only
    // ties the numbering to the counter of the next word. Each later call checks that the
    // frames fed since the one before are exactly those between them: a shortfall is a
    // fault with its frames counted missing, even when the counter ran on across it
    // (a whole multiple of 65,536), and too many frames are a fault too. The next word's
    // counter must then be `frame` modulo 65536 from the counter tied at the first call.
    // A call with no words after it checks the stream's end.
    void At(std::uint64_t frame);
    // Ends the stream against a frame count known from outside it (rate x duration): a
    // fault when the frames it covers, those the counter or At() showed missing included,
    // fall short of `frames` by more than `tolerance`; what is short is counted missing.
    void ExpectFrames(std::uint64_t frames, std::uint64_t tolerance);

    bool ok() const { return faults_ == 0; }
    std::uint64_t words() const { return words_; }
    std::uint64_t frames() const { return frames_; }
    std::uint64_t faults() const { return faults_; }
    // Frames missing where the counter jumped ahead, or where At() or ExpectFrames()
    // found frames that the counter did not show.
    std::uint64_t missingFrames() const { return missingFrames_; }
    // Words missing from frames that came with fewer than one word per channel (the
    // stream's first and last frame aside).
    std::uint64_t missingWords() const { return missingWords_; }
    // Frames from the first word's to the last word's, the missing ones included.
    std::uint64_t spanFrames() const { return words_ == 0 ? 0 : unwrapped_ - firstUnwrapped_ + 1; }
    std::uint16_t firstFrame() const { return firstFrame_; }
    std::uint16_t lastFrame() const { return current_; }
    // Where and how the stream first broke, empty while ok().
    const std::string& firstFault() const { return firstFault_; }
    // The word (counted from the stream's first) at which it first broke; 0 while ok().
    std::uint64_t firstFaultWord() const { return firstFaultWord_; }

private:
    // Counts a fault; the text (made by what(), only for the first fault) says where the
    // stream first broke. A stream that is no counter stream faults at every word, so the
    // later faults must cost no more than the count.
    template <typename Text>
    void Fault(const Text& what) {
        if (faults_ == 0) {
            firstFault_ = "word " + std::to_string(words_) + ": " + what();
            firstFaultWord_ = words_;
        }
        ++faults_;
    }
    void ShortFrame();
    // Feed's path word by word, for words [from, to).
    void FeedWords(const std::uint32_t* words, std::size_t from, std::size_t to);

    unsigned channels_;
    bool aheadOnly_;
    std::uint64_t words_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t faults_ = 0;
    std::uint64_t missingFrames_ = 0;
    std::uint64_t missingWords_ = 0;
    std::uint64_t firstFaultWord_ = 0;
    std::uint16_t firstFrame_ = 0;
    std::uint16_t current_ = 0;
    unsigned run_ = 0;
    bool firstRun_ = true;
    // The frames as the checker counts them, not wrapped: the current run's and the one
    // the next run must have. With anchored_, the board's frame f is unwrapped_ f - offset_.
    std::uint64_t unwrapped_ = 0;
    std::uint64_t firstUnwrapped_ = 0;
    std::uint64_t next_ = 0;
    std::uint64_t offset_ = 0;
    bool anchored_ = false;
    bool anchorPending_ = false;  // At() before the first word: tie at that word
    std::uint64_t pendingFrame_ = 0;
    bool frameStartDue_ = false;  // At() named the next word the start of a frame
    std::string firstFault_;
};

// A two-board stream: each block is countA words of the first board followed by countB
// words of the second; one checker per board. With countB 0 it is a one-board stream.
class BlockStreamChecker {
public:
    BlockStreamChecker(unsigned channelsA, unsigned channelsB, std::uint32_t countA,
                       std::uint32_t countB);
    void Feed(const std::uint32_t* words, std::size_t count);
    // At a block's start: the frames of each board's stream that the block's parts begin
    // (FrameChecker::At; frameB is not used for a one-board stream).
    void At(std::uint64_t frameA, std::uint64_t frameB);
    bool ok() const { return a_.ok() && b_.ok(); }
    const FrameChecker& first() const { return a_; }
    const FrameChecker& second() const { return b_; }
    std::string firstFault() const;

private:
    FrameChecker a_;
    FrameChecker b_;
    std::uint32_t countA_;
    std::uint32_t countB_;
    std::uint64_t position_ = 0;  // word position within the current block
};

}  // namespace tarsel::stream
