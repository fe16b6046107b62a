// The stream's list of losses: one entry for a loss that goes on block after block, a new
// one after a block without it, the sums by kind, and a bound however long the run.
#include <gtest/gtest.h>

#include <cstdint>

#include "stream/stream_losses.h"

namespace tarsel::tool::streaming {
namespace {

Loss Of(LossKind kind, std::uint64_t words, std::uint32_t board = 1, const char* message = "") {
    Loss loss;
    loss.kind = kind;
    loss.words = words;
    loss.streamWord = 100 * words;
    loss.board = board;
    loss.message = message;
    return loss;
}

TEST(LossLogTest, ALossThatGoesOnIsOneEntryAndAPauseStartsAnother) {
    LossLog log;
    // Blocks 3, 4, 5 overflow on board 1; block 6 not; block 7 again. Board 2 beside it.
    for (std::uint64_t block : {3, 4, 5, 7}) log.Add(Of(LossKind::Overflow, 0), block);
    log.Add(Of(LossKind::Overflow, 0, 2), 4);
    log.Add(Of(LossKind::FrameGap, 40), 5);
    log.Add(Of(LossKind::FrameGap, 8), 6);
    // Two reports of one kind in one block, but different texts: two entries.
    log.Add(Of(LossKind::DriverReport, 0, 0, "Wait & Xfer - File Write too Slow "), 9);
    log.Add(Of(LossKind::DriverReport, 16, 0, "DMA Transfer "), 9);
    Loss gap = Of(LossKind::Gap, 1000, 0);
    gap.fileIndex = 1;
    log.Add(gap, 12);

    ASSERT_EQ(log.entries().size(), 7u);
    EXPECT_EQ(log.CountOf(LossKind::Overflow), 3u);
    EXPECT_EQ(log.CountOf(LossKind::Overflow, 1), 2u);
    EXPECT_EQ(log.entries()[0].streamWord, 0u);  // the first loss's place is kept
    EXPECT_EQ(log.CountOf(LossKind::FrameGap), 1u);
    EXPECT_EQ(log.WordsOf(LossKind::FrameGap, 1), 48u);
    EXPECT_EQ(log.WordsOf(LossKind::FrameGap, 2), 0u);
    EXPECT_EQ(log.CountOf(LossKind::DriverReport), 2u);
    EXPECT_EQ(log.gapWords(), 1000u);
    EXPECT_EQ(log.words(), 48u + 16u + 1000u);
    for (const Loss& loss : log.entries()) EXPECT_FALSE(loss.time.empty());
}

TEST(LossLogTest, AFullListExtendsItsLatestEntriesInsteadOfGrowing) {
    LossLog log;
    // Every other block: each loss its own entry, until the list is full.
    for (std::uint64_t block = 0; block < 4 * LossLog::kMaxEntries; block += 2) {
        log.Add(Of(LossKind::FrameGap, 4), block);
    }
    log.Add(Of(LossKind::Unwritten, 12, 0), 9 * LossLog::kMaxEntries);
    EXPECT_EQ(log.entries().size(), LossLog::kMaxEntries + 1);
    EXPECT_EQ(log.WordsOf(LossKind::FrameGap), 4u * 2 * LossLog::kMaxEntries);
    EXPECT_EQ(log.words(), 4u * 2 * LossLog::kMaxEntries + 12);
}

// A loss known only at least keeps the whole log's count a lower bound, also where it is
// merged into an entry counted exactly; a board's losses can be made so afterwards.
TEST(LossLogTest, ALossKnownOnlyAtLeastMakesTheCountALowerBound) {
    LossLog log;
    log.Add(Of(LossKind::FrameGap, 40), 1);
    log.Add(Of(LossKind::FrameGap, 40, 2), 1);
    EXPECT_TRUE(log.exact());
    Loss atLeast = Of(LossKind::FrameGap, 8);
    atLeast.exact = false;
    log.Add(atLeast, 2);  // extends board 1's entry
    ASSERT_EQ(log.entries().size(), 2u);
    EXPECT_FALSE(log.entries()[0].exact);
    EXPECT_TRUE(log.entries()[1].exact);
    EXPECT_FALSE(log.exact());
    EXPECT_EQ(log.words(), 88u);

    LossLog marked;
    marked.Add(Of(LossKind::Overflow, 0), 1);
    marked.Add(Of(LossKind::Overflow, 0, 2), 1);
    marked.MarkInexact(LossKind::Overflow, 2);
    EXPECT_TRUE(marked.entries()[0].exact);
    EXPECT_FALSE(marked.entries()[1].exact);
    EXPECT_FALSE(marked.exact());
}

}  // namespace
}  // namespace tarsel::tool::streaming
