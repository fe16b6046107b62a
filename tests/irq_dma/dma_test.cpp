// DMA channels and block transfers: channel selection, the property word, the parameter
// record as the library receives it, and the words that arrive.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device/ovx_api.h"
#include "stream_check.h"
#include "test_support.h"

namespace tarsel::irq_dma {
namespace {

// Drives the channel open, block transfer and close calls against a simulated board and compares
// what the simulator recorded with what the caller got back. The fixture opens the board before
// each test; the driver calls it board 1 and the simulator index 0. Most transfer tests open a
// channel first, then look at the returned word count, the destination, the error cluster or the
// recorded parameters.
class DmaTest : public test::DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        TarselSim_SetClock(kSimClockStepped);
        test::OpenBoards(1);
    }
    // The recorded bytes are copied with memcpy, so the fields can be read by name without
    // alignment or aliasing trouble. EXPECT_EQ does not leave the function, so after a failed
    // lookup the copy still runs on the record as it stands.
    DmaParams LastParams() {
        TarselSimDmaRecord record{};
        EXPECT_EQ(TarselSim_LastDma(0, &record), 0);
        DmaParams params;
        std::memcpy(&params, record.params, sizeof params);
        return params;
    }
    lvhost::Cluster cluster;
};

TEST_F(DmaTest, OnlyBitZeroOfTheChannelCounts) {
    // 2 is binary 10, so bit zero is clear and channel 0 opens; 3 and -1 both have it set and open
    // channel 1.
    struct Case {
        std::int32_t channel;
        int opened;
    } const cases[] = {{2, 0}, {3, 1}, {-1, 1}, {0, 0}};
    for (const Case& c : cases) {
        Tarsel_Open_DMA_Channel(1, c.channel, 0, cluster);
        EXPECT_TRUE(TarselSim_DmaChannelIsOpen(0, c.opened)) << c.channel;
        // Closing gets the same unreduced number, so it must reduce it as opening does, or 3 would
        // leave channel 1 open.
        Tarsel_Close_DMA_Channel(1, c.channel, cluster);
        EXPECT_FALSE(TarselSim_DmaChannelIsOpen(0, c.opened)) << c.channel;
    }
    EXPECT_FALSE(cluster.status()) << cluster.message();
}

TEST_F(DmaTest, PropertyFlagSetsBitNineOnly) {
    // 0x6213 differs from 0x6013 by 0x200, which is bit nine. Flags 5 and -1 give the same word as
    // 1, so the flag counts as zero or nonzero and its own bits never reach the word.
    struct Case {
        std::int32_t flag;
        std::uint32_t word;
    } const cases[] = {{0, 0x00006013}, {1, 0x00006213}, {5, 0x00006213}, {-1, 0x00006213}};
    for (const Case& c : cases) {
        Tarsel_Open_DMA_Channel(1, 0, c.flag, cluster);
        EXPECT_EQ(TarselSim_DmaChannelProperties(0, 0), c.word) << c.flag;
        Tarsel_Close_DMA_Channel(1, 0, cluster);
    }
}

TEST_F(DmaTest, ABlockOfWordsArrivesInOrderWithTheRecordFilledAsTheLibraryExpects) {
    // Enabling the input buffer reports into its own cluster, so the status check below speaks
    // only for the open and the transfer.
    lvhost::Cluster local;
    Tarsel_Enable_Input_Buffer(1, local);
    TarselSim_PushWords(0, 256);
    Tarsel_Open_DMA_Channel(1, 0, 0, cluster);
    std::vector<std::uint32_t> words(256, 0xFFFFFFFF);
    EXPECT_EQ(Tarsel_DMA_FROM_Buffer(1, 0, 256, words.data(), cluster), 256u);
    EXPECT_FALSE(cluster.status()) << cluster.message();
    const DmaParams params = LastParams();
    EXPECT_EQ(params.destination, reinterpret_cast<std::uintptr_t>(words.data()));
    EXPECT_EQ(params.reserved, 0u);
    EXPECT_EQ(params.localAddress, 8u);
    // 256 words of four bytes each make 1024.
    EXPECT_EQ(params.byteCount, 1024u);
    EXPECT_EQ(params.flags, 2u);
    TarselSimDmaRecord record{};
    TarselSim_LastDma(0, &record);
    EXPECT_EQ(record.timeoutMs, 2000u);
    stream::FrameChecker checker(4);
    checker.Feed(words.data(), words.size());
    EXPECT_TRUE(checker.ok()) << checker.firstFault();
    // 256 words in frames of four give 64.
    EXPECT_EQ(checker.frames(), 64u);
}

