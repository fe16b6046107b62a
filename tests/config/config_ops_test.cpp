// The configuration operations: each read-modify-write's value, initialization's busy
// poll, and failures that are reported while the operation goes on.
#include <gtest/gtest.h>

#include <functional>

#include "common/register_map.h"
#include "test_support.h"

namespace tarsel::regs {
namespace {

// Each test starts with one open board and an empty access log, so the counts and last writes it
// checks come from its own calls. A test that needs other board settings reconfigures, reopens and
// clears the log again itself.
class ConfigOpsTest : public test::DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        test::OpenBoards(1);
        // Cleared last, so that nothing logged while the board was opened is counted.
        TarselSim_ClearAccessLog();
    }
    // The last value the driver wrote to offset.
    std::uint32_t LastWrite(std::uint32_t offset) {
        // Returned when no write to offset was logged, so a missing write fails the comparison
        // instead of passing for a written 0.
        std::uint32_t value = 0xDEADBEEF;
        for (const auto& [written, data] : test::WritesTo(0)) {
            // No early exit: a later write to the same offset replaces an earlier one.
            if (written == offset) value = data;
        }
        return value;
    }
    lvhost::Cluster cluster;
};

// One read-modify-write: before is put into the register at offset, operation runs, and written is
// the value its write must carry.
struct RmwCase {
    const char* name;
    std::function<void(ErrorCluster*)> operation;
    std::uint32_t offset;
    std::uint32_t before;
    std::uint32_t written;
};

TEST_F(ConfigOpsTest, ReadModifyWritesChangeOnlyTheirFields) {
    // Each before value has bits set outside the field, to show that they survive. Mode 9 is
    // binary 1001; its low three bits are 001, so 0x70 becomes 0x71. Enabling takes 0xFFFFFFFF to
    // 0x00FFFFFF by clearing bits 24-31, then to 0x00EFFFFF by clearing bit 20.
    const RmwCase cases[] = {
        {"input mode 9 keeps its low three bits",
         [](ErrorCluster* c) { Tarsel_Set_Input_Mode(1, c, 9); }, BoardControl, 0x00000070,
         0x00000071},
        {"input mode 0 clears bits 0-2", [](ErrorCluster* c) { Tarsel_Set_Input_Mode(1, c, 0); },
         BoardControl, 0x00000337, 0x00000330},
        {"clear sets bit 18", [](ErrorCluster* c) { Tarsel_Clear_Input_Buffer(1, c); },
         InputBufferControl, 0x00100FFF, 0x00140FFF},
        {"enable clears bit 20 and bits 24-31",
         [](ErrorCluster* c) { Tarsel_Enable_Input_Buffer(1, c); }, InputBufferControl, 0xFFFFFFFF,
         0x00EFFFFF},
        {"disable sets bit 20 alone", [](ErrorCluster* c) { Tarsel_Disable_Input_Buffer(1, c); },
         InputBufferControl, 0xFF000000, 0xFF100000},
        {"data mode 2 sets bit 18, clears bit 19", [](ErrorCluster*) { Tarsel_Dma_DataMode(1, 2); },
         BoardControl, 0x00080003, 0x00040003},
        {"data mode 0 clears both", [](ErrorCluster*) { Tarsel_Dma_DataMode(1, 0); }, BoardControl,
         0x000C0030, 0x00000030},
    };
    for (const RmwCase& c : cases) {
        SCOPED_TRACE(c.name);
        TarselSim_PokeRegister(0, c.offset, c.before);
        TarselSim_ClearAccessLog();
        c.operation(cluster);
        const auto accesses = test::AccessesTo(0);
        // Fatal, because the checks below index both entries. Exactly two also rules out a second
        // write or a read back.
        ASSERT_EQ(accesses.size(), 2u);
        EXPECT_EQ(accesses[0].isWrite, 0);
        EXPECT_EQ(accesses[1].isWrite, 1);
        EXPECT_EQ(accesses[1].offset, c.offset);
        EXPECT_EQ(accesses[1].value, c.written);
    }
    // The cluster is shared by the cases, so this one check covers every operation that was given
    // it.
    EXPECT_FALSE(cluster.status());
}

// Unlike in the table, the register is not set between the calls: the enable reads the 0xFF100000
// that the disable wrote, and clearing bits 20 and 24-31 of it leaves 0.
TEST_F(ConfigOpsTest, DisableThenEnableOnABoardThatHoldsWhatIsWritten) {
    TarselSim_PokeRegister(0, InputBufferControl, 0xFF000000);
    Tarsel_Disable_Input_Buffer(1, cluster);
    Tarsel_Enable_Input_Buffer(1, cluster);
    const auto writes = test::WritesTo(0);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].second, 0xFF100000u);
    EXPECT_EQ(writes[1].second, 0x00000000u);
}

TEST_F(ConfigOpsTest, InitializeWritesOnlyTheInitializeBitAndPollsUntilNotBusy) {
    // Leaves mode bits in BoardControl. If initialization kept what it found there, its write
    // would end in 5 and not be 0x8000, bit 15 alone.
    Tarsel_Set_Input_Mode(1, cluster, 5);
    TarselSim_ClearAccessLog();
    const std::uint32_t configuration = Tarsel_Initialize(1, cluster);
    EXPECT_EQ(configuration & InitBusy.mask(), 0u);
    EXPECT_EQ(LastWrite(BoardControl), 0x00008000u);
    EXPECT_FALSE(cluster.status());
}

// Counts logged reads only. A read that was made to fail is not in the log, so tests of failing
// reads use TarselSim_CallCount as well.
std::size_t ConfigurationReads() {
    std::size_t reads = 0;
    for (const TarselSimAccess& access : test::AccessesTo(0)) {
        if (access.isWrite == 0 && access.offset == Configuration) ++reads;
    }
    return reads;
}

