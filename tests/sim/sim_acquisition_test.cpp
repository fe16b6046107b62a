// DMA channels and transfers, FIFO contents and frame counters, the shared clock in its
// three modes.
#include <atomic>
#include <chrono>
#include <thread>

#include "sim_fixture.h"

namespace simtest {
namespace {

using AcquisitionTest = SimTest;

// Checks that the words are whole frames of channels 0-3 of device 0 from frame first on.
void ExpectFrames(const std::vector<std::uint32_t>& words, std::uint32_t first) {
    // A failed ASSERT returns from this helper only and the calling test goes on. The size check
    // keeps a cut-off last frame from passing unnoticed.
    ASSERT_EQ(words.size() % 4, 0u);
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Four words make a frame, so word i belongs to frame first + i / 4 and channel i % 4:
        // with first = 2, word 5 must be channel 1 of frame 3.
        const auto frame = static_cast<std::uint32_t>(first + i / 4);
        ASSERT_EQ(words[i], ConstantWord(frame, static_cast<int>(i % 4)))
            << "word " << i << " is " << std::hex << words[i];
    }
}

TEST_F(AcquisitionTest, ChannelsOpenOnceAndCloseOnce) {
    DeviceObject object = Open(0);
    DmaProperties properties{0x00006213};
    EXPECT_EQ(PlxPci_DmaChannelOpen(&object, 2, &properties), kSimInvalidParameter);
    EXPECT_EQ(PlxPci_DmaChannelOpen(&object, 1, nullptr), kSimInvalidParameter);
    EXPECT_EQ(PlxPci_DmaChannelOpen(&object, 1, &properties), kSimOk);
    EXPECT_EQ(PlxPci_DmaChannelOpen(&object, 1, &properties), kSimChannelBusy);
    EXPECT_EQ(TarselSim_DmaChannelIsOpen(0, 1), 1);
    EXPECT_EQ(TarselSim_DmaChannelProperties(0, 1), 0x00006213u);
    EXPECT_EQ(TarselSim_DmaChannelIsOpen(0, 0), 0);
    EXPECT_EQ(PlxPci_DmaChannelClose(&object, 0), kSimChannelNotOpen);
    EXPECT_EQ(PlxPci_DmaChannelClose(&object, 1), kSimOk);
    EXPECT_EQ(PlxPci_DmaChannelClose(&object, 1), kSimChannelNotOpen);

    OpenChannel(object, 0);
    ASSERT_EQ(PlxPci_DeviceClose(&object), kSimOk);
    EXPECT_EQ(TarselSim_DmaChannelIsOpen(0, 0), 0) << "closing the device closes its channels";
}

TEST_F(AcquisitionTest, TransferChecksItsParametersAndRecordsThem) {
    DeviceObject object = Open(0);
    std::vector<std::uint32_t> block;
    DmaParams p = Params(block, 4);
    EXPECT_EQ(PlxPci_DmaTransferUserBuffer(&object, 0, &p, 2000), kSimChannelNotOpen);
    OpenChannel(object, 0);
    TarselSim_PushWords(0, 64);

    struct Case {
        const char* what;
        void (*spoil)(DmaParams&);
    };
    // Two of the sizes are edge values: 6 bytes is not a whole number of 32-bit words, and 65 * 4
    // = 260 bytes is one word more than the 64-word FIFO.
    const Case cases[] = {
        {"reserved word", [](DmaParams& q) { q.reserved = 1; }},
        {"local address", [](DmaParams& q) { q.localAddress = 0; }},
        {"flags", [](DmaParams& q) { q.flags = 3; }},
        {"byte count", [](DmaParams& q) { q.byteCount = 6; }},
        {"destination", [](DmaParams& q) { q.destination = 0; }},
        {"more than the FIFO", [](DmaParams& q) { q.byteCount = 65 * 4; }},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps the spoiled fields from adding up; with a shared block
        // the first bad field would hide whether the later ones are checked.
        DmaParams bad = p;
        c.spoil(bad);
        EXPECT_EQ(PlxPci_DmaTransferUserBuffer(&object, 0, &bad, 2000), kSimInvalidParameter)
            << c.what;
    }
    EXPECT_EQ(PlxPci_DmaTransferUserBuffer(&object, 2, &p, 2000), kSimInvalidParameter);
    EXPECT_EQ(PlxPci_DmaTransferUserBuffer(&object, 0, nullptr, 2000), kSimInvalidParameter);
    EXPECT_EQ(TarselSim_FifoLevel(0), 64u) << "a refused transfer takes nothing";

    EXPECT_EQ(PlxPci_DmaTransferUserBuffer(&object, 0, &p, 1234), kSimOk);
    TarselSimDmaRecord last{};
    ASSERT_EQ(TarselSim_LastDma(0, &last), 0);
    EXPECT_EQ(last.valid, 1);
    EXPECT_EQ(last.channel, 0);
    EXPECT_EQ(last.timeoutMs, 1234u);
    EXPECT_EQ(std::memcmp(last.params, &p, sizeof p), 0);
    EXPECT_EQ(TarselSim_WordsDelivered(0), 4u);
}

TEST_F(AcquisitionTest, FifoDeliversInterleavedChannelsWithFrameCounters) {
    DeviceObject object = Open(0);
    OpenChannel(object, 0);
    EnableBuffer(object);
    // 100 kS/s: 2 frames, 8 words, in 20 us.
    TarselSim_Advance(20'000);
    EXPECT_EQ(TarselSim_FifoLevel(0), 8u);
    std::vector<std::uint32_t> block;
    ASSERT_EQ(Dma(object, 0, block, 8), kSimOk);
    ExpectFrames(block, 0);
    // TarselSim_Advance counts nanoseconds, so this is 100 us: 40 words, which fit the 64-word
    // FIFO with none lost. The counter runs on from the first transfer, which took frames 0 and 1.
    TarselSim_Advance(100'000);  // 10 frames
    ASSERT_EQ(Dma(object, 0, block, 40), kSimOk);
    ExpectFrames(block, 2);
    EXPECT_EQ(TarselSim_FifoLevel(0), 0u);
}

// A transfer gets its whole byte count or nothing. Four words wait while eight are asked for,
// first with no waiting time and then with 20 ms, and both calls must leave the words for a later
// transfer.
TEST_F(AcquisitionTest, TooFewWordsTimesOutAndTakesNothing) {
    DeviceObject object = Open(0);
    OpenChannel(object, 0);
    TarselSim_PushWords(0, 4);
    std::vector<std::uint32_t> block;
    EXPECT_EQ(Dma(object, 0, block, 8, 0), kSimTimeout);
    EXPECT_EQ(Dma(object, 0, block, 8, 20), kSimTimeout);
    EXPECT_EQ(TarselSim_FifoLevel(0), 4u);
    EXPECT_EQ(block[0], 0xAAAAAAAAu);
    TarselSim_PushWords(0, 4);
    ASSERT_EQ(Dma(object, 0, block, 8, 0), kSimOk);
    ExpectFrames(block, 0);
}

TEST_F(AcquisitionTest, TransferWaitsForWordsThatArriveLater) {
    DeviceObject object = Open(0);
    OpenChannel(object, 0);
    EnableBuffer(object);
    std::vector<std::uint32_t> block;
    // The transfer runs on its own thread, so its status is atomic. The block is not, and is read
    // only after join(), which orders the thread's writes before the checks.
    std::atomic<std::int32_t> status{0};
    std::thread transfer([&] { status = Dma(object, 0, block, 40, 60'000); });
    // Whether the transfer is waiting yet or not, the words it needs come now.
    TarselSim_Advance(100'000);
    transfer.join();
    EXPECT_EQ(status.load(), kSimOk);
    ExpectFrames(block, 0);
}

TEST_F(AcquisitionTest, WaitingTransfersOfTwoSizesEachEndWhenTheirWordsHaveArrived) {
    // Words come a few at a time; the smaller transfer must end once its words are in,
    // and the larger one, still waiting then, once the rest of its words are in too.
    DeviceObject object = Open(0);
    OpenChannel(object, 0);
    OpenChannel(object, 1);
    EnableBuffer(object);
    std::vector<std::uint32_t> small, large;
    std::atomic<std::int32_t> smallStatus{0}, largeStatus{0};
    std::thread smallTransfer([&] { smallStatus = Dma(object, 0, small, 40, 60'000); });
    std::thread largeTransfer([&] { largeStatus = Dma(object, 1, large, 60, 60'000); });
    for (int i = 0; i < 60'000 && TarselSim_CallCount(kSimDmaTransfer) < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int words = 0; words < 40; words += 4) TarselSim_PushWords(0, 4);
    smallTransfer.join();
    EXPECT_EQ(smallStatus.load(), kSimOk);
    for (int words = 0; words < 60; words += 4) TarselSim_PushWords(0, 4);
    largeTransfer.join();
    EXPECT_EQ(largeStatus.load(), kSimOk);
    EXPECT_EQ(TarselSim_FifoLevel(0), 0u);
}

// The close goes through a second object for the same device, so the two threads do not share a
// DeviceObject. It must end the wait with kSimInvalidDevice, not with a timeout after 60 s.
TEST_F(AcquisitionTest, WaitingTransferEndsWhenTheDeviceCloses) {
    DeviceObject object = Open(0);
    DeviceObject other = Open(0);
    OpenChannel(object, 0);
    std::vector<std::uint32_t> block;
    std::atomic<std::int32_t> status{0};
    std::thread transfer([&] { status = Dma(object, 0, block, 40, 60'000); });
    // Wait until the transfer has been made (it waits for words that never come).
    for (int i = 0; i < 60'000 && TarselSim_CallCount(kSimDmaTransfer) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(PlxPci_DeviceClose(&other), kSimOk);
    transfer.join();
    // A close that lands before the transfer starts gives the same answer.
    EXPECT_EQ(status.load(), kSimInvalidDevice);
}

// The counter numbers frames as they are made, not as they are stored, so dropped or cleared words
// leave a jump in the numbers the reader gets. A full FIFO keeps the oldest words and drops the
// newest.
TEST_F(AcquisitionTest, LostAndClearedWordsShowAsGapsInTheFrameCounter) {
    DeviceObject object = Open(0);
    OpenChannel(object, 0);
    std::vector<std::uint32_t> block;
    TarselSim_PushWords(0, 72);  // 18 frames into 16 frames' room: frames 16, 17 lost
    ASSERT_EQ(Dma(object, 0, block, 64), kSimOk);
    ExpectFrames(block, 0);
    TarselSim_PushWords(0, 8);
    ASSERT_EQ(Dma(object, 0, block, 8), kSimOk);
    ExpectFrames(block, 18);

    TarselSim_PushWords(0, 8);
    // Bit 18 empties the FIFO; the read and OR keep the register's other bits. Frames 20 and 21,
    // pushed just above, are thrown away, so the next word to arrive opens frame 22.
    Write(object, 0x0C, Read(object, 0x0C) | (1u << 18));
    TarselSim_PushWords(0, 4);
    ASSERT_EQ(Dma(object, 0, block, 4), kSimOk);
    ExpectFrames(block, 22);
}

// With one channel each word is a whole frame: counter in the upper 16 bits, sample in the lower,
// where -5 reads 0xFFFB. The first push uses up frames 0 to 65533 and the FIFO keeps 0 to 3. The
// next four are 65534, 65535, 0 and 1.
TEST_F(AcquisitionTest, FrameCounterWrapsAt65536) {
    Configure(R"(
clock = "stepped"
[[board]]
channels = 0x1
fifo_depth = 4
signals = [{ kind = "constant", offset = -5 }]
)");
    DeviceObject object = Open(0);
    OpenChannel(object, 0);
    TarselSim_PushWords(0, 65534);  // all but 4 lost
    std::vector<std::uint32_t> block;
    ASSERT_EQ(Dma(object, 0, block, 4), kSimOk);
    TarselSim_PushWords(0, 4);
    std::vector<std::uint32_t> next;
    ASSERT_EQ(Dma(object, 0, next, 4), kSimOk);
    EXPECT_EQ(block[3], 0x0003FFFBu);
    const std::uint32_t expected[] = {0xFFFEFFFB, 0xFFFFFFFB, 0x0000FFFB, 0x0001FFFB};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(next[i], expected[i]) << i;
}

TEST_F(AcquisitionTest, ChannelSetOfTwoChannelBoardsAndChangesMidFrame) {
    Configure(R"(
clock = "stepped"
[[board]]
two_channels = true
signals = [{ kind = "constant", offset = 1 }, { kind = "constant", offset = 2 },
           { kind = "constant", offset = 3 }, { kind = "constant", offset = 4 }]
)");
    DeviceObject object = Open(0);
    OpenChannel(object, 0);
    std::vector<std::uint32_t> block;
    TarselSim_PushWords(0, 5);  // channels 0xF count as 0-1 only
    ASSERT_EQ(Dma(object, 0, block, 5), kSimOk);
    // Five words are frames 0 and 1 complete and the first word of frame 2. Channel 0 gives sample
    // 1 and channel 1 gives 2; the signals set for channels 2 and 3 must not appear.
    const std::uint32_t two[] = {0x00000001, 0x00000002, 0x00010001, 0x00010002, 0x00020001};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(block[i], two[i]) << i;

    // Frame 2 is half made; with a new channel set the next word starts frame 3.
    Write(object, 0x20, 0x2);
    // Mask 0x2 leaves only channel 1, so each word is now a full frame with sample 2, numbered 3
    // and 4. The missing second word of frame 2 is not made up.
    TarselSim_PushWords(0, 2);
    ASSERT_EQ(Dma(object, 0, block, 2), kSimOk);
    EXPECT_EQ(block[0], 0x00030002u);
    EXPECT_EQ(block[1], 0x00040002u);
}

TEST_F(AcquisitionTest, BoardsShareOneClock) {
    DeviceObject board0 = Open(0);
    DeviceObject board2 = Open(2);
    EnableBuffer(board0);
    EnableBuffer(board2);
    Write(board2, 0x20, 0x3);  // two channels: frames as fast, half the words
    TarselSim_Advance(70'000);
    EXPECT_EQ(TarselSim_NextFrame(0), 7u);
    EXPECT_EQ(TarselSim_NextFrame(2), 7u);
    EXPECT_EQ(TarselSim_WordsProduced(0), 28u);
    EXPECT_EQ(TarselSim_WordsProduced(2), 14u);
    // Divisor 150 gives 200 kS/s, a frame every 5 us, and the counter is not restarted: in 50 us
    // board 0 goes 5 frames from 7 to 12, board 2 goes 10 frames from 7 to 17.
    Write(board2, 0x1C, 150);  // double rate
    TarselSim_Advance(50'000);
    EXPECT_EQ(TarselSim_NextFrame(0), 12u);
    EXPECT_EQ(TarselSim_NextFrame(2), 17u);
    // The external clock replaces the rate registers.
    Write(board0, 0x20, 0x1F);
    EXPECT_EQ(TarselSim_SampleRate(0), 100000.0);
}

TEST_F(AcquisitionTest, FreeRunningMakesWordsOnDemandAndInterruptsAtOnce) {
    TarselSim_SetClock(kSimClockFree);
    DeviceObject object = Open(0);
    OpenChannel(object, 0);
    SwitchGates(object, kSelectPciMain | kSelectLocal, true);
    NotifyRecord record{};
    const auto event = NewEvent();
    SetEvent(record, event);
    ASSERT_EQ(Register(object, record, kSelectLocal), kSimOk);
    EXPECT_TRUE(Signalled(event)) << "signalled as soon as registered";

    // The input buffer is still disabled and the FIFO 64 words deep: neither matters.
    std::vector<std::uint32_t> block;
    // Each transfer asks for 4000 words, 1000 frames, and the numbering carries on at 0, 1000 and
    // 2000. The words are made to order for the transfer, which is why the totals match and the
    // FIFO stays empty.
    for (std::uint32_t round = 0; round < 3; ++round) {
        ASSERT_EQ(Dma(object, 0, block, 4000), kSimOk);
        ExpectFrames(block, round * 1000);
        EXPECT_TRUE(Signalled(event)) << round;
    }
    EXPECT_EQ(TarselSim_WordsProduced(0), 12000u);
    EXPECT_EQ(TarselSim_WordsDelivered(0), 12000u);
    EXPECT_EQ(TarselSim_FifoLevel(0), 0u);
    EXPECT_NE(Read(object, 0x04) & (1u << 16), 0u);
}

TEST_F(AcquisitionTest, FreeRunningFramesRunOnAcrossTransfersOfAnyLength) {
    // Three channels, so that frames straddle the transfers and the simulator's own chunks.
    TarselSim_SetClock(kSimClockFree);
    DeviceObject object = Open(0);
    OpenChannel(object, 0);
    Write(object, 0x20, 0xB);  // channels 0, 1 and 3
    const int channels[3] = {0, 1, 3};
    std::vector<std::uint32_t> stream, block;
    // None of the lengths is a multiple of three. 3001 words end one word into frame 1000, the
    // next 2 complete it, and 2999 more end two words into frame 2000. Joining the blocks lets one
    // loop check the numbering over both seams.
    for (const std::uint32_t words : {3001u, 2u, 2999u}) {
        ASSERT_EQ(Dma(object, 0, block, words), kSimOk);
        stream.insert(stream.end(), block.begin(), block.end());
    }
    for (std::size_t i = 0; i < stream.size(); ++i) {
        ASSERT_EQ(stream[i], ConstantWord(static_cast<std::uint32_t>(i / 3), channels[i % 3]))
            << "word " << i << " is " << std::hex << stream[i];
    }
    EXPECT_EQ(TarselSim_NextFrame(0), 2000u);  // two words of frame 2000 are out
}

TEST_F(AcquisitionTest, RealTimeClockFillsTheFifoAndInterrupts) {
    Configure(R"(
[[board]]
buffer_threshold = 0xFF
fifo_depth = 4194304  # ten seconds of words: a slow test run loses none
rate = { numerator = 1, denominator = 1, divisor_a = 1, divisor_b = 300 }
signals = [
  { kind = "constant", offset = 100 },
  { kind = "constant", offset = -1 },
  { kind = "constant", offset = 8191 },
  { kind = "constant", offset = -8192 },
]
)");
    ASSERT_EQ(TarselSim_GetClock(), kSimClockRealTime);
    DeviceObject object = Open(0);
    OpenChannel(object, 0);
    NotifyRecord record{};
    const auto event = NewEvent();
    SetEvent(record, event);
    ASSERT_EQ(Register(object, record, kSelectLocal), kSimOk);
    SwitchGates(object, kSelectPciMain | kSelectLocal, true);
    Write(object, 0x04, 0x1);
    // The input buffer is enabled last, after the event, the gates and the interrupt enable are in
    // place, so the first threshold crossing finds a listener.
    EnableBuffer(object);

    // A threshold is 1024 words, about 2.6 ms at 400,000 words per second.
    std::vector<std::uint32_t> block;
    std::uint32_t frame = 0;
    for (int i = 0; i < 5; ++i) {
        // One wait pairs with one transfer of 1024 words, or 256 frames. The clock runs on
        // meanwhile, so more than five interrupts may have been delivered by the end.
        ASSERT_EQ(tarsel::platform::WaitEvent(event, 30'000), tarsel::platform::kWaitFirst);
        ASSERT_EQ(Dma(object, 0, block, 1024, 30'000), kSimOk);
        ExpectFrames(block, frame);
        frame += 256;
    }
    EXPECT_GE(TarselSim_InterruptsDelivered(0), 5u);
    EXPECT_GT(TarselSim_ClockNs(), 0u);
}

// With every board closed no pacing thread runs; the clock still moves, and every call
// sees the FIFO as the clock has filled it.
TEST_F(AcquisitionTest, RealTimeClockRunsOnWhileNoBoardIsOpen) {
    Configure(R"(
[[board]]
fifo_depth = 4194304
rate = { numerator = 1, denominator = 1, divisor_a = 1, divisor_b = 300 }
)");
    DeviceObject object = Open(0);
    Write(object, 0x04, 0x1);
    EnableBuffer(object);
    ASSERT_EQ(PlxPci_DeviceClose(&object), kSimOk);

    // The baseline is taken after the close, so growth beyond it was made with no board open. The
    // loop ends at the first new word, and the steady clock bounds it at 30 s.
    const std::uint64_t atClose = TarselSim_WordsProduced(0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (TarselSim_WordsProduced(0) == atClose && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(TarselSim_WordsProduced(0), atClose);
}

// A transfer waiting on an object that the reset makes stale must return kSimInvalidDevice instead
// of sitting out its 60 s. The poll holds the reset back until the call has been counted.
TEST_F(AcquisitionTest, ResetEndsAWaitingTransfer) {
    DeviceObject object = Open(0);
    OpenChannel(object, 0);
    std::vector<std::uint32_t> block;
    std::atomic<std::int32_t> status{0};
    std::thread transfer([&] { status = Dma(object, 0, block, 40, 60'000); });
    for (int i = 0; i < 60'000 && TarselSim_CallCount(kSimDmaTransfer) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    TarselSim_Reset();
    transfer.join();
    EXPECT_EQ(status.load(), kSimInvalidDevice);
}

}  // namespace
}  // namespace simtest