TEST_F(DmaTest, AFailedTransferReturnsZeroAndReportsTheStatus) {
    Tarsel_Open_DMA_Channel(1, 1, 0, cluster);
    TarselSim_FailCall(kSimDmaTransfer, 0x30A, 1, -1);
    std::uint32_t words[16];
    EXPECT_EQ(Tarsel_DMA_FROM_Buffer(1, 1, 16, words, cluster), 0u);
    EXPECT_EQ(cluster.message(), "DMA Transfer ");
    EXPECT_EQ(cluster.code(), 0x30A);
}

// Stale words in the destination must not pass for a block that never came.
TEST_F(DmaTest, ABlockWithNoBoardToComeFromReadsAsZeros) {
    // Boards 0 and 11 fail the number check. Board 2 passes it, but the fixture opened just one
    // board, so the report names the transfer instead.
    const struct {
        std::uint32_t board;
        const char* message;
    } cases[] = {{0, "Invalid Board Number "}, {11, "Invalid Board Number "}, {2, "DMA Transfer "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.board);
        std::vector<std::uint32_t> words(64, 0xDEADBEEF);
        lvhost::Cluster reports;
        EXPECT_EQ(Tarsel_DMA_FROM_Buffer(c.board, 0, 64, words.data(), reports), 0u);
        EXPECT_EQ(reports.message(), c.message);
        EXPECT_EQ(words, std::vector<std::uint32_t>(64, 0u));
    }
}

TEST_F(DmaTest, AZeroCountPassesAZeroByteCountAndReturnsZero) {
    Tarsel_Open_DMA_Channel(1, 0, 0, cluster);
    // A real destination is passed so that the refusal of null destinations cannot be what returns
    // zero.
    std::uint32_t word = 0;
    EXPECT_EQ(Tarsel_DMA_FROM_Buffer(1, 0, 0, &word, cluster), 0u);
    EXPECT_EQ(LastParams().byteCount, 0u);
    EXPECT_FALSE(cluster.status());
}

TEST_F(DmaTest, CountsThatDoNotFitAndMissingDestinationsAreRefusedBeforeTheLibrary) {
    Tarsel_Open_DMA_Channel(1, 0, 0, cluster);
    std::uint32_t word = 0;
    struct Case {
        // 1u << 30 words would be 2^32 bytes, which wraps to 0 in the 32-bit byte count;
        // 0xFFFFFFFF words would wrap to 0xFFFFFFFC. The last case has a count that fits, so only
        // the null pointer can cause its refusal.
        std::uint32_t count;
        std::uint32_t* destination;
    } const cases[] = {{1u << 30, &word}, {0xFFFFFFFFu, &word}, {1, nullptr}};
    for (const Case& c : cases) {
        // Without this, the report of the case before could satisfy the checks of this one.
        cluster.clear();
        EXPECT_EQ(Tarsel_DMA_FROM_Buffer(1, 0, c.count, c.destination, cluster), 0u);
        EXPECT_EQ(cluster.message(), "DMA Transfer ");
        EXPECT_EQ(cluster.code(), 513);
    }
    EXPECT_EQ(TarselSim_CallCount(kSimDmaTransfer), 0u);
}

TEST_F(DmaTest, ClosingAChannelThatIsNotOpenReportsTheLibrarysAnswer) {
    Tarsel_Close_DMA_Channel(1, 1, cluster);
    EXPECT_EQ(cluster.message(), "DMA Close ");
    EXPECT_EQ(cluster.code(), kSimChannelNotOpen);
    // The same cluster is used again, so the open's text and code must replace those left by the
    // close.
    TarselSim_FailCall(kSimDmaOpen, 0x30B, 1, -1);
    Tarsel_Open_DMA_Channel(1, 0, 0, cluster);
    EXPECT_EQ(cluster.message(), "Open DMA ");
    EXPECT_EQ(cluster.code(), 0x30B);
}

TEST_F(DmaTest, ATransferWhoseWordsNeverComeFailsWithTheLibrarysTimeout) {
    // No words were pushed beforehand, so the transfer has nothing to complete with.
    Tarsel_Open_DMA_Channel(1, 0, 0, cluster);
    std::uint32_t words[8];
    EXPECT_EQ(Tarsel_DMA_FROM_Buffer(1, 0, 8, words, cluster), 0u);
    EXPECT_EQ(cluster.message(), "DMA Transfer ");
    EXPECT_EQ(cluster.code(), kSimTimeout);
}

}  // namespace
}  // namespace tarsel::irq_dma
