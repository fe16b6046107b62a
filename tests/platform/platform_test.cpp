// The platform layer's events and waits: auto-reset, one pending signal at most, the
// two-event wait that consumes nothing until both are signalled, and prompt failures.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/testing.h"

namespace tarsel::platform {
namespace {

// Exercises event signalling, timed waits, thread starts and injected faults through the platform
// calls. The fixture gives each test two fresh, unsignalled events and clears the faults on both
// sides, so that a fault set in one test cannot reach the next. Tests signal, wait and compare the
// wait's result; a further wait with time-out 0 shows whether the signal was consumed.
class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Goes first: a creation fault still pending would make the calls below return kNoEvent.
        testing::ResetFaults();
        first = CreateAutoResetEvent();
        second = CreateAutoResetEvent();
        ASSERT_NE(first, kNoEvent);
        ASSERT_NE(second, kNoEvent);
    }
    void TearDown() override {
        CloseEvent(first);
        CloseEvent(second);
        testing::ResetFaults();
    }
    Event first = kNoEvent;
    Event second = kNoEvent;
};

TEST_F(PlatformTest, SignalsBeforeAWaitCountAsOneAndTheWaitConsumesIt) {
    ASSERT_TRUE(SignalEvent(first));
    ASSERT_TRUE(SignalEvent(first));
    EXPECT_EQ(WaitEvent(first, 1000), kWaitFirst);
    // Two signals, one successful wait, and nothing is left: a counting event would succeed here
    // again.
    EXPECT_EQ(WaitEvent(first, 0), kWaitTimeout);
}

TEST_F(PlatformTest, WaitTimesOutWithoutSignal) {
    EXPECT_EQ(WaitEvent(first, 20), kWaitTimeout);
}

TEST_F(PlatformTest, TwoEventWaitNeedsBothAndLeavesALoneSignalInPlace) {
    const Event pair[2] = {first, second};
    ASSERT_TRUE(SignalEvent(first));
    EXPECT_EQ(WaitBothEvents(pair, 20), kWaitTimeout);
    // The lone signal is still there for a later wait.
    ASSERT_TRUE(SignalEvent(second));
    EXPECT_EQ(WaitBothEvents(pair, 1000), kWaitFirst);
    // Both were consumed.
    EXPECT_EQ(WaitEvent(first, 0), kWaitTimeout);
    EXPECT_EQ(WaitEvent(second, 0), kWaitTimeout);
}

TEST_F(PlatformTest, OneEventSignalledTwiceDoesNotSatisfyTheTwoEventWait) {
    const Event pair[2] = {first, second};
    ASSERT_TRUE(SignalEvent(first));
    ASSERT_TRUE(SignalEvent(first));
    EXPECT_EQ(WaitBothEvents(pair, 20), kWaitTimeout);
}

TEST_F(PlatformTest, SignalFromAnotherThreadEndsTheWait) {
    // Lives on this test's stack, and the thread reads it before it signals, so the wait below
    // must not return earlier.
    struct Shared {
        Event event;
    } shared{second};
    ASSERT_TRUE(StartDetachedThread(
        [](void* raw) {
            SleepMs(10);
            SignalEvent(static_cast<Shared*>(raw)->event);
        },
        &shared));
    EXPECT_EQ(WaitEvent(second, 30000), kWaitFirst);
}

TEST_F(PlatformTest, WaitsOnNoEventFailAtOnce) {
    // The first event stays unsignalled, so a wait that overlooked the kNoEvent beside it would
    // last the full minute.
    const Event withNone[2] = {first, kNoEvent};
    const std::uint64_t start = MonotonicNs();
    EXPECT_EQ(WaitEvent(kNoEvent, 60000), kWaitFailed);
    EXPECT_EQ(WaitBothEvents(withNone, 60000), kWaitFailed);
    // Neither sat out its time-out (a generous bound: far below one minute).
    EXPECT_LT(MonotonicNs() - start, 30'000'000'000ull);
}

TEST_F(PlatformTest, InjectedFaultsFailTheNextCallsOnly) {
    testing::FailEventCreations(1);
    EXPECT_EQ(CreateAutoResetEvent(), kNoEvent);
    // The budget of one failure is used up, so this creation must succeed.
    const Event again = CreateAutoResetEvent();
    EXPECT_NE(again, kNoEvent);
    CloseEvent(again);

    testing::FailAllocations(1);
    EXPECT_EQ(AllocateZeroed(16), nullptr);
    void* block = AllocateZeroed(16);
    ASSERT_NE(block, nullptr);
    // Index 15 is the last of the 16 bytes, so zeroing that stops short shows up.
    EXPECT_EQ(static_cast<unsigned char*>(block)[15], 0);
    Release(block);

    testing::FailThreadStarts(1);
    EXPECT_FALSE(StartDetachedThread([](void*) {}, nullptr));
}

TEST_F(PlatformTest, WaitCapShortensLongTimeouts) {
    testing::SetWaitCapMs(10);
    // Without the 10 ms cap this wait would take ten minutes.
    EXPECT_EQ(WaitEvent(first, 600000), kWaitTimeout);
}

}  // namespace
}  // namespace tarsel::platform