TEST_F(ConfigOpsTest, InitializeOnABoardThatStaysBusyGivesUpAfterFiftyReads) {
    test::ConfigureSim("[[board]]\ninit_busy_forever = true\n");
    test::OpenBoards(1);
    TarselSim_ClearAccessLog();
    const std::uint32_t configuration = Tarsel_Initialize(1, cluster);
    EXPECT_NE(configuration & InitBusy.mask(), 0u);
    EXPECT_EQ(ConfigurationReads(), 50u);
    // Giving up is not reported as an error; only the busy bit in the returned value tells the
    // caller.
    EXPECT_FALSE(cluster.status());
}

TEST_F(ConfigOpsTest, InitializeOnABoardThatIsNotBusyReadsOnce) {
    test::ConfigureSim("[[board]]\ninit_busy_polls = 0\n");
    test::OpenBoards(1);
    TarselSim_ClearAccessLog();
    Tarsel_Initialize(1, cluster);
    EXPECT_EQ(ConfigurationReads(), 1u);
}

TEST_F(ConfigOpsTest, InitializeAfterSomeBusyPollsStopsAtTheFirstNotBusy) {
    test::ConfigureSim("[[board]]\ninit_busy_polls = 3\n");
    test::OpenBoards(1);
    TarselSim_ClearAccessLog();
    Tarsel_Initialize(1, cluster);
    // Three busy reads and the one that finds the board ready.
    EXPECT_EQ(ConfigurationReads(), 4u);
}

TEST_F(ConfigOpsTest, AFailedReadStillWritesAndTheFailureIsReported) {
    // A successful read would make the write 0x33, so the 3 expected below shows that the 0x30 was
    // never seen.
    TarselSim_PokeRegister(0, BoardControl, 0x30);
    TarselSim_FailCall(kSimBarRead, 0x2E1, 1, -1);
    Tarsel_Set_Input_Mode(1, cluster, 3);
    EXPECT_EQ(cluster.message(), "Read Local32 ");
    EXPECT_EQ(cluster.code(), 0x2E1);
    // Computed from the 0 that the failed read returned.
    EXPECT_EQ(LastWrite(BoardControl), 3u);
}

TEST_F(ConfigOpsTest, AFailedWriteIsReportedAndInitializeGoesOnPolling) {
    TarselSim_FailCall(kSimBarWrite, 0x2E2, 1, -1);
    Tarsel_Initialize(1, cluster);
    EXPECT_EQ(cluster.message(), "Write Local32 ");
    EXPECT_EQ(cluster.code(), 0x2E2);
    EXPECT_GE(ConfigurationReads(), 1u);
}

// A board that cannot be read must not look initialized: every failed poll counts as
// busy, so the caller sees the time-out bit after the full fifty polls.
// (A library that refuses every read is in the device fault table.)
struct UnreadableCase {
    const char* name;
    std::uint32_t board;
    const char* message;
    std::int32_t code;
};

TEST_F(ConfigOpsTest, InitializeOfAHandleWithNoOpenBoardEndsBusy) {
    const UnreadableCase cases[] = {
        {"handle 0", 0, "Invalid Board Number ", -1},
        {"handle 11", 11, "Invalid Board Number ", -1},
        {"board never opened", 2, "Read Local32 ", kSimInvalidDevice},
    };
    for (const UnreadableCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A cluster for each case, so no report carries over from the one before.
        lvhost::Cluster reports;
        // The call count runs on through the cases, hence the difference.
        const std::uint64_t readsBefore = TarselSim_CallCount(kSimBarRead);
        EXPECT_EQ(Tarsel_Initialize(c.board, reports), InitBusy.mask());
        // Handles outside 1 to 10 are refused before the library is called; handle 2 is in range,
        // so all fifty polls reach it and fail there.
        const bool reachesLibrary = c.board >= 1 && c.board <= 10;
        EXPECT_EQ(TarselSim_CallCount(kSimBarRead) - readsBefore, reachesLibrary ? 50u : 0u);
        EXPECT_EQ(reports.message(), c.message);
        EXPECT_EQ(reports.code(), c.code);
    }
}

TEST_F(ConfigOpsTest, InitializePollsOnPastAFailedReadUntilTheBoardReadsNotBusy) {
    test::ConfigureSim("[[board]]\ninit_busy_polls = 0\n");
    test::OpenBoards(1);
    TarselSim_ClearAccessLog();
    // Fails the first read only. It counts as busy, so a second follows and finds the board ready:
    // two calls, one of them logged.
    TarselSim_FailCall(kSimBarRead, 0x2E5, 1, -1);
    const std::uint32_t configuration = Tarsel_Initialize(1, cluster);
    EXPECT_EQ(configuration & InitBusy.mask(), 0u);
    EXPECT_EQ(ConfigurationReads(), 1u);  // the failed read is not in the access log
    EXPECT_EQ(TarselSim_CallCount(kSimBarRead), 2u);
    // The later good read does not clear the report of the failed one.
    EXPECT_EQ(cluster.code(), 0x2E5);
}

TEST_F(ConfigOpsTest, DataModeFailuresAreNotReportedAnywhere) {
    // The 0 makes every write fail from here on, so a retry would show up as a second call.
    TarselSim_FailCall(kSimBarWrite, 0x2E3, 0, -1);
    Tarsel_Dma_DataMode(1, 1);
    EXPECT_EQ(TarselSim_CallCount(kSimBarWrite), 1u);
}

}  // namespace
}  // namespace tarsel::regs
