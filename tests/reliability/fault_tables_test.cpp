// Faults that take more than one failing call to show: the secondary board of a two-board
// acquisition, cancellations that fail, a DMA that fails while logging, and notifications
// that arrive after their cancel. Each checks the report, the result and what is left.
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>

#include "../acquisition/streaming_fixture.h"
#include "platform/testing.h"
#include "report_check.h"

namespace tarsel::acquisition {
namespace {

constexpr std::int32_t kFault = 0x2A5;
// The simulator's devices of boards 1 and 2.
constexpr int kPrimary = 0;
constexpr int kSecondary = 1;

TarselSimRegistration RegistrationOf(int device) {
    TarselSimRegistration registration{};
    EXPECT_EQ(TarselSim_RegistrationAt(device, 0, &registration), 0) << "device " << device;
    return registration;
}

// Takes a pending signal of the event, without waiting.
bool Signalled(platform::Event event) {
    return platform::WaitEvent(event, 0) == platform::kWaitFirst;
}

bool AllZero(const std::uint32_t* words, std::size_t count) {
    return std::all_of(words, words + count, [](std::uint32_t w) { return w == 0; });
}

class FaultTablesTest : public StreamingTest {
protected:
    // One block of count words per board, its frames checked per board.
    void ExpectGoodStep(std::uint32_t count) {
        ASSERT_EQ(Step(count), boardCount * count);
        test::ExpectReport(cluster, nullptr, 0);
        stream::BlockStreamChecker checker(4, 4, count, boardCount == 2 ? count : 0);
        checker.Feed(block.data(), block.size());
        EXPECT_TRUE(checker.ok()) << checker.firstFault();
    }
    // Events the test must close itself: left open by the driver because a registration
    // that could not be cancelled may still signal them.
    void TearDown() override {
        StreamingTest::TearDown();
        for (const platform::Event event : leftOpen) platform::CloseEvent(event);
    }
    std::vector<platform::Event> leftOpen;
};

// Each device-library call that a two-board setup makes on the secondary board, made to
// fail in a setup that follows a good one.
struct SecondaryCase {
    const char* call;
    int function;
    std::uint32_t nth;
    const char* message;
    bool buffersReleased;  // failed at the final status test, after the registrations
};

TEST_F(FaultTablesTest, EachFailingCallOfTheSecondaryBoardFailsTheSetupAndTheNextOneWorks) {
    const SecondaryCase cases[] = {
        {"InterruptControl write of the enable", kSimBarWrite, 1, "Write Local32 ", false},
        {"bridge enable", kSimInterruptEnable, 1, "Enable Interrupt ", false},
        {"InterruptControl read-back of the enable", kSimBarRead, 1, "Read Local32 ", false},
        {"registration", kSimRegisterNotify, 1, "Register Intr Notify ", false},
        {"InputBufferControl read", kSimBarRead, 2, "Read Local32 ", true},
    };
    for (const SecondaryCase& c : cases) {
        SCOPED_TRACE(c.call);
        Start(0x3FF, 2);
        ASSERT_EQ(SetUpAcquisition(), 0);
        std::uint32_t* const halfA = state.handOver.halfA.load();
        TarselSim_FailCall(c.function, kFault, c.nth, kSecondary);

        EXPECT_EQ(SetUpAcquisition(), 1);
        test::ExpectReport(cluster, c.message, kFault);
        EXPECT_EQ(state.primaryEvent, platform::kNoEvent);
        EXPECT_EQ(state.secondaryEvent, platform::kNoEvent);
        EXPECT_EQ(state.waitPair[0], platform::kNoEvent);
        EXPECT_EQ(state.waitPair[1], platform::kNoEvent);
        // No registration is left naming a closed event.
        EXPECT_EQ(TarselSim_RegistrationCount(kPrimary), 0);
        EXPECT_EQ(TarselSim_RegistrationCount(kSecondary), 0);
        if (c.buffersReleased) {
            EXPECT_EQ(state.dmaTarget, nullptr);
            EXPECT_EQ(state.handOver.halfA.load(), nullptr);
        } else {
            EXPECT_EQ(state.dmaTarget, halfA);
            EXPECT_EQ(state.handOver.halfA.load(), halfA);
        }

        cluster.clear();
        ASSERT_EQ(SetUpAcquisition(), 0);
        EXPECT_EQ(TarselSim_RegistrationCount(kPrimary), 1);
        EXPECT_EQ(TarselSim_RegistrationCount(kSecondary), 1);
        EXPECT_EQ(state.capacity, 8192u);
        ExpectGoodStep(1024);
        test::ResetDriver();
        TarselSim_Reset();
    }
}

TEST_F(FaultTablesTest, AFailedSecondaryDmaCountsItsBlockAndTheNextCallsGoOn) {
    Start(0x3FF, 2);
    ASSERT_EQ(SetUpAcquisition(), 0);
    Arrive(1024);
    TarselSim_FailCall(kSimDmaTransfer, kFault, 1, kSecondary);
    ASSERT_EQ(Transfer(1024, 1024), 2048u);
    test::ExpectReport(cluster, "DMA Transfer ", kFault);
    EXPECT_EQ(state.fill, 2048u);
    // The primary's words arrived; the secondary's place holds no words of another block.
    stream::FrameChecker primary(4);
    primary.Feed(block.data(), 1024);
    EXPECT_TRUE(primary.ok()) << primary.firstFault();
    EXPECT_EQ(primary.firstFrame(), 0u);
    EXPECT_TRUE(AllZero(block.data() + 1024, 1024));
    // The failed transfer took nothing: the secondary's words wait in its FIFO.
    EXPECT_EQ(TarselSim_FifoLevel(kPrimary), 0u);
    EXPECT_EQ(TarselSim_FifoLevel(kSecondary), 1024u);

    cluster.clear();
    ASSERT_EQ(Step(1024), 2048u);
    EXPECT_FALSE(cluster.status()) << cluster.message();
    EXPECT_EQ(state.fill, 4096u);
    stream::FrameChecker secondary(4);
    secondary.Feed(block.data() + 1024, 1024);
    EXPECT_TRUE(secondary.ok()) << secondary.firstFault();
    EXPECT_EQ(secondary.firstFrame(), 0u);
}

// A cancellation that fails while a second setup retires the first one's registrations:
// nothing is reported (the new registrations are made all the same), the events that the
// live registrations carried stay open, and the acquisition runs.
TEST_F(FaultTablesTest, ACancelFailingInASecondSetupClosesNoCarriedEvent) {
    Start(0x3FF, 2);
    ASSERT_EQ(SetUpAcquisition(), 0);
    const platform::Event first[2] = {state.primaryEvent, state.secondaryEvent};
    leftOpen.assign(first, first + 2);
    TarselSim_FailCall(kSimCancelNotify, kFault, 0, -1);

    EXPECT_EQ(SetUpAcquisition(), 0);
    EXPECT_FALSE(cluster.status()) << cluster.message();
    EXPECT_EQ(TarselSim_CallCount(kSimCancelNotify), 2u);
    for (const platform::Event event : first) {
        EXPECT_NE(event, state.primaryEvent);
        EXPECT_NE(event, state.secondaryEvent);
        // Still open: a late signal lands on it.
        EXPECT_TRUE(platform::SignalEvent(event));
        EXPECT_TRUE(Signalled(event));
    }
    // Each board's record carries its new event, once.
    ASSERT_EQ(TarselSim_RegistrationCount(kPrimary), 1);
    ASSERT_EQ(TarselSim_RegistrationCount(kSecondary), 1);
    EXPECT_EQ(RegistrationOf(kPrimary).event, state.primaryEvent);
    EXPECT_EQ(RegistrationOf(kSecondary).event, state.secondaryEvent);
    ExpectGoodStep(1024);

    TarselSim_ClearFaults();
    ASSERT_EQ(SetUpAcquisition(), 0);
    ExpectGoodStep(1024);
}

// A record left registered on board 1 by a failed cancel is not given to board 2: board 1's
// interrupts would then pace board 2's acquisition. The setup tries the cancel again and
// fails with its report while it fails; once it goes through, the setup works.
TEST_F(FaultTablesTest, ARecordLeftRegisteredByAFailedCancelIsNotGivenToAnotherBoard) {
    Start(0x3FF, 2);
    ASSERT_EQ(SetUpAcquisition(), 0);
    TarselSim_FailCall(kSimCancelNotify, kFault, 0, -1);
    EXPECT_EQ(Tarsel_Setup_Interrupts(2, 0, 0x0001, cluster), 1);
    test::ExpectReport(cluster, "Register Intr Cancel ", kFault);
    EXPECT_EQ(state.primaryEvent, platform::kNoEvent);
    EXPECT_EQ(TarselSim_RegistrationCount(kSecondary), 1);

    TarselSim_ClearFaults();
    cluster.clear();
    ASSERT_EQ(Tarsel_Setup_Interrupts(2, 0, 0x0001, cluster), 0);
    EXPECT_EQ(TarselSim_RegistrationCount(kPrimary), 0);
    ASSERT_EQ(TarselSim_RegistrationCount(kSecondary), 1);
    EXPECT_EQ(RegistrationOf(kSecondary).event, state.primaryEvent);
    platform::testing::SetWaitCapMs(20);
    TarselSim_FireSource(kPrimary, 0);
    EXPECT_EQ(Tarsel_Wait_For_Interrupt(2, 0), 0)
        << "board 1's interrupt woke board 2's acquisition";
    TarselSim_FireSource(kSecondary, 0);
    EXPECT_EQ(Tarsel_Wait_For_Interrupt(2, 0), 1);
}

struct CloseCase {
    const char* name;
    bool closeFails;
    const char* message;  // nullptr: nothing reported
};

// A cancellation that fails while Tarsel_Close_Handle ends the acquisition: the
// acquisition ends all the same, the event of each registration that lives on stays open,
// and after reopening the board the next setup works.
TEST_F(FaultTablesTest, ACancelFailingInCloseHandleEndsTheAcquisitionAndClosesNoCarriedEvent) {
    const CloseCase cases[] = {
        {"the close succeeds", false, nullptr},
        {"the close fails too", true, "Close Handle "},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Start(0x3FF, 2);
        ASSERT_EQ(SetUpAcquisition(), 0);
        const platform::Event events[2] = {state.primaryEvent, state.secondaryEvent};
        TarselSim_FailCall(kSimCancelNotify, kFault, 0, -1);
        if (c.closeFails) TarselSim_FailCall(kSimDeviceClose, kFault, 1, kPrimary);

        Tarsel_Close_Handle(1, cluster);
        test::ExpectReport(cluster, c.message, kFault);
        EXPECT_EQ(state.dmaTarget, nullptr);
        EXPECT_EQ(state.handOver.halfA.load(), nullptr);
        EXPECT_EQ(state.primaryEvent, platform::kNoEvent);
        EXPECT_EQ(state.secondaryEvent, platform::kNoEvent);
        // Board 1's registration ended with a good close; one whose cancel failed lives on,
        // and its record still names its own event, which is open.
        EXPECT_EQ(TarselSim_RegistrationCount(kPrimary), c.closeFails ? 1 : 0);
        ASSERT_EQ(TarselSim_RegistrationCount(kSecondary), 1);
        EXPECT_EQ(RegistrationOf(kSecondary).event, events[1]);
        const std::uint64_t signalled = TarselSim_EventsSignalled(kSecondary);
        TarselSim_FireSource(kSecondary, 0);
        EXPECT_EQ(TarselSim_EventsSignalled(kSecondary), signalled + 1);
        EXPECT_TRUE(Signalled(events[1]));
        if (c.closeFails) {
            EXPECT_EQ(RegistrationOf(kPrimary).event, events[0]);
        }

        TarselSim_ClearFaults();
        cluster.clear();
        if (!c.closeFails) {
            ASSERT_EQ(Tarsel_Get_Handle(cluster, 1), 2);
        }
        Tarsel_Open_DMA_Channel(1, 0, 0, cluster);
        cluster.clear();
        // The setup's retirement cancels what lived on and closes its events.
        ASSERT_EQ(SetUpAcquisition(), 0);
        EXPECT_EQ(TarselSim_RegistrationCount(kPrimary), 1);
        EXPECT_EQ(TarselSim_RegistrationCount(kSecondary), 1);
        EXPECT_EQ(RegistrationOf(kSecondary).event, state.secondaryEvent);
        ExpectGoodStep(1024);
        test::ResetDriver();
        TarselSim_Reset();
    }
}

// A DMA that fails while logging: the block's place in the file holds zeros, not samples
// and not an earlier block; every other block is in the file in order; the logging goes on.
TEST_F(FaultTablesTest, ADmaFailingWhileLoggingLeavesZerosInTheFileAndTheLoggingGoesOn) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::string path = TempPath("dma.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1);
    // Two halves of four blocks; the second block fails.
    std::vector<std::uint32_t> received;
    for (int call = 0; call < 8; ++call) {
        if (call == 1) TarselSim_FailCall(kSimDmaTransfer, kFault, 1, kPrimary);
        ASSERT_EQ(Step(1024), 1024u);
        if (call == 1) {
            test::ExpectReport(cluster, "DMA Transfer ", kFault);
            cluster.clear();
        } else {
            EXPECT_FALSE(cluster.status()) << "call " << call << ": " << cluster.message();
        }
        received.insert(received.end(), block.begin(), block.end());
    }
    EXPECT_EQ(state.loggingActive, 1);
    Tarsel_Close_Log_File();
    EXPECT_FALSE(cluster.status()) << cluster.message();

    const auto words = ReadWords(path, sizeof(StreamHeader));
    std::remove(path.c_str());
    ASSERT_EQ(words.size(), 8u * 1024u);
    EXPECT_EQ(words, received);
    EXPECT_TRUE(AllZero(words.data() + 1024, 1024));
    // The failed block took no words: the stream goes on unbroken around it.
    stream::FrameChecker checker(4);
    checker.Feed(words.data(), 1024);
    checker.Feed(words.data() + 2048, words.size() - 2048);
    EXPECT_TRUE(checker.ok()) << checker.firstFault();
    EXPECT_EQ(checker.frames(), 7u * 256u);
    EXPECT_EQ(TarselSim_FifoLevel(kPrimary), 1024u);
}

// A notification that the library delivers after the registration was cancelled (its
// interrupt raced the cancel): the record names no event by then, so nothing is signalled,
// not a closed event and not one that reuses its handle; the next setup's wait sees no
// stale signal.
struct LateCase {
    const char* name;
    std::function<void(ErrorCluster*)> end;
};

TEST_F(FaultTablesTest, ANotificationAfterItsCancelSignalsNothing) {
    const LateCase cases[] = {
        {"closing the primary board", [](ErrorCluster* c) { Tarsel_Close_Handle(1, c); }},
        {"closing the secondary board", [](ErrorCluster* c) { Tarsel_Close_Handle(2, c); }},
        {"a setup that fails after its registrations",
         [](ErrorCluster* c) {
             TarselSim_FailCall(kSimBarRead, kFault, 2, kSecondary);
             EXPECT_EQ(Tarsel_Setup_Interrupts(1, 2, 0x0001, c), 1);
         }},
    };
    for (const LateCase& c : cases) {
        SCOPED_TRACE(c.name);
        Start(0x3FF, 2);
        ASSERT_EQ(SetUpAcquisition(), 0);
        const void* const records[2] = {RegistrationOf(kPrimary).record,
                                        RegistrationOf(kSecondary).record};
        const std::uint64_t signalled[2] = {TarselSim_EventsSignalled(kPrimary),
                                            TarselSim_EventsSignalled(kSecondary)};

        c.end(cluster);
        cluster.clear();
        // Events made now may take the handles of those just closed.
        const platform::Event reused[2] = {platform::CreateAutoResetEvent(),
                                           platform::CreateAutoResetEvent()};
        for (int device = 0; device < 2; ++device) {
            EXPECT_EQ(TarselSim_SignalLate(device, records[device]), 0) << "device " << device;
            EXPECT_EQ(TarselSim_EventsSignalled(device), signalled[device]);
        }
        for (const platform::Event event : reused) {
            EXPECT_FALSE(Signalled(event));
            platform::CloseEvent(event);
        }

        TarselSim_ClearFaults();
        for (std::uint32_t board = 1; board <= 2; ++board) {
            if (TarselSim_IsOpen(static_cast<int>(board - 1)) == 0) {
                ASSERT_EQ(Tarsel_Get_Handle(cluster, static_cast<std::int32_t>(board)), 2);
                Tarsel_Open_DMA_Channel(board, 0, 0, cluster);
            }
        }
        ASSERT_EQ(SetUpAcquisition(), 0) << cluster.message();
        platform::testing::SetWaitCapMs(20);
        EXPECT_EQ(Tarsel_Wait_For_Interrupt(1, 2), 0) << "a stale signal reached the new setup";
        platform::testing::SetWaitCapMs(0);
        ExpectGoodStep(1024);
        test::ResetDriver();
        TarselSim_Reset();
    }
}

}  // namespace
}  // namespace tarsel::acquisition
