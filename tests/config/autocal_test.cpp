// Autocalibration: the status bit through, the time-out, and a missing event, with the
// interrupt set-up always taken down again.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/register_map.h"
#include "device/ovx_api.h"
#include "platform/platform.h"
#include "platform/testing.h"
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

// Plays the device library's part while a calibration waits: once the record is
// registered, looks at the bytes that belong to the library, uses them (as the library
// does), and raises the end-of-calibration interrupt.
struct LibraryDuringCalibration {
    const NotifyRecord* record = nullptr;
    std::int64_t eventAtRegistration = platform::kNoEvent;
    std::array<std::uint8_t, 16> libraryBytes{};

    void Run() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (TarselSim_RegistrationCount(0) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        TarselSimRegistration registration{};
        if (TarselSim_RegistrationAt(0, 0, &registration) != 0) return;
        record = static_cast<const NotifyRecord*>(registration.record);
        eventAtRegistration = registration.event;
        auto* library = const_cast<NotifyRecord*>(record)->library;
        std::memcpy(libraryBytes.data(), library, libraryBytes.size());
        std::memset(library, 0xA5, libraryBytes.size());
        TarselSim_FireSource(0, 8);
    }
};

TEST_F(AutocalTest, EachRunRegistersAZeroedRecordAndRetiresItsEventFromIt) {
    Open("autocal_never = true\n");
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        LibraryDuringCalibration library;
        std::thread libraryThread([&library] { library.Run(); });
        const std::int32_t result = Tarsel_Autocal(1, cluster);
        libraryThread.join();
        ASSERT_NE(library.record, nullptr) << "never registered";
        EXPECT_NE(result, 170);
        EXPECT_EQ(library.libraryBytes, (std::array<std::uint8_t, 16>{}));
        EXPECT_NE(library.eventAtRegistration, platform::kNoEvent);
        // The event is closed by now, and the record no longer names it.
        auto* record = const_cast<NotifyRecord*>(library.record);
        EXPECT_EQ(std::atomic_ref<std::int64_t>(record->event).load(), platform::kNoEvent);
        ExpectTornDown();
    }
    EXPECT_FALSE(cluster.status()) << cluster.message();
}

}  // namespace
}  // namespace tarsel::regs
