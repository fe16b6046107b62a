// The transfer loop: where each block lands in the double buffer, what the caller gets,
// when halves are handed over or refilled, and the waits.
#include "platform/testing.h"
#include "streaming_fixture.h"

namespace tarsel::acquisition {
namespace {

class TransferTest : public StreamingTest {
protected:
    // Words received by the caller, checked across calls.
    void Check(stream::FrameChecker& checker) {
        checker.Feed(block.data(), block.size());
        EXPECT_TRUE(checker.ok()) << checker.firstFault();
    }
};

TEST_F(TransferTest, BlocksFillTheHalfAndRefillItWhileNotLogging) {
    Start(1023);  // 4096 words per half
    ASSERT_EQ(SetUpAcquisition(), 0);
    std::uint32_t* const halfA = state.handOver.halfA.load();
    stream::FrameChecker checker(4);
    for (const std::uint32_t expectedFill : {1024u, 2048u, 3072u, 0u, 1024u}) {
        EXPECT_EQ(Step(1024), 1024u);
        Check(checker);
        EXPECT_EQ(state.fill, expectedFill);
        EXPECT_EQ(state.dmaTarget, halfA);
    }
    EXPECT_EQ(state.handOver.pendingA.load() | state.handOver.pendingB.load(), 0u);
    EXPECT_FALSE(cluster.status()) << cluster.message();
}

TEST_F(TransferTest, AFullHalfIsHandedOverWhileLogging) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    state.loggingActive = 1;  // as an open log file sets it; no writer takes the halves
    std::uint32_t* const halfA = state.handOver.halfA.load();
    for (int call = 0; call < 4; ++call) EXPECT_EQ(Step(1024), 1024u);
    EXPECT_EQ(state.handOver.pendingA.load(), 4096u);
    EXPECT_EQ(state.handOver.pendingB.load(), 0u);
    EXPECT_EQ(state.dmaTarget, state.handOver.halfB.load());
    EXPECT_EQ(state.fill, 0u);
    // The half holds the four blocks in call order.
    stream::FrameChecker checker(4);
    checker.Feed(halfA, 4096);
    EXPECT_TRUE(checker.ok()) << checker.firstFault();
    EXPECT_EQ(checker.frames(), 1024u);
}

TEST_F(TransferTest, ABlockAsLongAsTheHalfHandsOverAtEveryCall) {
    Start(255);  // 1024 words per half
    ASSERT_EQ(SetUpAcquisition(), 0);
    state.loggingActive = 1;
    std::uint32_t* const halves[2] = {state.handOver.halfA.load(), state.handOver.halfB.load()};
    for (int call = 0; call < 4; ++call) {
        EXPECT_EQ(state.dmaTarget, halves[call % 2]);
        EXPECT_EQ(Step(1024), 1024u);
        EXPECT_EQ((call % 2 == 0 ? state.handOver.pendingA : state.handOver.pendingB).load(),
                  1024u);
    }
    state.loggingActive = 0;
    Step(1024);
    Step(1024);
    EXPECT_EQ(state.dmaTarget, halves[0]);
}

TEST_F(TransferTest, WordsThatNoWholeBlockFillsStayUnfilled) {
    Start(249);  // 1000 words per half
    ASSERT_EQ(SetUpAcquisition(), 0);
    state.loggingActive = 1;
    std::uint32_t* const halfA = state.handOver.halfA.load();
    for (int call = 0; call < 3; ++call) EXPECT_EQ(Step(300), 300u);
    EXPECT_EQ(state.handOver.pendingA.load(), 900u);
    for (int word = 900; word < 1000; ++word) ASSERT_EQ(halfA[word], 0u) << word;
}

TEST_F(TransferTest, TwoBoardsPlaceThePrimarysWordsFirstInEveryBlock) {
    Start(1023, 2);
    ASSERT_EQ(SetUpAcquisition(), 0);
    stream::BlockStreamChecker checker(4, 4, 256, 512);
    for (int call = 0; call < 6; ++call) {
        TarselSim_PushWords(0, 256);
        TarselSim_PushWords(1, 512);
        TarselSim_FireSource(0, 0);
        TarselSim_FireSource(1, 0);
        ASSERT_EQ(Transfer(256, 512), 768u);
        checker.Feed(block.data(), block.size());
    }
    EXPECT_TRUE(checker.ok()) << checker.firstFault();
    EXPECT_EQ(checker.first().words(), 6u * 256u);
    EXPECT_EQ(checker.second().words(), 6u * 512u);
    // The half holds the same words as the caller was given, primary's first.
    EXPECT_EQ(state.fill, 6u * 768u);
}

TEST_F(TransferTest, WithoutASecondaryBoardItsChannelAndCountAreIgnored) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    Arrive(512);
    block.assign(512, 0);
    EXPECT_EQ(Tarsel_Wait_And_Transfer(1, 0, 0, 1, 512, 999, block.data(), cluster), 512u);
    EXPECT_EQ(state.fill, 512u);
    EXPECT_FALSE(cluster.status()) << cluster.message();
}

TEST_F(TransferTest, NoInterruptWithinTheWaitReturnsZeroAndChangesNothing) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    Step(1024);
    platform::testing::SetWaitCapMs(20);
    EXPECT_EQ(Transfer(1024), 0u);
    EXPECT_EQ(state.fill, 1024u);
    EXPECT_FALSE(cluster.status());
    EXPECT_EQ(Tarsel_Wait_For_Interrupt(1, 0), 0);
}

