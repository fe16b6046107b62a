// Autocalibration: the status bit through, the time-out, and a missing event, with the
// interrupt set-up always taken down again.
#include <gtest/gtest.h>

#include "config/register_map.h"
#include "device/ovx_api.h"
#include "platform/platform.h"
#include "test_support.h"

namespace tarsel::regs {
namespace {

class AutocalTest : public test::DriverTest {
protected:
    void Open(const std::string& board) {
        test::ConfigureSim("[[board]]\n" + board);
        test::OpenBoards(1);
        TarselSim_ClearAccessLog();
    }
    void ExpectTornDown() {
        EXPECT_EQ(TarselSim_RegistrationCount(0), 0);
        EXPECT_EQ(TarselSim_PeekRegister(0, InterruptControl) & InterruptEnables.mask(), 0u);
    }
    lvhost::Cluster cluster;
};

TEST_F(AutocalTest, ReturnsTheStatusBitTheBoardEndsWith) {
    for (const bool status : {true, false}) {
        Open(std::string("autocal_ms = 5\nautocal_status = ") + (status ? "1" : "0") + "\n");
        EXPECT_EQ(Tarsel_Autocal(1, cluster), status ? 1 : 0);
        ExpectTornDown();
        EXPECT_FALSE(cluster.status()) << cluster.message();
    }
}

TEST_F(AutocalTest, EnablesOnlyBitEightBeforeStartingAndLeavesEarlierEnablesOff) {
    Open("autocal_ms = 5\n");
    Tarsel_EnableInterrupt(1, 0x0003, 0, cluster);
    TarselSim_ClearAccessLog();
    Tarsel_Autocal(1, cluster);
    const auto writes = test::WritesTo(0);
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes[0], std::make_pair(InterruptControl, 0x00000100u));
    EXPECT_EQ(writes[1].first, BoardControl);
    EXPECT_NE(writes[1].second & AutocalStart.mask(), 0u);
    EXPECT_EQ(writes.back().first, InterruptControl);
    EXPECT_EQ(writes.back().second & InterruptEnables.mask(), 0u);
    ExpectTornDown();
}

TEST_F(AutocalTest, ABoardThatNeverFinishesTimesOutWithEverythingTakenDown) {
    Open("autocal_never = true\n");
    // The wait is cut short; the outcome is the same as after the full ten seconds.
    platform::testing::SetWaitCapMs(50);
    EXPECT_EQ(Tarsel_Autocal(1, cluster), 170);
    ExpectTornDown();
    EXPECT_FALSE(cluster.status());
    // The status register is still read at the end.
    EXPECT_EQ(test::AccessesTo(0).back().offset, BoardControl);
}

TEST_F(AutocalTest, WithoutAnEventNothingIsTouched) {
    Open("autocal_ms = 5\n");
    platform::testing::FailEventCreations(1);
    EXPECT_EQ(Tarsel_Autocal(1, cluster), 85);
    EXPECT_EQ(cluster.message(), "Autocal ");
    EXPECT_EQ(cluster.code(), 531);
    EXPECT_TRUE(test::AccessesTo(0).empty());
    EXPECT_EQ(TarselSim_CallCount(kSimInterruptEnable), 0u);
}

TEST_F(AutocalTest, FailuresOnTheWayAreReportedAndTheCallGoesOn) {
    Open("autocal_ms = 5\n");
    TarselSim_FailCall(kSimRegisterNotify, 0x310, 1, -1);
    platform::testing::SetWaitCapMs(50);
    EXPECT_EQ(Tarsel_Autocal(1, cluster), 170);
    // The cancellation still ran; nothing was registered, so the library says so.
    EXPECT_EQ(cluster.message(), "Register Intr Cancel ");
    ExpectTornDown();
}

}  // namespace
}  // namespace tarsel::regs
