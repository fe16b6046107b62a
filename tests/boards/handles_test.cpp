// Board handles and register access: which numbers open what, what failures report,
// and that a handle with no slot never reaches the device library.
#include <gtest/gtest.h>

#include "acquisition/acquisition.h"
#include "boards/boards.h"
#include "platform/platform.h"
#include "test_support.h"

namespace tarsel::boards {
namespace {

using test::BoardsToml;
using test::ConfigureSim;

// Runs the board calls for opening, closing, resetting and register access against a simulated
// device library, checking three things: the value returned, the report left in the cluster, and
// what reached the simulator. Discovery has to find the boards before a number can open one, and
// board number n is the simulator's device n - 1. Failures are injected per library function, and
// the status given there should come back as the report's code. Opening also touches the global
// acquisition state, so two tests plant buffers there by hand and look at them afterwards.
class HandlesTest : public test::DriverTest {};

TEST_F(HandlesTest, NumbersOutsideOneToTenAreRefusedAndTheAcquisitionKeepsItsBuffers) {
    // The planted header is a marker: if it is still in place at the end, the number was refused
    // before the step that releases the buffers.
    auto* header = static_cast<StreamHeader*>(platform::AllocateZeroed(40));
    acquisition::state.header = header;
    for (const std::int32_t number : {0, 11, -1}) {
        lvhost::Cluster cluster;
        EXPECT_EQ(Tarsel_Get_Handle(cluster, number), -1) << number;
        EXPECT_EQ(cluster.code(), -1);
        EXPECT_EQ(cluster.message(), "Invalid Board Number ");
    }
    EXPECT_EQ(acquisition::state.header, header);
}

TEST_F(HandlesTest, BeforeDiscoveryNothingOpensAndNothingIsReported) {
    lvhost::Cluster cluster;
    // Zero is the count of boards found so far, which a caller must tell apart from the -1 of a
    // refused number.
    EXPECT_EQ(Tarsel_Get_Handle(cluster, 1), 0);
    EXPECT_FALSE(cluster.status());
    EXPECT_EQ(TarselSim_CallCount(kSimDeviceOpen), 0u);
}

TEST_F(HandlesTest, GetHandleOpensTheNumberedBoardAndAnswersTheBoardCount) {
    ConfigureSim(BoardsToml({0x3A21, 0x3A21}));
    char text[256];
    ASSERT_EQ(Tarsel_FindBoards(text), 2);
    lvhost::Cluster cluster;
    // The 2 returned is the board count, not the number asked for; asking for 5 below gives 2 as
    // well.
    EXPECT_EQ(Tarsel_Get_Handle(cluster, 2), 2);
    EXPECT_FALSE(TarselSim_IsOpen(0));
    EXPECT_TRUE(TarselSim_IsOpen(1));
    // A number within range that no board bears opens nothing and reports nothing.
    EXPECT_EQ(Tarsel_Get_Handle(cluster, 5), 2);
    EXPECT_EQ(TarselSim_CallCount(kSimDeviceOpen), 1u);
    EXPECT_FALSE(cluster.status());
}

TEST_F(HandlesTest, AFailedOpenReportsTheLibraryStatus) {
    char text[256];
    ASSERT_EQ(Tarsel_FindBoards(text), 1);
    TarselSim_FailCall(kSimDeviceOpen, 0x2AB, 0, -1);
    lvhost::Cluster cluster;
    // The return value is only -1; the library's own status travels in the cluster's code.
    EXPECT_EQ(Tarsel_Get_Handle(cluster, 1), -1);
    EXPECT_EQ(cluster.code(), 0x2AB);
    EXPECT_EQ(cluster.message(), "Get Handle ");
}

TEST_F(HandlesTest, ClosingTwiceReportsTheLibrarysAnswerTheSecondTime) {
    test::OpenBoards(1);
    lvhost::Cluster cluster;
    Tarsel_Close_Handle(1, cluster);
    EXPECT_FALSE(cluster.status());
    EXPECT_FALSE(TarselSim_IsOpen(0));
    // The first close left the cluster clear, so this report can only come from the second, which
    // still goes through to the library.
    Tarsel_Close_Handle(1, cluster);
    EXPECT_EQ(cluster.message(), "Close Handle ");
    EXPECT_EQ(cluster.code(), kSimInvalidDevice);
}

TEST_F(HandlesTest, RegistersReadBackWhatWasWritten) {
    test::OpenBoards(1);
    lvhost::Cluster cluster;
    Tarsel_Write_Local32(1, cluster, 0x28, 0xCAFEF00D);
    EXPECT_EQ(Tarsel_Read_Local32(1, cluster, 0x28), 0xCAFEF00Du);
    EXPECT_FALSE(cluster.status());
    // Reading back would not reveal a repeated or stray write, so the simulator's log must hold
    // exactly one.
    const auto writes = test::WritesTo(0);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], std::make_pair(0x28u, 0xCAFEF00Du));
}

