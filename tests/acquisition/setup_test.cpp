// Acquisition setup: what it reads, in which order, what it records in the header, how
// it sizes the double buffer, and the state each failure leaves.
#include "platform/testing.h"
#include "streaming_fixture.h"

namespace tarsel::acquisition {
namespace {

// Each test begins with one open board at threshold 0x3FF, which gives halves of 4096 words. The
// tests poke the simulator's registers directly, run the setup through the driver, then compare
// the shared state, the header and the simulator's access log with what the registers imply. A
// test that needs two boards calls Start again, which configures the simulator afresh.
class SetupTest : public StreamingTest {
protected:
    void SetUp() override {
        StreamingTest::SetUp();
        Start(0x3FF);
    }
    // Keeps the order of the access log, so callers can compare sequences as well as membership.
    // Devices count from 0 here, while the driver's board numbers count from 1.
    std::vector<std::uint32_t> ReadsOf(int device) {
        std::vector<std::uint32_t> reads;
        for (const TarselSimAccess& access : test::AccessesTo(device)) {
            if (access.isWrite == 0) reads.push_back(access.offset);
        }
        return reads;
    }
};

// The expected rate is 30 MHz x numerator / denominator / (divisorA x divisorB), with the fraction
// dropped: 2/3 of 30 MHz is 20 MHz, and a seventh of that is 2,857,142.86, stored as 2857142. A
// zero in the denominator or in either divisor must give rate 0 instead of a division by zero, and
// an external clock is recorded as 1.
struct RateCase {
    const char* name;
    std::uint32_t numerator, denominator, divisorB, divisorA;
    bool externalClock;
    std::uint32_t rate;
};

TEST_F(SetupTest, SampleRateFollowsTheRateRegistersInDoublePrecision) {
    const RateCase cases[] = {
        {"1/1 x 30 MHz / 3", 1, 1, 3, 1, false, 10'000'000},
        {"2/3 x 30 MHz / 7", 2, 3, 7, 1, false, 2'857'142},
        {"divisors multiply", 1, 1, 5, 3, false, 2'000'000},
        {"zero denominator", 1, 0, 3, 1, false, 0},
        {"zero DivisorB", 1, 1, 0, 1, false, 0},
        {"zero DivisorA", 1, 1, 3, 0, false, 0},
        {"external clock", 7, 7, 7, 7, true, 1},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The ratio register holds the numerator in its low half and the denominator in its high
        // half, so 2/3 is poked as 0x30002. DivisorA sits in the top byte of its own register.
        TarselSim_PokeRegister(0, regs::RateRatio, c.numerator | (c.denominator << 16));
        TarselSim_PokeRegister(0, regs::RateDivisorA, c.divisorA << 24);
        TarselSim_PokeRegister(0, regs::RateDivisorB, c.divisorB);
        const std::uint32_t configuration = TarselSim_PeekRegister(0, regs::Configuration);
        // Only the clock bit changes, so the channel enables in the same register survive. It is
        // cleared as well as set because the rows share one board, and an earlier row's choice
        // would otherwise carry over.
        TarselSim_PokeRegister(0, regs::Configuration,
                               c.externalClock ? configuration | 0x10 : configuration & ~0x10u);
        // Without this, a ratio read by an earlier row's setup would still be in the log and would
        // hide a skipped read in the external clock row.
        TarselSim_ClearAccessLog();
        ASSERT_EQ(SetUpAcquisition(), 0) << cluster.message();
        EXPECT_EQ(state.header->sampleRate, c.rate);
        const auto reads = ReadsOf(0);
        const bool rateRead = std::find(reads.begin(), reads.end(), regs::RateRatio) != reads.end();
        EXPECT_EQ(rateRead, !c.externalClock);
    }
}

TEST_F(SetupTest, RegistersAreReadInTheOrderTheBoardExpects) {
    TarselSim_ClearAccessLog();
    ASSERT_EQ(SetUpAcquisition(), 0);
    std::vector<std::uint32_t> reads;
    for (const std::uint32_t offset : ReadsOf(0)) {
        if (offset != regs::InterruptControl) reads.push_back(offset);  // the enable's own
    }
    EXPECT_EQ(reads,
              (std::vector<std::uint32_t>{regs::Configuration, regs::RateRatio, regs::RateDivisorA,
                                          regs::RateDivisorB, regs::BoardOptions,
                                          regs::InputBufferControl, regs::BoardControl}));
}

// With twoChannels set, only the two lowest enables count: 0xF gives 2, and 0x4 gives 0 because
// its single enable belongs to the third channel. Without it, 0x5 gives 2, one for each set bit.
struct ChannelCase {
    std::uint32_t enables;
    bool twoChannels;
    std::uint32_t count;
};

TEST_F(SetupTest, ChannelCountCountsTheEnablesTheBoardHas) {
    for (const ChannelCase& c : {ChannelCase{0xF, false, 4}, ChannelCase{0xF, true, 2},
                                 ChannelCase{0x4, true, 0}, ChannelCase{0x5, false, 2}}) {
        const std::uint32_t configuration = TarselSim_PeekRegister(0, regs::Configuration);
        TarselSim_PokeRegister(0, regs::Configuration, (configuration & ~0xFu) | c.enables);
        TarselSim_PokeRegister(0, regs::BoardOptions, c.twoChannels ? 0x10000u : 0u);
        ASSERT_EQ(SetUpAcquisition(), 0);
        EXPECT_EQ(state.header->channelCount, c.count) << c.enables << " " << c.twoChannels;
    }
}

TEST_F(SetupTest, HeaderDescribesThePrimaryBoard) {
    // The input range is split into whole units and thousandths, so code 0 reads as 2.500. Code 3
    // gives the same range as code 2.
    struct RangeCase {
        std::uint32_t code, whole, thousandths;
    };
    for (const RangeCase& c :
         {RangeCase{0, 2, 500}, RangeCase{1, 5, 0}, RangeCase{2, 10, 0}, RangeCase{3, 10, 0}}) {
        // Bit 6 and data-mode bit 18 set, bit 19 set as well (not copied).
        TarselSim_PokeRegister(0, regs::BoardControl, (c.code << 4) | 0x40 | 0xC0000);
        ASSERT_EQ(SetUpAcquisition(), 0);
        const StreamHeader& h = *state.header;
        EXPECT_EQ(h.rangeWhole, c.whole);
        EXPECT_EQ(h.rangeThousandths, c.thousandths);
        EXPECT_EQ(h.signature, 962016u);
        EXPECT_EQ(h.sampleBits, 14u);
        EXPECT_EQ(h.controlBit6, 1u);
        // The poked value has bits 18 and 19 both set, so a result of 1 rather than 3 shows that
        // the field takes a single bit.
        EXPECT_EQ(h.dataModeBit, 1u);
        EXPECT_EQ(h.reserved1 | h.reserved2, 0u);
    }
}

// The threshold counts from zero, so capacity is 4 x (threshold + 1): 0 gives 4 words and 0x3FFFF
// gives 4 x 262,144 = 1,048,576. The last row goes back down to 0x3FF, so capacity has to follow
// the register even after a larger setup.
TEST_F(SetupTest, CapacityIsFourWordsPerThresholdStepPerBoard) {
    for (const auto& [threshold, capacity] :
         {std::pair{0u, 4u}, std::pair{0x3FFFFu, 1'048'576u}, std::pair{0x3FFu, 4096u}}) {
        TarselSim_PokeRegister(0, regs::InputBufferControl, threshold);
        ASSERT_EQ(SetUpAcquisition(), 0);
        EXPECT_EQ(state.capacity, capacity);
    }
}

TEST_F(SetupTest, TwoBoardsAddTheirHalvesAndWaitTogether) {
    Start(0x3FF, 2);
    // Unequal thresholds show that each board adds its own share: 4 x 1024 + 4 x 2048 = 12,288
    // words.
    TarselSim_PokeRegister(1, regs::InputBufferControl, 0x7FF);
    ASSERT_EQ(SetUpAcquisition(), 0) << cluster.message();
    EXPECT_EQ(state.capacity, 12'288u);
    EXPECT_EQ(state.waitPair[0], state.primaryEvent);
    EXPECT_EQ(state.waitPair[1], state.secondaryEvent);
    EXPECT_EQ(TarselSim_RegistrationCount(0), 1);
    EXPECT_EQ(TarselSim_RegistrationCount(1), 1);
    // Closing one board ends the acquisition, and the other board's registration goes
    // before its event is closed.
    Tarsel_Close_Handle(1, cluster);
    EXPECT_EQ(TarselSim_RegistrationCount(1), 0);
    EXPECT_EQ(state.secondaryEvent, platform::kNoEvent);
    EXPECT_FALSE(cluster.status()) << cluster.message();
}

TEST_F(SetupTest, ASecondaryEqualToThePrimaryIsOneBoard) {
    ASSERT_EQ(Tarsel_Setup_Interrupts(1, 1, 1, cluster), 0);
    EXPECT_EQ(state.secondaryEvent, platform::kNoEvent);
    // The wait pair is filled only when there are two distinct boards. Counting the same board
    // twice would also have doubled the capacity to 8192.
    EXPECT_EQ(state.waitPair[0], platform::kNoEvent);
    EXPECT_EQ(state.capacity, 4096u);
}

TEST_F(SetupTest, ASecondSetupKeepsTheArraysAndTheHeader) {
    ASSERT_EQ(SetUpAcquisition(), 0);
    const auto* halfA = state.handOver.halfA.load();
    const auto* header = state.header;
    // Puts the state where a running acquisition could have left it, partway through a half with
    // the other half as target. The next setup must rewind both while it reuses the memory.
    state.fill = 1024;
    state.dmaTarget = state.handOver.halfB.load();
    ASSERT_EQ(SetUpAcquisition(), 0);
    EXPECT_EQ(state.handOver.halfA.load(), halfA);
    EXPECT_EQ(state.header, header);
    EXPECT_EQ(state.fill, 0u);
    EXPECT_EQ(state.dmaTarget, halfA);
    // The earlier registration was replaced, not left beside the new one.
    EXPECT_EQ(TarselSim_RegistrationCount(0), 1);
}

TEST_F(SetupTest, AGrownCapacityReplacesTheKeptArrays) {
    ASSERT_EQ(SetUpAcquisition(), 0);
    // The new threshold needs 8192 words per half, more than the 4096 that the first setup asked
    // for. The arrays may be larger than the capacity, never smaller, hence the comparison below.
    TarselSim_PokeRegister(0, regs::InputBufferControl, 0x7FF);
    ASSERT_EQ(SetUpAcquisition(), 0);
    EXPECT_EQ(state.capacity, 8192u);
    EXPECT_GE(state.arrayWords, 8192u);
}

TEST_F(SetupTest, AClusterThatAlreadyHoldsAnErrorFailsAfterTheEnables) {
    // Board 0 is not a valid number, so this call leaves an error in the cluster before the setup
    // begins.
    Tarsel_Get_Handle(cluster, 0);
    TarselSim_ClearAccessLog();
    EXPECT_EQ(Tarsel_Setup_Interrupts(1, 0, 0x0005, cluster), 1);
    const auto writes = test::WritesTo(0);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], std::make_pair(regs::InterruptControl, 0x0005u));
    // The enables are written by reading the register and changing it, so that one register may
    // appear among the reads. No other read may follow, since the first status test ends the
    // setup.
    for (const std::uint32_t offset : ReadsOf(0)) EXPECT_EQ(offset, regs::InterruptControl);
    EXPECT_EQ(state.primaryEvent, platform::kNoEvent);
    EXPECT_EQ(state.dmaTarget, nullptr);
    // The first error stays in the cluster; the failed setup does not replace it with its own.
    EXPECT_EQ(cluster.message(), "Invalid Board Number ");
}

TEST_F(SetupTest, WithoutAnEventNothingIsSetUp) {
    platform::testing::FailEventCreations(1);
    EXPECT_EQ(SetUpAcquisition(), 1);
    EXPECT_EQ(cluster.message(), "Setup Interrupts - Create Event ");
    EXPECT_EQ(cluster.code(), 513);
    EXPECT_EQ(state.primaryEvent, platform::kNoEvent);
    EXPECT_EQ(TarselSim_CallCount(kSimRegisterNotify), 0u);
}

TEST_F(SetupTest, ASecondaryEventThatCannotBeMadeUndoesThePrimary) {
    Start(0x3FF, 2);
    // Lets one event creation through and fails the next, so the primary is fully set up before
    // the secondary fails.
    platform::testing::FailEventCreations(1, 1);
    EXPECT_EQ(SetUpAcquisition(), 1);
    EXPECT_EQ(cluster.message(), "Setup Interrupts - Create Event ");
    EXPECT_EQ(state.primaryEvent, platform::kNoEvent);
    EXPECT_EQ(state.secondaryEvent, platform::kNoEvent);
    // Only the primary's share has been added at this point; the secondary's would have made it
    // 8192.
    EXPECT_EQ(state.capacity, 4096u);
    // The primary's registration went before its event was closed.
    EXPECT_EQ(TarselSim_RegistrationCount(0), 0);
}

TEST_F(SetupTest, AFailedRegistrationEndsTheSetupAndClosesTheEvent) {
    TarselSim_FailCall(kSimRegisterNotify, 0x320, 1, -1);
    EXPECT_EQ(SetUpAcquisition(), 1);
    EXPECT_EQ(cluster.message(), "Register Intr Notify ");
    EXPECT_EQ(state.primaryEvent, platform::kNoEvent);
    // The enables stay as the setup wrote them.
    EXPECT_EQ(TarselSim_PeekRegister(0, regs::InterruptControl) & 0xFFFF, 1u);
}

TEST_F(SetupTest, AFailedReadEndsTheSetupWithNothingKept) {
    // A successful setup comes first, so there are arrays, a header and a registration to lose. A
    // failed setup gives up even what an earlier one had allocated.
    ASSERT_EQ(SetUpAcquisition(), 0);
    TarselSim_FailCall(kSimBarRead, 0x321, 3, -1);
    EXPECT_EQ(SetUpAcquisition(), 1);
    EXPECT_EQ(cluster.message(), "Read Local32 ");
    EXPECT_EQ(state.dmaTarget, nullptr);
    EXPECT_EQ(state.handOver.halfA.load(), nullptr);
    EXPECT_EQ(state.header, nullptr);
    EXPECT_EQ(state.primaryEvent, platform::kNoEvent);
    EXPECT_EQ(TarselSim_RegistrationCount(0), 0);
}

TEST_F(SetupTest, AFailedHeaderAllocationStillTriesTheArraysThenReleasesThem) {
    // Only the header's allocation fails, so the null halves checked below were released rather
    // than never allocated.
    platform::testing::FailAllocations(1);
    EXPECT_EQ(SetUpAcquisition(), 1);
    EXPECT_EQ(cluster.message(), "Setup Interrupts - Mem Allocation ");
    EXPECT_EQ(cluster.code(), 513);
    EXPECT_EQ(state.header, nullptr);
    EXPECT_EQ(state.handOver.halfA.load(), nullptr);
    EXPECT_EQ(state.dmaTarget, nullptr);
}

TEST_F(SetupTest, AFailedArrayAllocationIsReportedAndNothingIsKept) {
    // The header and halfA are allocated, halfB is not.
    platform::testing::FailAllocations(1, 2);
    EXPECT_EQ(SetUpAcquisition(), 1);
    EXPECT_EQ(cluster.message(), "Setup Interrupts - Mem Allocation ");
    EXPECT_EQ(state.header, nullptr);
    EXPECT_EQ(state.handOver.halfA.load(), nullptr);
    EXPECT_EQ(state.handOver.halfB.load(), nullptr);
    EXPECT_EQ(state.dmaTarget, nullptr);
    // An error left in the cluster would end the next setup at its first status test. The injected
    // failure is used up by now, so this setup shows that the failed one left nothing behind to
    // block a retry.
    cluster.clear();
    EXPECT_EQ(SetUpAcquisition(), 0);
    EXPECT_EQ(state.dmaTarget, state.handOver.halfA.load());
}

}  // namespace
}  // namespace tarsel::acquisition
