// The frame-counter checker for word streams.
#include "stream_check.h"

#include <algorithm>

namespace tarsel::stream {

namespace {

// The range is half-open, while the text names the last frame included: 5 and 8 give "frames 5 to
// 7", 5 and 6 give "frame 5".
std::string Frames(std::uint64_t from, std::uint64_t to) {
    return from + 1 == to ? "frame " + std::to_string(from)
                          : "frames " + std::to_string(from) + " to " + std::to_string(to - 1);
}

}  // namespace

FrameChecker::FrameChecker(unsigned channels, bool aheadOnly)
    : channels_(channels == 0 ? 1 : channels), aheadOnly_(aheadOnly) {}

// The current frame ends with run_ words where one per channel was due (a frame with
// too many words has been reported word by word already).
void FrameChecker::ShortFrame() {
    Fault([&] {
        return "frame " + std::to_string(current_) + " has " + std::to_string(run_) + " of " +
               std::to_string(channels_) + " words";
    });
    // The guard keeps the unsigned difference from wrapping when the run is longer than the frame.
    if (run_ < channels_) missingWords_ += channels_ - run_;
}

namespace {

// Frames looked at together on the fast path: their words are compared without a branch,
// and a stretch that holds a fault is gone through again word by word.
constexpr std::size_t kStretchFrames = 64;

// Whole frames of `channels` words from words on, each frame's words carrying the counter
// in top (bits 16-31, the low half 0) and the frames after it one more each: how many of
// the first `frames` frames do, in whole stretches of kStretchFrames. The counter's top
// half wraps with the 32-bit word, as the 16-bit counter does.
template <unsigned Channels>
std::size_t MatchingFrames(const std::uint32_t* words, std::size_t frames, std::uint32_t top) {
    std::size_t done = 0;
    for (; done + kStretchFrames <= frames; done += kStretchFrames) {
        const std::uint32_t* w = words + done * Channels;
        std::uint32_t t = top + static_cast<std::uint32_t>(done) * 0x10000u;
        // One accumulator per channel, so that a frame's words are compared side by side
        // and the stretch is summed up once.
        std::uint32_t differ[Channels] = {};
        for (std::size_t f = 0; f < kStretchFrames; ++f, t += 0x10000u) {
            for (unsigned c = 0; c < Channels; ++c) {
                differ[c] |= (w[f * Channels + c] & 0xFFFF0000u) ^ t;
            }
        }
        std::uint32_t any = 0;
        for (unsigned c = 0; c < Channels; ++c) any |= differ[c];
        if (any != 0) break;
    }
    return done;
}

std::size_t MatchingFrames(unsigned channels, const std::uint32_t* words, std::size_t frames,
                           std::uint32_t top) {
    switch (channels) {
        case 1:
            return MatchingFrames<1>(words, frames, top);
        case 2:
            return MatchingFrames<2>(words, frames, top);
        case 3:
            return MatchingFrames<3>(words, frames, top);
        case 4:
            return MatchingFrames<4>(words, frames, top);
        default:
            return 0;
    }
}

}  // namespace

void FrameChecker::Feed(const std::uint32_t* words, std::size_t count) {
    std::size_t i = 0;
    while (i < count) {
        // At a frame's end, whole frames that count on by one go at memory speed; the
        // first stretch that does not, and the words after the last whole stretch, go
        // word by word below.
        if (words_ != 0 && run_ == channels_) {
            const std::size_t good = MatchingFrames(channels_, words + i, (count - i) / channels_,
                                                    static_cast<std::uint32_t>(next_) << 16);
            if (good != 0) {
                unwrapped_ = next_ + good - 1;
                next_ = unwrapped_ + 1;
                current_ = static_cast<std::uint16_t>(unwrapped_);
                firstRun_ = false;
                frameStartDue_ = false;
                frames_ += good;
                words_ += good * channels_;
                i += good * channels_;
            }
        }
        std::size_t end = std::min(count, i + kStretchFrames * channels_);
        FeedWords(words, i, end);
        // On to the end of the frame the stretch stopped in, so that the fast path can
        // take over again at the next frame.
        for (; end < count && run_ != channels_; ++end) FeedWords(words, end, end + 1);
        i = end;
    }
}

void FrameChecker::FeedWords(const std::uint32_t* words, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        const std::uint16_t frame = FrameOf(words[i]);
        if (words_ == 0) {
            firstFrame_ = current_ = frame;
            run_ = 1;
            frames_ = 1;
            unwrapped_ = firstUnwrapped_ = frame;
            next_ = unwrapped_ + 1;
            if (anchorPending_) {
                // Named the start of a frame: this first frame must be whole too.
                offset_ = pendingFrame_ - unwrapped_;
                anchored_ = true;
                anchorPending_ = false;
                firstRun_ = false;
            }
        } else if (frame == current_ && !frameStartDue_) {
            if (++run_ > channels_) {
                Fault([&] {
                    return "frame " + std::to_string(frame) + " has more than " +
                           std::to_string(channels_) + " words";
                });
            }
        } else {
            const std::uint16_t expected = static_cast<std::uint16_t>(next_);
            if (run_ != channels_ && !firstRun_) ShortFrame();
            if (frame != expected) {
                const auto ahead = static_cast<std::uint16_t>(frame - expected);
                if (ahead < 0x8000 || aheadOnly_) {
                    missingFrames_ += ahead;
                    unwrapped_ = next_ + ahead;
                } else {
                    unwrapped_ = next_ - (0x10000u - ahead);
                }
                Fault([&] {
                    return "frame " + std::to_string(frame) +
                           (frameStartDue_ ? " where frame " + std::to_string(expected) + " was due"
                                           : " follows frame " + std::to_string(current_));
                });
            } else {
                unwrapped_ = next_;
            }
            next_ = unwrapped_ + 1;
            current_ = frame;
            run_ = 1;
            firstRun_ = false;
            frameStartDue_ = false;
            ++frames_;
        }
        ++words_;
    }
}