// With no event to wait on a transfer cannot pace the caller: it says so rather than
// return at once as if it had timed out. The plain wait reports nothing, as ever.
TEST_F(TransferTest, BeforeAnySetupATransferReportsTheMissingSetup) {
    Start(1023);
    EXPECT_EQ(Transfer(16), 0u);
    EXPECT_EQ(cluster.message(), "Must Run Setup Interrupts First ");
    EXPECT_EQ(cluster.code(), 513);
    cluster.clear();
    // A two-board transfer after a one-board setup has no pair of events either.
    ASSERT_EQ(SetUpAcquisition(), 0);
    EXPECT_EQ(Tarsel_Wait_And_Transfer(1, 2, 0, 0, 16, 16, block.data(), cluster), 0u);
    EXPECT_EQ(cluster.message(), "Must Run Setup Interrupts First ");
    Tarsel_Close_Handle(1, cluster);
    cluster.clear();
    EXPECT_EQ(Transfer(16), 0u);
    EXPECT_EQ(cluster.message(), "Must Run Setup Interrupts First ");
    EXPECT_EQ(Tarsel_Wait_For_Interrupt(1, 0), 0);
    EXPECT_EQ(Tarsel_Wait_For_Interrupt(1, 2), 0);
}

TEST_F(TransferTest, AfterTheBuffersAreDroppedASuccessfulWaitReportsTheMissingSetup) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    ASSERT_EQ(Tarsel_Get_Handle(cluster, 1), 1);
    EXPECT_EQ(state.dmaTarget, nullptr);
    EXPECT_EQ(Step(16), 0u);
    EXPECT_EQ(cluster.message(), "Must Run Setup Interrupts First ");
    EXPECT_EQ(cluster.code(), 513);
}

TEST_F(TransferTest, AFailedTransferIsReportedAndTheBlockStillCounts) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    TarselSim_FailCall(kSimDmaTransfer, 0x330, 1, -1);
    EXPECT_EQ(Step(256), 256u);
    EXPECT_EQ(cluster.message(), "DMA Transfer ");
    EXPECT_EQ(cluster.code(), 0x330);
    EXPECT_EQ(state.fill, 256u);
}

TEST_F(TransferTest, BlocksThatCannotFitTheHalfAreRefused) {
    Start(1023, 2);
    ASSERT_EQ(SetUpAcquisition(), 0);  // 8192 words per half
    struct Case {
        std::uint32_t countA, countB;
    } const cases[] = {{8193, 0}, {4096, 4097}, {0xFFFFFFFFu, 2}};
    for (const Case& c : cases) {
        cluster.clear();
        Arrive(0);
        block.assign(16, 0);
        EXPECT_EQ(Tarsel_Wait_And_Transfer(1, 2, 0, 0, c.countA, c.countB, block.data(), cluster),
                  0u);
        EXPECT_EQ(cluster.message(), "Wait & Xfer - Block Too Large ");
        EXPECT_EQ(cluster.code(), 513);
    }
    EXPECT_EQ(state.fill, 0u);
    EXPECT_EQ(TarselSim_CallCount(kSimDmaTransfer), 0u);
}

TEST_F(TransferTest, ALongerBlockThanTheRoomLeftEndsTheHalfFirst) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    state.loggingActive = 1;
    Step(1024);
    Step(1024);
    std::uint32_t* const halfA = state.handOver.halfA.load();
    std::uint32_t* const halfB = state.handOver.halfB.load();
    Arrive(3000);
    ASSERT_EQ(Transfer(3000), 3000u);
    // The 2048 words went over as a half of their own, the long block filled halfB from
    // its start and, with no room for another like it, went over too.
    EXPECT_EQ(state.handOver.pendingB.load(), 3000u);
    EXPECT_EQ(state.dmaTarget, halfA);
    EXPECT_EQ(state.fill, 0u);
    stream::FrameChecker checker(4);
    checker.Feed(halfA, 2048);
    checker.Feed(halfB, 3000);
    EXPECT_TRUE(checker.ok()) << checker.firstFault();
    EXPECT_EQ(halfB[3000], 0u);
}

TEST_F(TransferTest, NoDestinationIsRefused) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    Arrive(16);
    EXPECT_EQ(Tarsel_Wait_And_Transfer(1, 0, 0, 0, 16, 0, nullptr, cluster), 0u);
    EXPECT_EQ(cluster.message(), "Wait & Xfer - No Destination ");
}

TEST_F(TransferTest, TheTwoBoardWaitNeedsBothBoards) {
    Start(1023, 2);
    ASSERT_EQ(SetUpAcquisition(), 0);
    platform::testing::SetWaitCapMs(20);
    TarselSim_FireSource(0, 0);
    TarselSim_FireSource(0, 0);
    EXPECT_EQ(Tarsel_Wait_For_Interrupt(1, 2), 0);
    TarselSim_FireSource(1, 0);
    EXPECT_EQ(Tarsel_Wait_For_Interrupt(1, 2), 1);
    EXPECT_EQ(Tarsel_Wait_For_Interrupt(1, 2), 0);
}

TEST_F(TransferTest, ASecondaryEqualToThePrimaryWaitsForOneBoard) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    TarselSim_FireSource(0, 0);
    EXPECT_EQ(Tarsel_Wait_For_Interrupt(1, 1), 1);
    Arrive(64);
    block.assign(64, 0);
    EXPECT_EQ(Tarsel_Wait_And_Transfer(1, 1, 0, 0, 64, 64, block.data(), cluster), 64u);
}

}  // namespace
}  // namespace tarsel::acquisition