TEST_F(HandlesTest, AFailedReadReturnsZeroAndReports) {
    test::OpenBoards(1);
    // With a nonzero value in the register, the zero returned can only come from the failure path.
    TarselSim_PokeRegister(0, 0x28, 0x12345678);
    TarselSim_FailCall(kSimBarRead, 0x2C0, 1, -1);
    lvhost::Cluster cluster;
    EXPECT_EQ(Tarsel_Read_Local32(1, cluster, 0x28), 0u);
    EXPECT_EQ(cluster.message(), "Read Local32 ");
    EXPECT_EQ(cluster.code(), 0x2C0);
    TarselSim_FailCall(kSimBarWrite, 0x2C1, 1, -1);
    // The cluster still holds the read's report here; a new failure replaces it, whereas a success
    // leaves it alone.
    Tarsel_Write_Local32(1, cluster, 0x28, 1);
    EXPECT_EQ(cluster.message(), "Write Local32 ");
    EXPECT_EQ(cluster.code(), 0x2C1);
}

TEST_F(HandlesTest, SuccessLeavesAClusterThatAlreadyHoldsAnErrorUntouched) {
    test::OpenBoards(1);
    lvhost::Cluster cluster;
    Tarsel_Write_Local32(1, cluster, 0x28, 0);
    Tarsel_Get_Handle(cluster, 0);  // a report to keep
    Tarsel_Write_Local32(1, cluster, 0x28, 5);
    EXPECT_EQ(Tarsel_Read_Local32(1, cluster, 0x28), 5u);
    EXPECT_TRUE(cluster.status());
    EXPECT_EQ(cluster.code(), -1);
    EXPECT_EQ(cluster.message(), "Invalid Board Number ");
}

TEST_F(HandlesTest, ResetPassesTheLibraryStatusThrough) {
    test::OpenBoards(1);
    // Success is 512 here, not zero, so a caller cannot treat a nonzero result as failure.
    EXPECT_EQ(Tarsel_Reset_Device(1), 512);
    TarselSim_FailCall(kSimDeviceReset, 0x2DD, 1, -1);
    EXPECT_EQ(Tarsel_Reset_Device(1), 0x2DD);
    EXPECT_EQ(Tarsel_Reset_Device(0), -1);
    EXPECT_EQ(Tarsel_Reset_Device(11), -1);
}

// Handles with no slot: a report, the failure result, and no device-library call.
TEST_F(HandlesTest, HandlesWithoutASlotNeverReachTheLibrary) {
    test::OpenBoards(1);
    // The baseline is taken after the board is opened, since opening makes library calls itself,
    // and it sums every function so that a call to any of them shows.
    std::uint64_t callsBefore = 0;
    for (int function = 0; function < kSimFunctionCount; ++function) {
        callsBefore += TarselSim_CallCount(function);
    }
    // 0 and 11 lie just outside the valid range of 1 to 10, and 0xFFFFFFFF is what a failed open's
    // -1 becomes as an unsigned handle.
    for (const std::uint32_t handle : {0u, 11u, 0xFFFFFFFFu}) {
        lvhost::Cluster cluster;
        EXPECT_EQ(Tarsel_Read_Local32(handle, cluster, 0), 0u);
        EXPECT_EQ(cluster.code(), -1);
        cluster.clear();
        Tarsel_Write_Local32(handle, cluster, 0, 1);
        EXPECT_EQ(cluster.message(), "Invalid Board Number ");
        cluster.clear();
        Tarsel_Close_Handle(handle, cluster);
        EXPECT_EQ(cluster.code(), -1);
        // This call takes no cluster, so only the call totals can show that it stopped short of
        // the library.
        Tarsel_Dma_DataMode(handle, 1);
    }
    std::uint64_t callsAfter = 0;
    for (int function = 0; function < kSimFunctionCount; ++function) {
        callsAfter += TarselSim_CallCount(function);
    }
    EXPECT_EQ(callsAfter, callsBefore);
}

TEST_F(HandlesTest, OpeningABoardReleasesTheAcquisitionBuffers) {
    test::OpenBoards(1);
    // Planted after OpenBoards, so that the open under test is the one that has to release them.
    acquisition::state.header = static_cast<StreamHeader*>(platform::AllocateZeroed(40));
    acquisition::state.handOver.halfA = static_cast<std::uint32_t*>(platform::AllocatePages(64));
    acquisition::state.halfABytes = 64;
    // The target points into halfA and owns nothing; it must be cleared with the half or it would
    // dangle.
    acquisition::state.dmaTarget = acquisition::state.handOver.halfA;
    lvhost::Cluster cluster;
    EXPECT_EQ(Tarsel_Get_Handle(cluster, 1), 1);
    // Released, not merely dropped: the leak checker of the sanitizer build sees the rest.
    EXPECT_EQ(acquisition::state.header, nullptr);
    EXPECT_EQ(acquisition::state.handOver.halfA.load(), nullptr);
    EXPECT_EQ(acquisition::state.dmaTarget, nullptr);
}

}  // namespace
}  // namespace tarsel::boards
