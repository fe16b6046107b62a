// What the stream checks of each board block by block: whether its words carry frame
// counters, the gaps they show, its FIFO's overflow flag, and at the end what the time of
// the run says was lost besides.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "common/register_map.h"
#include "frame_rule.h"
#include "stream/stream_run.h"
#include "stream_check.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::tool::streaming {

namespace {

// The frame counters' period, and what the time of the run is taken to tell within: the
// board's clock and the host's agree to 0.2%, and a board (the simulator's pacing) may
// make its words up to 20 ms late.
constexpr double kCounterPeriod = 65536;
constexpr double kClockTolerance = 0.002;
constexpr double kPacingSlack = 0.020;

// Frames a board's first words must hold before the tool decides whether they carry
// frame counters.
constexpr std::size_t kProbeFrames = 32;

// Whether a board's first words carry frame counters of one word per enabled channel: the
// rule every reader of the recording applies too.
bool HasFrameCounters(const std::vector<std::uint32_t>& words, unsigned channels) {
    const stream::CounterVerdict verdict = stream::DetectCounters(words.data(), words.size());
    return verdict.Fit(channels);
}

}  // namespace

std::uint64_t StreamBoard::lost() const {
    return frames ? frames->missingFrames() * facts.channels + frames->missingWords() : 0;
}

// Decides from the probe, then feeds it to the counters' checker block by block, so that
// each gap is placed in the block it came in.
void StreamBoard::Decide(LossLog& losses) {
    checked = true;
    counters = HasFrameCounters(probe, facts.channels);
    if (counters) {
        // The FIFO gives its words oldest first: every jump of the counter is a gap ahead.
        frames.emplace(facts.channels, true);
        for (std::size_t i = 0; i < probeBlocks.size(); ++i) {
            const std::uint64_t before = lost();
            frames->Feed(probe.data() + i * words, words);
            NoteGap(before, probeBlocks[i].first, probeBlocks[i].second, losses);
        }
    }
    probe = {};
    probeBlocks = {};
}

void StreamBoard::NoteGap(std::uint64_t before, std::uint64_t block, std::uint64_t streamWord,
                          LossLog& losses) const {
    if (lost() <= before) return;
    Loss loss;
    loss.kind = LossKind::FrameGap;
    loss.words = lost() - before;
    loss.streamWord = streamWord;
    loss.board = number;
    losses.Add(loss, block);
}

void StreamBoard::Transferred(Clock::time_point start, Clock::time_point end) {
    longestWait = std::max(longestWait, std::chrono::duration<double>(end - lastCallStart).count());
    lastCallStart = start;
    ++blocksSeen;
}

void StreamBoard::Finish(LossLog& losses, std::uint64_t streamWord) {
    if (!checked && !probe.empty()) Decide(losses);
    if (overflows == 0 && lost() == 0) return;
    // Words are lost while the FIFO is full, between two transfers: a gap the counters show
    // is whole where the board cannot make a counter's turn of frames in that time.
    const double rate = facts.rate;
    countExact = frames.has_value() && rate > 0 &&
                 longestWait * rate * (1 + kClockTolerance) < kCounterPeriod;
    if (rate > 0 && blocksSeen > 0) {
        // Every frame the board made before the last transfer began came, was counted
        // lost, is in the FIFO, or was lost uncounted.
        const double seconds =
            std::chrono::duration<double>(lastCallStart - enabled).count() - kPacingSlack;
        const double made = seconds * rate * (1 - kClockTolerance);
        const double came = static_cast<double>(blocksSeen) * words / facts.channels;
        const double held = std::ceil(static_cast<double>(fifo.words) / facts.channels);
        const double missing = std::floor(made - came - held);
        const std::uint64_t atLeast =
            missing > 0 ? static_cast<std::uint64_t>(missing) * facts.channels : 0;
        if (atLeast > lost()) {
            countExact = false;
            Loss loss;
            loss.kind = LossKind::Shortfall;
            loss.words = atLeast - lost();
            loss.exact = false;
            loss.streamWord = streamWord;
            loss.board = number;
            losses.Add(loss, blocksSeen);
        }
    }
    if (!countExact) {
        losses.MarkInexact(LossKind::FrameGap, number);
        losses.MarkInexact(LossKind::Overflow, number);
    }
}

void StreamBoard::Check(const std::uint32_t* part, std::uint64_t block, std::uint64_t streamWord,
                        ErrorCluster* cluster, LossLog& losses) {
    if (!checked) {
        probe.insert(probe.end(), part, part + words);
        probeBlocks.emplace_back(block, streamWord);
        if (probe.size() >= kProbeFrames * facts.channels) Decide(losses);
    } else if (frames) {
        const std::uint64_t before = lost();
        frames->Feed(part, words);
        NoteGap(before, block, streamWord, losses);
    }
    // Every board is watched by its flag, whether or not its words carry counters.
    if (Tarsel_CheckInterruptStatus(number, regs::kFifoOverflowFlag, cluster) &
        regs::kFifoOverflowFlag) {
        ++overflows;
        Loss loss;
        loss.kind = LossKind::Overflow;
        loss.streamWord = streamWord;
        loss.board = number;
        losses.Add(loss, block);
    }
}

}  // namespace tarsel::tool::streaming