// Ties the next word to the board's own frame number, which reveals losses that the 16-bit counter
// cannot show.
void FrameChecker::At(std::uint64_t frame) {
    if (words_ == 0) {
        anchorPending_ = true;
        pendingFrame_ = frame;
        return;
    }
    if (run_ != channels_ && !firstRun_) ShortFrame();
    run_ = channels_;  // reported here, not again at the next word
    // Makes the next word open a new frame even if its counter equals the current one, as after a
    // loss of 65535 frames.
    frameStartDue_ = true;
    if (!anchored_) {
        // The first anchor only fixes the offset. With 41 next and frame 1000 named it is 959; if
        // 1010 is named when 45 is next, due is 51 and frames 1004 to 1009 are missing.
        offset_ = frame - next_;
        anchored_ = true;
        return;
    }
    const std::uint64_t due = frame - offset_;
    const std::uint64_t expected = next_ + offset_;
    if (due > next_) {
        const std::uint64_t missing = due - next_;
        missingFrames_ += missing;
        Fault([&] {
            return Frames(expected, frame) + " of the board missing" +
                   (missing % 0x10000 == 0 ? ", unseen by the counter" : "");
        });
    } else if (due < next_) {
        Fault([&] { return "the board's " + Frames(frame, expected) + " came more than once"; });
    }
    // Moving on to the named frame keeps Feed from counting the same gap again.
    next_ = due;
}

void FrameChecker::ExpectFrames(std::uint64_t frames, std::uint64_t tolerance) {
    const std::uint64_t covered = spanFrames();
    if (covered + tolerance < frames) {
        // Past the tolerance the whole shortfall counts: 95 frames covered of 100 with a tolerance
        // of 3 add 5, not 2.
        missingFrames_ += frames - covered;
        Fault([&] {
            return "the stream covers " + std::to_string(covered) + " frames of the " +
                   std::to_string(frames) +
                   " that its time took: " + std::to_string(frames - covered) + " missing";
        });
    } else if (covered > frames + tolerance) {
        Fault([&] {
            return "the stream covers " + std::to_string(covered) + " frames, more than the " +
                   std::to_string(frames) + " that its time took";
        });
    }
}

BlockStreamChecker::BlockStreamChecker(unsigned channelsA, unsigned channelsB, std::uint32_t countA,
                                       std::uint32_t countB)
    : a_(channelsA), b_(channelsB), countA_(countA), countB_(countB) {}

// Deals the words out in turns of countA_ and countB_. The position outlasts the call: with counts
// 6 and 4 and position 4, eight words split into 2, 4 and 2, leaving position 2.
void BlockStreamChecker::Feed(const std::uint32_t* words, std::size_t count) {
    const std::uint64_t block = static_cast<std::uint64_t>(countA_) + countB_;
    std::size_t done = 0;
    while (done < count) {
        // Without a second share everything goes to the first checker, and the modulo below never
        // sees a zero block.
        if (block == 0 || countB_ == 0) {
            a_.Feed(words + done, count - done);
            return;
        }
        const bool inA = position_ < countA_;
        const std::uint64_t left = inA ? countA_ - position_ : block - position_;
        const std::size_t take = static_cast<std::size_t>(
            left < static_cast<std::uint64_t>(count - done) ? left : count - done);
        (inA ? a_ : b_).Feed(words + done, take);
        done += take;
        position_ = (position_ + take) % block;
    }
}

void BlockStreamChecker::At(std::uint64_t frameA, std::uint64_t frameB) {
    a_.At(frameA);
    if (countB_ != 0) b_.At(frameB);
}

// A fault of the first board hides one of the second, whichever came earlier; the text is empty
// when neither has any.
std::string BlockStreamChecker::firstFault() const {
    if (!a_.ok()) return "first board, " + a_.firstFault();
    if (!b_.ok()) return "second board, " + b_.firstFault();
    return {};
}

}  // namespace tarsel::stream
