// Interrupt delivery through the board enables and the bridge gates, and the rules of
// event registrations.
#include <chrono>
#include <thread>

#include "sim_fixture.h"

namespace simtest {
namespace {

using InterruptTest = SimTest;

// Each row sets one combination of board enable and bridge gates, then fires source 3. Source n
// has its enable at bit n and its flag at bit 16 + n of register 0x04, so source 3 uses 0x0008 and
// bit 19. Only a row with that enable and both the PCI main and local gates may signal.
TEST_F(InterruptTest, LocalInterruptNeedsTheEnableAndBothBridgeGates) {
    struct Case {
        std::uint32_t enables, gates;
        bool delivered;
    };
    const Case cases[] = {
        {0x0008, kSelectPciMain | kSelectLocal, true},
        {0x0000, kSelectPciMain | kSelectLocal, false},
        {0x0004, kSelectPciMain | kSelectLocal, false},  // another source's enable
        {0x0008, kSelectLocal, false},
        {0x0008, kSelectPciMain, false},
        {0x0008, kSelectPciMain | kSelectDma0Done | kSelectDma1Done, false},
    };
    DeviceObject object = Open(0);
    NotifyRecord record{};
    SetEvent(record, NewEvent());
    ASSERT_EQ(Register(object, record, kSelectLocal), kSimOk);
    for (const Case& c : cases) {
        // Enabling gates adds to those already open, so all are closed first; otherwise the row
        // with kSelectLocal alone would inherit PCI main from the rows before it.
        SwitchGates(object, 0xFFFFFFFF, false);
        SwitchGates(object, c.gates, true);
        EXPECT_EQ(TarselSim_BridgeGates(0), c.gates);
        Write(object, 0x04, c.enables);  // also clears every flag
        // The delivery count runs on across the rows, so each row compares a difference.
        const std::uint64_t before = TarselSim_InterruptsDelivered(0);
        TarselSim_FireSource(0, 3);
        EXPECT_EQ(Read(object, 0x04), c.enables | (1u << 19)) << "the flag is set regardless";
        // Signalled consumes the auto-reset event, which leaves it clear for the next row.
        EXPECT_EQ(Signalled(static_cast<tarsel::platform::Event>(record.event)), c.delivered)
            << std::hex << c.enables << " " << c.gates;
        EXPECT_EQ(TarselSim_InterruptsDelivered(0) - before, c.delivered ? 1u : 0u);
    }
}

TEST_F(InterruptTest, RegisteringARecordAgainReplacesItsRegistration) {
    DeviceObject object = Open(0);
    NotifyRecord record{};
    const auto event = NewEvent();
    SetEvent(record, event);
    ASSERT_EQ(Register(object, record, kSelectLocal), kSimOk);
    // A registration is identified by its record's address: the second call overwrites the
    // selection instead of adding an entry, so the count stays at 1.
    ASSERT_EQ(Register(object, record, kSelectDma0Done), kSimOk);
    ASSERT_EQ(TarselSim_RegistrationCount(0), 1);
    TarselSimRegistration seen{};
    ASSERT_EQ(TarselSim_RegistrationAt(0, 0, &seen), 0);
    EXPECT_EQ(seen.selection, kSelectDma0Done);
    EXPECT_EQ(seen.record, &record);
    EXPECT_EQ(seen.event, static_cast<std::int64_t>(event));

    // Only the local path is opened and fired. A leftover local registration would therefore
    // signal the event, while the DMA one cannot.
    SwitchGates(object, kSelectPciMain | kSelectLocal, true);
    Write(object, 0x04, 0x1);
    TarselSim_FireSource(0, 0);
    EXPECT_FALSE(Signalled(event)) << "the local registration was replaced";
}

// Two records share one selection, so cancelling the first must silence it alone, and closing the
// device must drop the one that remains.
TEST_F(InterruptTest, NoSignalAfterCancelOrClose) {
    DeviceObject object = Open(0);
    NotifyRecord cancelled{}, closed{};
    const auto eventA = NewEvent();
    const auto eventB = NewEvent();
    SetEvent(cancelled, eventA);
    SetEvent(closed, eventB);
    ASSERT_EQ(Register(object, cancelled, kSelectLocal), kSimOk);
    ASSERT_EQ(Register(object, closed, kSelectLocal), kSimOk);
    SwitchGates(object, kSelectPciMain | kSelectLocal, true);
    Write(object, 0x04, 0x1);

    TarselSim_FireSource(0, 0);
    EXPECT_TRUE(Signalled(eventA));
    EXPECT_TRUE(Signalled(eventB));

    EXPECT_EQ(Ovx_CancelNotification(&object, &cancelled), kSimOk);
    EXPECT_EQ(Ovx_CancelNotification(&object, &cancelled), kSimNotRegistered);
    // Register 0x04 is not written between the two shots, so the second interrupt is expected
    // without the test clearing the flag.
    TarselSim_FireSource(0, 0);
    EXPECT_FALSE(Signalled(eventA));
    EXPECT_TRUE(Signalled(eventB));

    ASSERT_EQ(PlxPci_DeviceClose(&object), kSimOk);
    EXPECT_EQ(TarselSim_RegistrationCount(0), 0);
    object = Open(0);  // the gates and the enable are the board's and stay on
    // With the path still open, silence here shows that the close dropped the registration, not
    // that a gate blocked the interrupt.
    TarselSim_FireSource(0, 0);
    EXPECT_FALSE(Signalled(eventB));
    EXPECT_EQ(Ovx_CancelNotification(&object, &closed), kSimNotRegistered);
}

TEST_F(InterruptTest, NoSignalAfterCancelWhileTheClockRunsOn) {
    // No stepped clock is asked for and the buffer starts enabled, so words and interrupts arrive
    // from another thread while this one registers and cancels.
    Configure("[[board]]\nbuffer_threshold = 0\nbuffer_enabled = true\n");
    DeviceObject object = Open(0);
    SwitchGates(object, kSelectPciMain | kSelectLocal, true);
    Write(object, 0x04, 0x1);
    const auto event = NewEvent();
    for (int round = 0; round < 20; ++round) {
        // The record lives for one round only, so the cancel has to end its use before it goes out
        // of scope.
        NotifyRecord record{};
        SetEvent(record, event);
        ASSERT_EQ(Register(object, record, kSelectLocal), kSimOk);
        ASSERT_EQ(tarsel::platform::WaitEvent(event, 30'000), tarsel::platform::kWaitFirst);
        ASSERT_EQ(Ovx_CancelNotification(&object, &record), kSimOk);
        Signalled(event);  // a signal from before the cancel may be pending
        // Let the pacing thread raise many more interrupts, then look again.
        const std::uint64_t produced = TarselSim_WordsProduced(0);
        // At threshold 0 an interrupt is due every 4 words, so 400 words span 100 such intervals.
        // The bound on i keeps a stalled clock from hanging the test.
        for (int i = 0; i < 30'000 && TarselSim_WordsProduced(0) < produced + 400; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_FALSE(Signalled(event)) << "round " << round;
    }
}

TEST_F(InterruptTest, TheEventIsReadWhenSignalledAndNoEventIsSkipped) {
    DeviceObject object = Open(0);
    NotifyRecord record{};
    const auto first = NewEvent();
    const auto second = NewEvent();
    SetEvent(record, first);
    ASSERT_EQ(Register(object, record, kSelectLocal), kSimOk);
    SwitchGates(object, kSelectPciMain | kSelectLocal, true);
    Write(object, 0x04, 0x1);

    // The event is swapped without registering again; the signal must follow the record's present
    // content, not a copy taken at registration.
    SetEvent(record, second);
    TarselSim_FireSource(0, 0);
    EXPECT_FALSE(Signalled(first));
    EXPECT_TRUE(Signalled(second));

    SetEvent(record, tarsel::platform::kNoEvent);
    // With no event there is nothing to poll, so the board's count of signalled events is compared
    // instead.
    const std::uint64_t before = TarselSim_EventsSignalled(0);
    TarselSim_FireSource(0, 0);
    EXPECT_EQ(TarselSim_EventsSignalled(0), before);
}

TEST_F(InterruptTest, RegistrationsOfOneBoardAreNotSignalledByAnother) {
    DeviceObject board0 = Open(0);
    DeviceObject board2 = Open(2);
    NotifyRecord record{};
    const auto event = NewEvent();
    SetEvent(record, event);
    ASSERT_EQ(Register(board0, record, kSelectLocal), kSimOk);
    // Both boards get an open path, so a signal that strayed to board 0's record would not be
    // hidden by a closed gate.
    for (DeviceObject* b : {&board0, &board2}) {
        SwitchGates(*b, kSelectPciMain | kSelectLocal, true);
        Write(*b, 0x04, 0x1);
    }
    TarselSim_FireSource(2, 0);
    EXPECT_FALSE(Signalled(event));
    // Board 2 has no registration, and its interrupt is not counted as delivered even though its
    // enable and gates are on.
    EXPECT_EQ(TarselSim_InterruptsDelivered(2), 0u);
}

TEST_F(InterruptTest, DmaDoneSignalsTheRegistrationsOfItsChannel) {
    DeviceObject object = Open(0);
    OpenChannel(object, 0);
    OpenChannel(object, 1);
    NotifyRecord done0{}, done1{};
    const auto event0 = NewEvent();
    const auto event1 = NewEvent();
    SetEvent(done0, event0);
    SetEvent(done1, event1);
    ASSERT_EQ(Register(object, done0, kSelectDma0Done), kSimOk);
    ASSERT_EQ(Register(object, done1, kSelectDma1Done), kSimOk);
    std::vector<std::uint32_t> block;

    // These 8 words feed the two 4-word transfers on channel 0 and leave the FIFO empty, hence the
    // later push for channel 1.
    TarselSim_PushWords(0, 8);
    SwitchGates(object, kSelectDma0Done | kSelectDma1Done, true);  // PCI main still off
    ASSERT_EQ(Dma(object, 0, block, 4), kSimOk);
    EXPECT_FALSE(Signalled(event0));

    SwitchGates(object, kSelectPciMain, true);
    ASSERT_EQ(Dma(object, 0, block, 4), kSimOk);
    EXPECT_TRUE(Signalled(event0));
    EXPECT_FALSE(Signalled(event1));

    // A zero-length transfer succeeds even on the empty FIFO, but raises no done interrupt.
    ASSERT_EQ(Dma(object, 1, block, 0), kSimOk);  // an empty transfer moves nothing
    EXPECT_FALSE(Signalled(event1));
    TarselSim_PushWords(0, 4);
    ASSERT_EQ(Dma(object, 1, block, 4), kSimOk);
    EXPECT_TRUE(Signalled(event1));
    EXPECT_FALSE(Signalled(event0));
}

TEST_F(InterruptTest, ThresholdInterruptEveryFourTimesThresholdPlusOneWords) {
    Configure("clock = \"stepped\"\n[[board]]\nbuffer_threshold = 1\n");  // every 8 words
    DeviceObject object = Open(0);
    NotifyRecord record{};
    const auto event = NewEvent();
    SetEvent(record, event);
    ASSERT_EQ(Register(object, record, kSelectLocal), kSimOk);
    SwitchGates(object, kSelectPciMain | kSelectLocal, true);
    Write(object, 0x04, 0x1);

    TarselSim_PushWords(0, 7);
    EXPECT_FALSE(Signalled(event));
    TarselSim_PushWords(0, 1);
    EXPECT_TRUE(Signalled(event));
    // The total is now 28 words, with thresholds passed at 8, 16 and 24. The last two signals
    // merge in the auto-reset event, so only the delivery count can show 3; 4 more words reach 32
    // and the fourth.
    TarselSim_PushWords(0, 20);  // two more thresholds, 4 words toward the next
    EXPECT_TRUE(Signalled(event));
    EXPECT_EQ(TarselSim_InterruptsDelivered(0), 3u);
    TarselSim_PushWords(0, 4);
    EXPECT_EQ(TarselSim_InterruptsDelivered(0), 4u);
}

TEST_F(InterruptTest, OverflowLosesWordsCountsThemAndFlagsSourceOne) {
    DeviceObject object = Open(0);
    // Only source 1 is enabled. The threshold interrupts, which use enable 0x1, stay silent while
    // the FIFO fills.
    Write(object, 0x04, 0x2);
    SwitchGates(object, kSelectPciMain | kSelectLocal, true);
    NotifyRecord record{};
    const auto event = NewEvent();
    SetEvent(record, event);
    ASSERT_EQ(Register(object, record, kSelectLocal), kSimOk);

    // Exactly 64 words fill the FIFO without loss, so no overflow is signalled yet.
    TarselSim_PushWords(0, 64);
    EXPECT_FALSE(Signalled(event));
    TarselSim_PushWords(0, 6);
    TarselSim_PushWords(0, 6);
    // Both pushes of 6 meet a full FIFO and are lost whole. Lost words still count as produced: 64
    // + 12 = 76.
    EXPECT_EQ(TarselSim_WordsLost(0), 12u);
    EXPECT_EQ(TarselSim_WordsProduced(0), 76u);
    EXPECT_EQ(TarselSim_FifoLevel(0), 64u);
    EXPECT_NE(Read(object, 0x04) & (1u << 17), 0u);
    EXPECT_TRUE(Signalled(event));
    // The FIFO was not drained between the two pushes, so they belong to one overflow and raise
    // one interrupt.
    EXPECT_EQ(TarselSim_InterruptsDelivered(0), 1u) << "one interrupt per overflow";
}

}  // namespace
}  // namespace simtest
